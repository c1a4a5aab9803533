// Reading claims: one claim of a vault with its evidence and entity links, the two batch
// loaders that fill those lists for many claims with one query each, and the filtered,
// paged claim list. A claim is visible to a caller when it is live (not soft-deleted), in
// the caller's vault, and either not personal or the caller's own; anything else reads
// as missing. Reads only; functions take the shared pool (or a caller's connection) and
// are safe from any thread.
#pragma once

#include <map>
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

}  // namespace lumeth::claims
