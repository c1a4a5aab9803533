// What hiding an item of a session's concept map does to the vault's knowledge graph: the
// entities a hidden node names are hidden, the relations a hidden edge names are rejected.
// A name selects an entity by its id or by an alias equal to it without regard to letter
// case (canonical names alone do not match). Each runs one statement on the caller's
// connection (its transaction); thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumeth/base/ids.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::entities {

// The statements of the two (for a test of their query plans). Each finds the named
// entities from their id and the alias index, never by walking the vault's entities.
std::string_view hide_entities_statement();
std::string_view reject_relations_statement();

// Sets is_hidden on every entity of the vault whose id is `node_id` or that has an alias
// equal to `name` (NOCASE). Gives the number of rows changed.
db::DbResult<std::int64_t> hide_entities_named(db::Connection& conn, const VaultId& vault_id,
                                               const std::string& node_id, const std::string& name);

// One end of an edge: the node id and the name of that node.
struct EdgeEnd {
    std::string id;
    std::string name;
};
// Sets status 'rejected' (whatever it was) on every relation of the vault of exactly that
// type between an entity selected by `from` and one selected by `to`. Gives the number of
// rows changed.
db::DbResult<std::int64_t> reject_relations_named(db::Connection& conn, const VaultId& vault_id, const EdgeEnd& from,
                                                  const std::string& relation_type, const EdgeEnd& to);

}  // namespace lumeth::entities
