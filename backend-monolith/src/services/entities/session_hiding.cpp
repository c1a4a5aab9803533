#include "lumeth/backend/services/entities/session_hiding.h"

namespace lumeth::entities {

db::DbResult<std::int64_t> hide_entities_named(db::Connection& conn, const VaultId& vault_id,
                                               const std::string& node_id, const std::string& name) {
    return conn.execute(
        "UPDATE entity SET is_hidden = 1 WHERE vault_id = ? AND entity_id IN (SELECT e.entity_id FROM entity e LEFT "
        "JOIN entity_alias a ON a.entity_id = e.entity_id WHERE e.vault_id = ? AND (e.entity_id = ? OR a.alias_text = "
        "? COLLATE NOCASE))",
        vault_id.str(), vault_id.str(), node_id, name);
}

db::DbResult<std::int64_t> reject_relations_named(db::Connection& conn, const VaultId& vault_id, const EdgeEnd& from,
                                                  const std::string& relation_type, const EdgeEnd& to) {
    return conn.execute(
        "UPDATE relation SET status = 'rejected' WHERE vault_id = ? AND relation_type = ? AND entity_id_from IN "
        "(SELECT e.entity_id FROM entity e LEFT JOIN entity_alias a ON a.entity_id = e.entity_id WHERE e.vault_id = ? "
        "AND (e.entity_id = ? OR a.alias_text = ? COLLATE NOCASE)) AND entity_id_to IN (SELECT e.entity_id FROM "
        "entity e LEFT JOIN entity_alias a ON a.entity_id = e.entity_id WHERE e.vault_id = ? AND (e.entity_id = ? OR "
        "a.alias_text = ? COLLATE NOCASE))",
        vault_id.str(), relation_type, vault_id.str(), from.id, from.name, vault_id.str(), to.id, to.name);
}

}  // namespace lumeth::entities
