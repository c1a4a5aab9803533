// Suppression rules: the record that the user dismissed or excluded a suggestion (a claim
// found in a draft, a node or edge of a session's concept map, a principle or memory an
// improvement bundle would promote), so it is not offered again. A rule is a type and a
// signature (as a rule the lowercase hexadecimal SHA-256 of a normalised description) for
// one vault, or for every vault when it has none. Rules are never updated or deleted. The
// `suppression_rule` table is written only in this folder (the tombstone rows of entity
// merges included).
// Functions take the shared pool or a caller's connection; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::trust {

// The rule types create_vault_scoped_rule accepts (exact, case-sensitive).
inline constexpr std::string_view kRuleTypes[] = {"entity_merge",        "alias_duplicate",       "relation_duplicate",
                                                  "session_graph_node",  "session_graph_edge",    "session_auto_memory",
                                                  "output_review_claim", "session_auto_principle"};

// Stores one rule for the vault (no expiry) and gives its new rule id. The payload, when
// given, is stored as compact JSON with the keys of every object in ascending byte order.
// BadRequest "Invalid rule_type: {}" for a type outside kRuleTypes (nothing written);
// Internal "Failed to create vault-scoped rule: {}" when the insert fails. It does not
// look for an existing rule: callers that must not duplicate ask is_suppressed first, on
// the same transaction when the two must not interleave with another writer.
Result<std::string, AppError> create_vault_scoped_rule(db::Pool& pool, const VaultId& vault_id,
                                                       const std::optional<UserId>& user_id, std::string_view rule_type,
                                                       std::string_view signature, const std::optional<Json>& payload,
                                                       const std::optional<std::string>& reason);
// The same on a caller's connection (its transaction, if one is open).
Result<std::string, AppError> create_vault_scoped_rule(db::Connection& conn, const VaultId& vault_id,
                                                       const std::optional<UserId>& user_id, std::string_view rule_type,
                                                       std::string_view signature, const std::optional<Json>& payload,
                                                       const std::optional<std::string>& reason);

// True when a rule of that type and exactly that signature is in force for the vault: its
// vault is this one or none, and its expires_at is NULL or later than SQLite's
// datetime('now'). Who made the rule plays no part. Internal with the database error's
// text alone when the query fails.
Result<bool, AppError> is_suppressed(db::Pool& pool, const VaultId& vault_id, std::string_view rule_type,
                                     std::string_view signature);
Result<bool, AppError> is_suppressed(db::Connection& conn, const VaultId& vault_id, std::string_view rule_type,
                                     std::string_view signature);

// A payload as stored: compact JSON, object keys in ascending byte order at every depth.
std::string canonical_payload(const Json& payload);

// The signature of an entity merge: the SHA-256 of "merge:{source}:{target}" in hex.
std::string merge_tombstone_signature(const EntityId& source_id, const EntityId& target_id);

// The tombstone of an entity merge: an "entity_merge" rule of the vault, made by `user_id`
// when given, with the payload {"primary_entity_id": target, "tombstone_entity_id": source}
// and the reason "Entity {source} merged into {target}". Gives its rule id; Internal
// "Failed to create tombstone: {}" when the insert fails.
Result<std::string, AppError> create_merge_tombstone(db::Pool& pool, const VaultId& vault_id,
                                                     const std::optional<UserId>& user_id, const EntityId& source_id,
                                                     const EntityId& target_id);

}  // namespace lumeth::trust
