// The relation service: creating a relation between two entities of a vault, changing its
// status under the revision check, deleting it with its evidence, and attaching an
// evidence anchor. Graph extraction, relation verification and refactoring call these in
// process and see the error texts whole. Nothing beyond the rows named here is written.
// Functions take the shared pool and are safe from any thread; status changes are
// compare-and-set on the revision read just before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lumeth/backend/services/entities/records.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"

namespace lumeth::relations {

// A new relation "inferred" at revision 1, with the type trimmed (Unicode White_Space), the
// confidence stored as given (NULL when absent) and one timestamp as created_at and
// asserted_at; gives its id. BadRequest "Self-loop relation is not allowed" (checked first)
// and "relation_type cannot be empty"; NotFound "From entity not found: {id}" and "To entity
// not found: {id}" for an end outside the vault; Internal "Failed to create relation: {}".
Result<std::string, AppError> create_relation(db::Pool& pool, const VaultId& vault_id, const std::string& from_entity_id,
                                              std::string_view relation_type, const std::string& to_entity_id,
                                              std::optional<float> confidence);
// The same on the caller's connection (inside its transaction, if any).
Result<std::string, AppError> create_relation(db::Connection& conn, const VaultId& vault_id,
                                              const std::string& from_entity_id, std::string_view relation_type,
                                              const std::string& to_entity_id, std::optional<float> confidence);

// Sets the status and raises the revision by one; gives the new revision. NotFound
// "Relation not found: {id}"; Conflict "Relation revision mismatch: expected {}, actual {}"
// when `expected_revision` differs from the stored one, and "Relation was modified by
// another request. Please retry." when the guarded update changed no row.
Result<std::int32_t, AppError> update_relation_status(db::Pool& pool, const VaultId& vault_id,
                                                      const std::string& relation_id, entities::RelationStatus status,
                                                      std::optional<std::int32_t> expected_revision);

// Deletes the relation and its evidence in one IMMEDIATE transaction; a relation that names
// it as its successor loses that link. NotFound "Relation not found: {id}".
Result<void, AppError> delete_relation(db::Pool& pool, const VaultId& vault_id, const std::string& relation_id);

// Attaches an anchor of a live document of the vault; gives the new evidence id. NotFound
// "Relation not found: {id}" and "Anchor not found: {id}"; Internal "Failed to add
// evidence: {}" (also for an anchor the relation already cites).
Result<std::string, AppError> insert_relation_evidence(db::Pool& pool, const VaultId& vault_id,
                                                       const std::string& relation_id, const std::string& anchor_id);

// Sets the type of a current (not superseded) relation of the vault and raises its revision;
// gives whether a row changed. Graph refactoring's type normalisation and its undo use it.
// Internal "{context}{db error}".
Result<bool, AppError> set_relation_type(db::Pool& pool, const VaultId& vault_id, const std::string& relation_id,
                                         std::string_view relation_type, std::string_view context);

}  // namespace lumeth::relations
