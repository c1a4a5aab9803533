// What the graph asks of the claim ledger when an entity goes away: whether a live claim
// links it (such an entity is never deleted), the links that deleted claims keep removed
// with it, and the claim links that name it moved to the entity it is merged into. Each
// runs on the caller's connection, inside the caller's transaction; the mover gives back
// the rows it deleted (so a graph refactoring can restore them).
// Thread-safe as the connection is.
#pragma once

#include <string>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::claims {

// A claim_entity_link row as stored.
struct StoredEntityLink {
    std::string link_id;
    std::string claim_id;
    std::string entity_id;
    std::string role;
    std::string created_at;
};
LUMETH_RECORD(StoredEntityLink, link_id, claim_id, entity_id, role, created_at)

// Points the links of `from` at `to`. A link of `from` whose claim already links `to` in
// the same role would repeat it, so it is deleted instead; those deleted rows are given.
db::DbResult<std::vector<StoredEntityLink>> move_entity_links(db::Connection& conn, const EntityId& from,
                                                              const EntityId& to);

// True when a live claim links the entity (the user refers to it, so it is no orphan). The
// links a deleted claim keeps do not count: nothing reads or edits them any more.
db::DbResult<bool> entity_is_linked(db::Connection& conn, const EntityId& entity_id);

// Deletes the links that deleted claims keep to the entity, so that it can be deleted.
db::DbResult<void> remove_deleted_claim_links(db::Connection& conn, const EntityId& entity_id);

}  // namespace lumeth::claims
