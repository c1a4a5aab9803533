// Pinned assumptions: short statements the user pins to a think session, each with its
// status ("to_validate" or "validated"), where it came from, one to five evidence
// references and the entities it is linked to. Every change (create, update, soft delete)
// leaves an audit row holding the assumption's JSON before and after. The three tables
// `session_pinned_assumption`, `..._evidence` and `..._edit` are written only here. Every
// operation first checks that the session is a live session of the caller's vault.
// Functions take the shared pool; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/services/retrieval/cards.h"
#include "lumeth/backend/services/session_insights/triplet.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::sessions {

using retrieval::EvidenceRef;
using session_insights::OriginRef;

inline constexpr std::size_t kMaxAssumptionChars = 1000;
inline constexpr std::size_t kMinAssumptionEvidence = 1;
inline constexpr std::size_t kMaxAssumptionEvidence = 5;
inline constexpr std::size_t kMaxEvidenceSnippetChars = 500;

// One live (or, in audit rows, deleted) assumption. Its JSON form is compact with every
// member present: linked_entities null when absent, evidence_refs in ordinal order.
struct PinnedAssumption {
    std::string id;
    std::string text;
    std::string status;
    OriginRef origin_ref;
    std::vector<EvidenceRef> evidence_refs;
    std::optional<std::vector<std::string>> linked_entities;
    std::string created_at;
    std::string updated_at;
};
LUMETH_RECORD(PinnedAssumption, id, text, status, origin_ref, evidence_refs, linked_entities, created_at, updated_at)

// The compact JSON text of an assumption (the audit rows' form).
std::string serialize_pinned_assumption(const PinnedAssumption& assumption);

// A new assumption as the client sends it.
struct CreatePinnedAssumptionRequest {
    std::string text;
    OriginRef origin_ref;
    std::vector<EvidenceRef> evidence_refs;
    std::optional<std::vector<std::string>> linked_entities;
};
LUMETH_RECORD(CreatePinnedAssumptionRequest, text, origin_ref, evidence_refs, linked_entities)

// The live assumptions of the session, oldest first, each with its evidence; the evidence
// of all of them is read with one statement. Internal "Database error: {}".
Result<std::vector<PinnedAssumption>, AppError> list_pinned_assumptions(db::Pool& pool, const VaultId& vault_id,
                                                                        const SessionId& session_id);
// The same on a caller's connection.
Result<std::vector<PinnedAssumption>, AppError> list_pinned_assumptions(db::Connection& conn, const VaultId& vault_id,
                                                                        const SessionId& session_id);

// Checks the request (text trimmed, not empty, at most 1000 characters; 1 to 5 evidence
// references, each snippet at most 500 characters) before looking at the session, then
// writes the assumption (status to_validate), its evidence in request order and a "create"
// audit row in one transaction. The session's status is not checked. BadRequest
// "Assumption text cannot be empty", "Assumption text must be 1000 characters or less",
// "Evidence refs must be between 1 and 5", "Snippet text must be 500 characters or less".
Result<PinnedAssumption, AppError> create_pinned_assumption(db::Pool& pool, const VaultId& vault_id,
                                                            const SessionId& session_id, const UserId& actor,
                                                            const CreatePinnedAssumptionRequest& request);

// Replaces the text (trimmed) and the status of a live assumption of the session, each only
// when given, and writes an "update" audit row; gives the assumption as updated. NotFound
// "Assumption not found: {id}" (also when it is deleted meanwhile); BadRequest for an empty
// or long text and "Status must be 'to_validate' or 'validated'".
Result<PinnedAssumption, AppError> update_pinned_assumption(db::Pool& pool, const VaultId& vault_id,
                                                            const SessionId& session_id,
                                                            const std::string& assumption_id, const UserId& actor,
                                                            const std::optional<std::string>& text,
                                                            const std::optional<std::string>& status);

// Soft-deletes a live assumption of the session with a "delete" audit row (its before JSON
// with an empty evidence list). NotFound "Assumption not found: {id}", also for a second
// delete.
Result<void, AppError> delete_pinned_assumption(db::Pool& pool, const VaultId& vault_id, const SessionId& session_id,
                                                const std::string& assumption_id, const UserId& actor);

}  // namespace lumeth::sessions
