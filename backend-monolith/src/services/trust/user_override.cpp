#include "lumeth/backend/services/trust/user_override.h"

#include "lumeth/backend/services/trust/suppression.h"
#include "lumeth/base/time.h"

namespace lumeth::trust {

std::string_view override_target_type_text(OverrideTargetType type) {
    switch (type) {
        case OverrideTargetType::Entity:
            return "entity";
        case OverrideTargetType::EntityAlias:
            return "entity_alias";
        case OverrideTargetType::Relation:
            return "relation";
        case OverrideTargetType::RelationEvidence:
            return "relation_evidence";
    }
    return "entity";
}

Result<void, AppError> record_user_override(db::Pool& pool, OverrideTargetType target_type, std::string_view target_id,
                                            const Json& payload,
                                            const std::optional<std::string>& source_review_item_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to create override: ", conn.error());
    auto inserted = (*conn)->execute(
        "INSERT INTO user_override (override_id, target_type, target_id, override_payload, created_at, "
        "source_review_item_id) VALUES (?, ?, ?, ?, ?, ?)",
        new_uuid_v4(), override_target_type_text(target_type), target_id, canonical_payload(payload), now_rfc3339(),
        source_review_item_id);
    if (!inserted) return lumeth::internal_error("Failed to create override: ", inserted.error());
    return {};
}

}  // namespace lumeth::trust
