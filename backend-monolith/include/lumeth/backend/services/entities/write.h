// Hand edits of entities: creation with the first alias, the name and type update under
// the revision check, alias addition and removal, and the graph-anchor mark. Creation,
// update and alias addition are journalled as user overrides after their write; a failed
// journal entry never changes the outcome. The callers check beforehand that the entity
// belongs to their vault (load_entity_detail). Functions take the shared pool and are safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lumeth/backend/services/entities/records.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"

namespace lumeth::entities {

// A new entity of a live vault with the trimmed name, and its first alias (the same name,
// "en", verified), in one IMMEDIATE transaction; gives the entity id. BadRequest "Entity
// name cannot be empty"; NotFound "Vault not found: {id}"; Internal "Failed to create
// entity: {}", "Failed to create initial alias: {}" and the transaction's messages.
Result<std::string, AppError> create_entity(db::Pool& pool, const VaultId& vault_id, std::string_view canonical_name,
                                            EntityType entity_type);

// Sets the name (stored as sent) and/or the type and raises the revision by one, as a
// compare-and-set on the revision read first ("AND revision = ?"); gives the revision
// after the call. With neither member nothing is written and the stored revision is given.
// NotFound "Entity not found: {id}"; Conflict "Entity revision mismatch: expected {},
// actual {}" and "Entity was modified by another request. Please retry."; Internal
// "Failed to update entity: {}". No vault is read: the caller has checked it.
Result<std::int32_t, AppError> apply_entity_update(db::Pool& pool, const EntityId& entity_id,
                                                   const std::optional<std::string>& canonical_name,
                                                   std::optional<EntityType> entity_type,
                                                   std::optional<std::int32_t> expected_revision);

// True for the two Conflicts of apply_entity_update: the update was built on another revision
// than the one stored when it was written (named by the caller, or read just before another
// writer's), so nothing of it is stored.
bool is_revision_conflict(const AppError& error);

// Adds an alias (already trimmed and checked) to the entity; gives its id. NotFound "Entity
// not found: {id}"; Internal "Failed to add alias: {}" (also for a text the entity already
// has, ASCII letter case ignored).
Result<std::string, AppError> add_alias(db::Pool& pool, const EntityId& entity_id, const std::string& alias_text,
                                        const std::string& language_code, bool is_verified);

// Removes one alias of the entity. NotFound "Alias not found: {alias id}".
Result<void, AppError> delete_alias(db::Pool& pool, const EntityId& entity_id, const std::string& alias_id);

// Marks the entity of the vault as a graph anchor stamped now (SQLite's datetime form), or
// clears the mark and the stamp. The number of rows changed is not examined.
Result<void, AppError> set_graph_anchor(db::Pool& pool, const EntityId& entity_id, const VaultId& vault_id);
Result<void, AppError> clear_graph_anchor(db::Pool& pool, const EntityId& entity_id, const VaultId& vault_id);

}  // namespace lumeth::entities
