// Writing claims: creation with evidence and entity links, the owner's updates (the
// supersede transitions included), soft deletion, and the replacement of a claim's whole
// evidence list or entity-link list. The claim tables are written only here. Each write of
// a claim with its children, each update and each replacement is one IMMEDIATE
// transaction; a failure leaves nothing of the request behind. A claim that the caller may
// not see (another vault, deleted, someone else's personal claim) is NotFound "Claim not
// found: {id}"; one the caller sees but does not own is Forbidden. Functions take the
// shared pool and are safe from any thread.
#pragma once

#include <vector>

#include "lumeth/backend/services/claims/records.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"

namespace lumeth::claims {

// Checks and normalises the input, then writes the claim (unverified, asserted now), its
// evidence (ordinals from 0 in the given order) and its links; answers the claim read back.
// A project must be a live, unarchived project of the vault; evidence must point into the
// vault (check_evidence_references).
Result<Claim, AppError> insert_claim(db::Pool& pool, const VaultId& vault_id, const UserId& owner,
                                     const CreateClaimInput& input);

// Applies the given members in order (statement, reasoning, confidence, verification
// state, outcome notes, successor) and stamps updated_at; answers the claim read back.
// Only the owner may ("Only the claim owner can update this claim"); the current state is
// read inside the transaction.
Result<Claim, AppError> apply_claim_update(db::Pool& pool, const VaultId& vault_id, const UserId& caller,
                                           const ClaimId& claim_id, const UpdateClaimInput& input);

// Sets deleted_at and updated_at; evidence and links stay. Owner only ("Only the claim
// owner can delete this claim").
Result<void, AppError> delete_claim(db::Pool& pool, const VaultId& vault_id, const UserId& caller,
                                    const ClaimId& claim_id);

// Replaces the claim's evidence with `items` (new ids, ordinals by position) and answers
// the new items. Owner only ("Only the claim owner can replace claim evidence").
Result<std::vector<ClaimEvidence>, AppError> replace_claim_evidence(db::Pool& pool, const VaultId& vault_id,
                                                                    const UserId& caller, const ClaimId& claim_id,
                                                                    const std::vector<CreateClaimEvidenceInput>& items);

// Replaces the claim's entity links with `items` and answers the new links; the same
// entity twice in the same role is refused before anything else ("Duplicate entity link:
// entity_id={} role={}"). Owner only ("Only the claim owner can replace claim entity links").
Result<std::vector<ClaimEntityLink>, AppError> replace_claim_entity_links(
    db::Pool& pool, const VaultId& vault_id, const UserId& caller, const ClaimId& claim_id,
    const std::vector<ClaimEntityLinkInput>& items);

}  // namespace lumeth::claims
