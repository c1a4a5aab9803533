/*
 * Writes rows to the user_override table: a user's override of an entity, alias, relation or piece
 * of evidence, and a marker that a graph cleanup is pending for a vault. Both functions take their
 * own connection from the pool, run a single insert and turn a failure of either step into an
 * internal error.
 */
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
    // Reached only by a value outside the enumerators. The switch has no default, which lets the
    // compiler warn when a new enumerator is not handled.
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

Result<void, AppError> record_graph_cleanup_pending(db::Pool& pool, std::string_view vault_id, std::int64_t total) {
    const std::string uuid = new_uuid_v4();
    // Takes the part of the UUID before its first hyphen, eight hex digits in the standard form,
    // so an id looks like graph-cleanup-1a2b3c4d.
    const std::string override_id = "graph-cleanup-" + uuid.substr(0, uuid.find('-'));
    Json payload = Json::object();
    payload["total"] = total;
    payload["vault_id"] = vault_id;
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to record pending cleanup: ", conn.error());
    // The target type is written into the statement because it is not one of the
    // OverrideTargetType values. OR REPLACE makes a row that conflicts on a unique key give way to
    // the new one instead of failing the insert.
    auto inserted = (*conn)->execute(
        "INSERT OR REPLACE INTO user_override (override_id, target_type, target_id, override_payload, created_at) "
        "VALUES (?, 'graph_cleanup_pending', ?, ?, datetime('now'))",
        override_id, vault_id, dump_json(payload));
    if (!inserted) return lumeth::internal_error("Failed to record pending cleanup: ", inserted.error());
    return {};
}

}  // namespace lumeth::trust
