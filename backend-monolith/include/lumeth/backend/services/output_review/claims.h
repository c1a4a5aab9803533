// Claim review of an output draft: the LLM names the claims the author makes in their own
// voice (principles, beliefs, preferences), each with a quote and a signature; candidates
// the author dismissed (a suppression rule) or confirmed (a draft insight tagged with the
// signature) are never offered again. Also the answer to a candidate: dismissal and
// confirmation, and the cached claim review the GET route answers.
// Functions take the shared pool and a router built for the call; thread-safe. No lock or
// connection is held across the LLM call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/output_review/state.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::llm {
class LlmRouter;
}

namespace lumeth::output_review {

inline constexpr std::size_t kMaxClaimCandidates = 8;
inline constexpr std::string_view kClaimRuleType = "output_review_claim";
inline constexpr std::string_view kClaimTagPrefix = "output-review-claim:";

// One claim as the model writes it.
struct LlmClaimCandidate {
    std::string kind;
    std::string statement;
    std::string draft_span_quote;
    std::string author_ownership_rationale;
    std::optional<std::vector<std::int32_t>> evidence_citation_numbers;  // absent: none (null refused)
};

// A bare array of candidates, or an object whose "candidates" holds one. The message of a
// failure names the fault (one bad candidate fails the whole answer).
Result<std::vector<LlmClaimCandidate>, std::string> parse_claims_payload(std::string_view text);

// SHA-256 hex of "{output_id}::{statement lower-cased and trimmed}".
std::string claim_signature(std::string_view output_id, std::string_view statement);
// The JSON Schema of the claim answer.
Json claim_answer_schema();

// Asks the LLM for the author-owned claims of the output's latest version (at most
// kMaxClaimCandidates read, in the model's order), each marked when a rule already
// suppresses it. NotFound for an output outside the vault; BadRequest "Output has no
// version to review" / "Output body is empty"; LLM failures by their fixed answers;
// Internal "Failed to parse claim candidates: {}. Prefix: {}".
[[nodiscard]] Result<std::vector<OutputClaimCandidate>, AppError> review_output_claims(
    db::Pool& pool, const llm::LlmRouter& router, const VaultId& vault_id, const UserId& user_id,
    const DocId& output_id);

// The candidates, in order, that are neither dismissed nor confirmed.
[[nodiscard]] Result<std::vector<OutputClaimCandidate>, AppError> filter_claim_candidates(
    db::Pool& pool, const VaultId& vault_id, std::vector<OutputClaimCandidate> candidates);
// A live insight of the vault carries the confirmed-claim tag of `signature`.
[[nodiscard]] Result<bool, AppError> claim_insight_exists(db::Pool& pool, const VaultId& vault_id,
                                                          std::string_view signature);

// The open candidates of the latest version and its review input hash: from the cache while
// it belongs to that hash, else a new run (rate-limited as "claims_get") that is cached.
struct ClaimReview {
    std::vector<OutputClaimCandidate> candidates;
    std::string review_input_hash;
};
[[nodiscard]] Result<ClaimReview, AppError> get_claim_review(db::Pool& pool, const llm::LlmRouter& router,
                                                             const VaultId& vault_id, const UserId& user_id,
                                                             const DocId& output_id);

// Writes the "output_review_claim" rule of `signature` (64 hex digits of either case, stored
// as sent) for the vault. BadRequest "Invalid claim signature".
[[nodiscard]] Result<void, AppError> dismiss_claim(db::Pool& pool, const VaultId& vault_id, const UserId& user_id,
                                                   const DocId& output_id, const std::string& signature);

struct ConfirmClaimRequest {
    OutputClaimCandidate candidate;
    std::string expected_version_id;
};
LUMETH_RECORD(ConfirmClaimRequest, candidate, expected_version_id)
struct ConfirmedClaim {
    std::string insight_id;
    std::string title;
};
LUMETH_RECORD(ConfirmedClaim, insight_id, title)
// Files the cached candidate that the request names as a draft insight with its four tags,
// after the checks of version, signature, cache, dismissal and earlier confirmation; the
// last checks and the insight are one IMMEDIATE transaction, so two confirmations of one
// candidate make one insight.
[[nodiscard]] Result<ConfirmedClaim, AppError> confirm_claim(db::Pool& pool, const VaultId& vault_id,
                                                             const DocId& output_id,
                                                             const ConfirmClaimRequest& request);

}  // namespace lumeth::output_review
