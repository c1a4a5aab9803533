// Reading claims: one claim of a vault with its evidence and entity links, the two batch
// loaders that fill those lists for many claims with one query each, and the filtered,
// paged claim list. A claim is visible to a caller when it is live (not soft-deleted), in
// the caller's vault, and either not personal or the caller's own; anything else reads
// as missing. Reads only; functions take the shared pool (or a caller's connection) and
// are safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/services/claims/records.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"

namespace lumeth::claims {

// The SQL condition (on table alias c) that keeps a personal claim to its owner; binds the
// caller's user id once.
inline constexpr std::string_view kVisibleToCaller = "(c.scope != 'personal' OR c.owner_user_id = ?)";

// The claim with its evidence (by ordinal) and links (by creation time). NotFound "Claim
// not found: {id}" when it is not visible to `viewer` in the vault; Internal on a failed
// query or a stored kind or state that does not parse. Three statements, no transaction.
Result<Claim, AppError> load_claim(db::Pool& pool, const VaultId& vault_id, const UserId& viewer,
                                   const ClaimId& claim_id);
Result<Claim, AppError> load_claim(db::Connection& conn, const VaultId& vault_id, const UserId& viewer,
                                   const ClaimId& claim_id);

// The evidence items / entity links of the given claims, one query for all of them (none
// for an empty list); a claim without rows has no entry. They neither filter by vault nor
// by deletion: callers pass ids that came from a vault-scoped claim query.
Result<std::map<std::string, std::vector<ClaimEvidence>>, AppError> load_claim_evidence(
    db::Connection& conn, const std::vector<std::string>& claim_ids);
Result<std::map<std::string, std::vector<ClaimEntityLink>>, AppError> load_claim_entity_links(
    db::Connection& conn, const std::vector<std::string>& claim_ids);

// One page of the vault's claims visible to `viewer`, newest assertion first, with the
// count of all that match. BadRequest "Invalid kind filter: {}", "Invalid scope filter: {}"
// or "Invalid verification_state filter: {}" (checked in that order) around the trimmed,
// lower-cased filter text.
Result<ClaimPage, AppError> query_claims(db::Pool& pool, const VaultId& vault_id, const UserId& viewer,
                                         const ClaimListQuery& query);

// A claim of the user as the thinking tools read it, fields as stored.
struct ClaimStatementRow {
    std::string claim_id;
    std::string claim_kind;
    std::string statement;
    std::string confidence;
    std::string verification_state;
    std::string asserted_at;
    std::optional<std::string> superseded_at;
    std::optional<std::string> superseded_by_id;
    std::optional<std::string> reasoning;
};
LUMETH_RECORD(ClaimStatementRow, claim_id, claim_kind, statement, confidence, verification_state, asserted_at,
              superseded_at, superseded_by_id, reasoning)

// The owner's live claims of the vault whose statement is LIKE `pattern` (escaped with a
// backslash by the caller), newest assertion first, at most `limit`; superseded ones only
// with `include_superseded`. Internal "Database error: {}".
Result<std::vector<ClaimStatementRow>, AppError> claims_with_statement_like(db::Pool& pool, const VaultId& vault_id,
                                                                           const UserId& owner,
                                                                           const std::string& pattern,
                                                                           std::int64_t limit,
                                                                           bool include_superseded);

// One claim of a kind with its first evidence row (lowest ordinal, then oldest), if any.
struct ClusterClaimRow {
    std::string claim_id;
    std::string statement;
    std::string confidence;
    std::string asserted_at;
    std::optional<std::string> evidence_id;
    std::optional<std::string> evidence_source_type;
    std::optional<std::string> evidence_source_id;
    std::optional<std::string> snippet_text;
};
LUMETH_RECORD(ClusterClaimRow, claim_id, statement, confidence, asserted_at, evidence_id, evidence_source_type,
              evidence_source_id, snippet_text)

// The owner's live, unsuperseded claims of the vault of `claim_kind` (as given), high
// confidence first, then medium, then the rest, each level newest first, at most `limit`.
// Internal "Database error: {}".
Result<std::vector<ClusterClaimRow>, AppError> claims_of_kind_with_first_evidence(db::Pool& pool,
                                                                                 const VaultId& vault_id,
                                                                                 const UserId& owner,
                                                                                 const std::string& claim_kind,
                                                                                 std::int64_t limit);

}  // namespace lumeth::claims
