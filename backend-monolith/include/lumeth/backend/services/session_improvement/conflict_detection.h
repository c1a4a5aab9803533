// Session conflict detection: the model lists the factual claims of a session's recent
// conversation, then judges claim against earlier insight (and, in a full review, claim
// against claim) one pair at a time; a confident contradiction becomes a pending
// session conflict, stored once per signature. A run makes at most 21 model calls (one
// extraction, 20 judgements) and creates at most 3 conflicts; 5 conflicts of the session
// in the last hour stop it before any call. Holds no connection across a model call;
// thread-safe.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/output_review/evidence.h"
#include "lumeth/backend/services/session_conflicts.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::session_improvement {

inline constexpr std::size_t kMaxSessionClaims = 20;
inline constexpr std::size_t kMaxJudgements = 20;
inline constexpr std::size_t kMaxConflictsPerRun = 3;
inline constexpr std::int64_t kRecentConflictLimit = 5;
inline constexpr std::int32_t kDetectionMessages = 50;

// One claim of the extraction answer (a `claim_id` the schema asks for is ignored).
struct LlmClaim {
    std::string text;
    std::string message_id;
    std::string confidence;
};
LUMETH_RECORD(LlmClaim, text, message_id, confidence)

// A message as the extraction reads it.
struct ClaimSourceMessage {
    std::string message_id;
    std::string role;
    std::string content;
};

// One comparison candidate: its reference and the full text the judge compares.
struct ConflictEvidence {
    retrieval::EvidenceRef evidence;
    std::string text;
};

// The user prompts of the two exchanges (exposed for the prompt tests).
std::string claim_extraction_prompt(const std::vector<ClaimSourceMessage>& messages);
std::string conflict_judgement_prompt(const LlmClaim& claim, const ConflictEvidence& candidate);

// Reads an extraction answer (fences already stripped): an array of claims or an object
// whose `claims` holds one; keeps claims with a non-blank text and a confidence of exactly
// "low", "medium" or "high", at most the first 20.
Result<std::vector<LlmClaim>, std::string> read_claims_answer(std::string_view text);

// The claims of the conversation (oldest message first). The LLM failure through
// services::app_error_from_llm; Internal "Failed to parse LLM claim response: {}. Response
// prefix: {}".
Result<std::vector<LlmClaim>, AppError> extract_session_claims(const llm::LlmRouter& router, const UserId& user_id,
                                                               const std::vector<ClaimSourceMessage>& messages);
// The model's verdict on one pair, as read. Internal "Failed to parse LLM conflict
// response: {}. Response prefix: {}".
Result<output_review::LlmConflictResponse, AppError> judge_conflict_pair(const llm::LlmRouter& router,
                                                                         const UserId& user_id, const LlmClaim& claim,
                                                                         const ConflictEvidence& candidate);

// The active insights of the vault as candidates, latest update first (only those tagged
// "key-decision" when asked). Internal "Database error: {}".
Result<std::vector<ConflictEvidence>, AppError> load_past_insights(db::Pool& pool, const VaultId& vault_id,
                                                                   bool key_decisions_only);

// One run over a session the caller has checked; gives the conflicts it created, in
// order. `full_review` compares with every active insight and within the session; without
// it only key decisions are compared. Errors end the run; rows it inserted stay.
Result<std::vector<session_conflicts::SessionConflict>, AppError> detect_session_conflicts(
    db::Pool& pool, const llm::LlmRouter& router, const VaultId& vault_id, const UserId& user_id,
    const SessionId& session_id, bool full_review, std::stop_token stop = {});

}  // namespace lumeth::session_improvement
