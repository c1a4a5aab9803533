/*
 * Stores suppression rules and answers whether a signature is suppressed for a vault. Both ways of
 * creating a rule, the general one and the merge tombstone, end in insert_rule, while
 * is_suppressed looks for a matching rule that has not expired. The overloads that take a pool
 * borrow a connection and hand over to the ones that take a connection, so a caller that already
 * holds a connection can use it directly. Database failures come back as internal errors.
 */
#include "lumeth/backend/services/trust/suppression.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "lumeth/base/crypto.h"
#include "lumeth/base/time.h"

namespace lumeth::trust {
namespace {

constexpr std::string_view kInsertRule = R"(
        INSERT INTO suppression_rule (rule_id, rule_type, signature_hash, payload, created_at, reason, vault_id, user_id)
        VALUES (?, ?, ?, ?, ?, ?, ?, ?)
        )";

// A rule without a vault applies to every vault, and a rule without an expiry stays in force for
// good. The parameters are bound in the order rule type, signature, vault.
constexpr std::string_view kRuleInForce = R"(
        SELECT rule_id FROM suppression_rule
        WHERE rule_type = ? AND signature_hash = ?
          AND (vault_id IS NULL OR vault_id = ?)
          AND (expires_at IS NULL OR expires_at > datetime('now'))
        )";

// The one insert of a rule; gives the new rule id.
db::DbResult<std::string> insert_rule(db::Connection& conn, const VaultId& vault_id, const std::optional<UserId>& user_id,
                                      std::string_view rule_type, std::string_view signature,
                                      const std::optional<Json>& payload, const std::optional<std::string>& reason) {
    std::string rule_id = new_uuid_v4();
    const std::string created_at = now_rfc3339();
    const std::optional<std::string> payload_text =
        payload ? std::optional<std::string>(canonical_payload(*payload)) : std::nullopt;
    const std::optional<std::string> user = user_id ? std::optional<std::string>(user_id->str()) : std::nullopt;
    // The values follow the column list of kInsertRule, not the parameter order of this function:
    // vault and user come first in the signature but last in the statement. TRY leaves the
    // function with the database error when the insert fails.
    TRY(conn.execute(kInsertRule, rule_id, rule_type, signature, payload_text, created_at, reason, vault_id.str(), user));
    return rule_id;
}

}  // namespace

// Members are put in order before dumping, so payloads that differ only in the order of their
// top-level members give the same text. User overrides are stored through this function too.
std::string canonical_payload(const Json& payload) { return dump_json(sorted_members(payload)); }

Result<std::string, AppError> create_vault_scoped_rule(db::Connection& conn, const VaultId& vault_id,
                                                       const std::optional<UserId>& user_id, std::string_view rule_type,
                                                       std::string_view signature, const std::optional<Json>& payload,
                                                       const std::optional<std::string>& reason) {
    // The type is checked before anything is written, so an unknown one is reported as a bad
    // request by the caller and not as a database failure.
    if (std::find(std::begin(kRuleTypes), std::end(kRuleTypes), rule_type) == std::end(kRuleTypes))
        return std::unexpected(AppError::bad_request("Invalid rule_type: " + std::string(rule_type)));
    auto rule_id = insert_rule(conn, vault_id, user_id, rule_type, signature, payload, reason);
    if (!rule_id) return lumeth::internal_error("Failed to create vault-scoped rule: ", rule_id.error());
    return std::move(*rule_id);
}

Result<std::string, AppError> create_vault_scoped_rule(db::Pool& pool, const VaultId& vault_id,
                                                       const std::optional<UserId>& user_id, std::string_view rule_type,
                                                       std::string_view signature, const std::optional<Json>& payload,
                                                       const std::optional<std::string>& reason) {
    // The check is repeated here so that a bad rule type is refused before a connection is taken
    // from the pool.
    if (std::find(std::begin(kRuleTypes), std::end(kRuleTypes), rule_type) == std::end(kRuleTypes))
        return std::unexpected(AppError::bad_request("Invalid rule_type: " + std::string(rule_type)));
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to create vault-scoped rule: ", conn.error());
    return create_vault_scoped_rule(**conn, vault_id, user_id, rule_type, signature, payload, reason);
}

Result<bool, AppError> is_suppressed(db::Connection& conn, const VaultId& vault_id, std::string_view rule_type,
                                     std::string_view signature) {
    auto found = conn.exists(kRuleInForce, rule_type, signature, vault_id.str());
    if (!found) return std::unexpected(AppError::internal(found.error().message));
    return *found;
}

Result<bool, AppError> is_suppressed(db::Pool& pool, const VaultId& vault_id, std::string_view rule_type,
                                     std::string_view signature) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(AppError::internal(conn.error().message));
    return is_suppressed(**conn, vault_id, rule_type, signature);
}

// The hash covers the direction of the merge: source A into target B gives a different signature
// from B into A. A lookup has to pass the ids in the same order as the merge that was recorded.
std::string merge_tombstone_signature(const EntityId& source_id, const EntityId& target_id) {
    return sha256_hex(fmt::format("merge:{}:{}", source_id.str(), target_id.str()));
}

Result<std::string, AppError> create_merge_tombstone(db::Pool& pool, const VaultId& vault_id,
                                                     const std::optional<UserId>& user_id, const EntityId& source_id,
                                                     const EntityId& target_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to create tombstone: ", conn.error());
    const Json payload{{"primary_entity_id", target_id.str()}, {"tombstone_entity_id", source_id.str()}};
    // The rule type is a fixed literal passed straight to insert_rule, so the check against
    // kRuleTypes does not run on this path. In the payload the target is the surviving primary
    // entity and the source is the tombstone.
    auto rule_id = insert_rule(**conn, vault_id, user_id, "entity_merge", merge_tombstone_signature(source_id, target_id),
                               payload, fmt::format("Entity {} merged into {}", source_id.str(), target_id.str()));
    if (!rule_id) return lumeth::internal_error("Failed to create tombstone: ", rule_id.error());
    return std::move(*rule_id);
}

}  // namespace lumeth::trust
