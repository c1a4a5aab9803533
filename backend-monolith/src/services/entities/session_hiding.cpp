#include "lumeth/backend/services/entities/session_hiding.h"

namespace lumeth::entities {
namespace {

// With the vault's condition open to an index, SQLite starts from idx_entity_vault and walks
// every entity of the vault; the unary plus keeps it on the entity's id and the alias index.
// Binds the vault, the node id, the name.
constexpr std::string_view kHideEntitiesNamed =
    "UPDATE entity SET is_hidden = 1 WHERE +vault_id = ? AND entity_id IN (SELECT ? UNION ALL SELECT entity_id FROM "
    "entity_alias WHERE alias_text = ? COLLATE NOCASE)";
// Binds the vault, the type, then the vault, id and name of each end.
constexpr std::string_view kRejectRelationsNamed =
    "UPDATE relation SET status = 'rejected' WHERE vault_id = ? AND relation_type = ? AND entity_id_from IN (SELECT "
    "entity_id FROM entity WHERE +vault_id = ? AND entity_id IN (SELECT ? UNION ALL SELECT entity_id FROM entity_alias "
    "WHERE alias_text = ? COLLATE NOCASE)) AND entity_id_to IN (SELECT entity_id FROM entity WHERE +vault_id = ? AND "
    "entity_id IN (SELECT ? UNION ALL SELECT entity_id FROM entity_alias WHERE alias_text = ? COLLATE NOCASE))";

}  // namespace

std::string_view hide_entities_statement() { return kHideEntitiesNamed; }
std::string_view reject_relations_statement() { return kRejectRelationsNamed; }

db::DbResult<std::int64_t> hide_entities_named(db::Connection& conn, const VaultId& vault_id,
                                               const std::string& node_id, const std::string& name) {
    return conn.execute(kHideEntitiesNamed, vault_id.str(), node_id, name);
}

db::DbResult<std::int64_t> reject_relations_named(db::Connection& conn, const VaultId& vault_id, const EdgeEnd& from,
                                                  const std::string& relation_type, const EdgeEnd& to) {
    return conn.execute(kRejectRelationsNamed, vault_id.str(), relation_type, vault_id.str(), from.id, from.name,
                        vault_id.str(), to.id, to.name);
}

}  // namespace lumeth::entities
