#include "lumeth/backend/services/claims/entity_links.h"

#include "lumeth/base/rows.h"

namespace lumeth::claims {

db::DbResult<std::vector<StoredEntityLink>> move_entity_links(db::Connection& conn, const EntityId& from,
                                                              const EntityId& to) {
    constexpr std::string_view kRepeats =
        "FROM claim_entity_link WHERE entity_id = ?1 AND EXISTS (SELECT 1 FROM claim_entity_link t WHERE "
        "t.entity_id = ?2 AND t.claim_id = claim_entity_link.claim_id AND t.role = claim_entity_link.role)";
    auto repeated = TRY(db::query_rows<StoredEntityLink>(
        conn, "SELECT link_id, claim_id, entity_id, role, created_at " + std::string(kRepeats), from.str(),
        to.str()));
    TRY(conn.execute("DELETE " + std::string(kRepeats), from.str(), to.str()));
    TRY(conn.execute("UPDATE claim_entity_link SET entity_id = ? WHERE entity_id = ?", to.str(), from.str()));
    return repeated;
}

db::DbResult<bool> entity_is_linked(db::Connection& conn, const EntityId& entity_id) {
    return conn.exists(
        "SELECT 1 FROM claim_entity_link l JOIN claim c ON c.claim_id = l.claim_id WHERE l.entity_id = ? AND "
        "c.deleted_at IS NULL LIMIT 1",
        entity_id.str());
}

db::DbResult<void> remove_deleted_claim_links(db::Connection& conn, const EntityId& entity_id) {
    TRY(conn.execute(
        "DELETE FROM claim_entity_link WHERE entity_id = ? AND EXISTS (SELECT 1 FROM claim c WHERE "
        "c.claim_id = claim_entity_link.claim_id AND c.deleted_at IS NOT NULL)",
        entity_id.str()));
    return {};
}

}  // namespace lumeth::claims
