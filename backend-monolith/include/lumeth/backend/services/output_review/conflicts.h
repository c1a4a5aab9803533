// Conflict detection of an output draft: the LLM lists the draft's factual claims, then
// judges claims against the vault's active insights and its open decisions one pair at a
// time; high-confidence contradictions with valid evidence are stored once per signature as
// pending conflicts (through the output conflicts service). A run makes at most 16 LLM
// calls and stores at most 3 conflicts, and none while the output gained 5 within the hour.
// Thread-safe; no lock or connection is held across an LLM call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/output_conflicts.h"
#include "lumeth/backend/services/output_review/evidence.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::llm {
class LlmRouter;
}

namespace lumeth::output_review {

inline constexpr std::size_t kMaxDraftClaims = 20;
inline constexpr std::size_t kMaxJudgedPairs = 15;
inline constexpr std::size_t kMaxConflictsPerRun = 3;
inline constexpr std::int64_t kMaxConflictsPerHour = 4;  // a fifth within the hour stops runs
inline constexpr std::int64_t kMemoryCandidates = 20;
inline constexpr std::int64_t kDecisionCandidates = 10;

// One factual claim of the draft.
struct DraftClaim {
    std::string text;        // trimmed, not empty
    std::string span_quote;  // trimmed; the text when the model gave no quote
};
// A claim from one element of the model's answer: an object with a non-blank string "text".
std::optional<DraftClaim> draft_claim_from_json(const Json& element);
// The first kMaxDraftClaims elements of the answer's array that give a claim; none for an
// answer that is not one JSON array.
std::vector<DraftClaim> read_draft_claims(std::string_view answer);

// The dedup signature of a verdict's pair for `conflict_type` (see the .cpp for its parts).
std::string output_conflict_signature(std::string_view conflict_type, const EvidenceRef& a, const EvidenceRef& b);
// A side passes the tier test when its tier is not "low", or its source type is "output"
// (the draft) or "decision" (an open decision, which the tier table rates low).
bool passes_tier_test(const EvidenceRef& side);

// Runs the detection for the output's latest version and gives the conflicts it stored.
// NotFound "Output not found: {id}"; BadRequest "Output has no version"; LLM failures by
// their fixed answers; Internal "Failed to parse conflict response: {}. Prefix: {}" and the
// database errors. Conflicts stored before a failure stay.
[[nodiscard]] Result<std::vector<output_conflicts::OutputConflict>, AppError> detect_output_conflicts(
    db::Pool& pool, const llm::LlmRouter& router, const VaultId& vault_id, const UserId& user_id,
    const DocId& output_id);

}  // namespace lumeth::output_review
