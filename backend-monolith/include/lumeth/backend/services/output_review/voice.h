// Voice review of an output draft: the LLM compares the latest draft with the author's
// principles, beliefs and preferences (their opinion digest) and names at most five places
// where the draft's stance departs from them. Cached per version with the hash of the
// digest it was computed from, so new principles make the next read recompute it.
// Functions take the shared pool and a router built for the call; thread-safe. No lock or
// connection is held across the LLM call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/output_review/state.h"
#include "lumeth/backend/services/trust/opinion_digest.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::llm {
class LlmRouter;
}

namespace lumeth::output_review {

inline constexpr std::size_t kMaxVoiceFindings = 5;

// One finding as the model writes it.
struct LlmVoiceFinding {
    std::string severity;
    std::string finding;
    std::string draft_span_quote;
    std::optional<std::string> conflicting_principle_label;
};

// A bare array of findings, or an object whose "findings" holds one.
Result<std::vector<LlmVoiceFinding>, std::string> parse_voice_payload(std::string_view text);
Json voice_answer_schema();

// The digest the review puts into its prompt (the first 10 principles, 10 beliefs and 5
// preferences) and the hash of its rendered text, which the voice cache records.
struct VoiceDigest {
    trust::OpinionDigest digest;
    std::string text;
    std::string hash;
};
[[nodiscard]] Result<VoiceDigest, AppError> load_voice_digest(db::Pool& pool, const VaultId& vault_id,
                                                              const UserId& user_id);

// The findings of the latest version and the digest hash they were computed from; no LLM
// call (and no findings) when the author has no principles and no beliefs. NotFound for
// an output outside the vault; BadRequest "Output has no version to review" / "Output body
// is empty"; LLM failures by their fixed answers; Internal "Failed to parse voice
// findings: {}. Prefix: {}".
struct VoiceReview {
    std::vector<VoiceFinding> findings;
    std::string principles_hash;
};
[[nodiscard]] Result<VoiceReview, AppError> review_output_voice(db::Pool& pool, const llm::LlmRouter& router,
                                                                const VaultId& vault_id, const UserId& user_id,
                                                                const DocId& output_id);

// The cached findings while they belong to the version's hash and the current digest, else
// a new run (rate-limited as "voice_get") that is cached.
struct VoiceReviewAnswer {
    std::vector<VoiceFinding> findings;
    std::string review_input_hash;
};
[[nodiscard]] Result<VoiceReviewAnswer, AppError> get_voice_review(db::Pool& pool, const llm::LlmRouter& router,
                                                                   const VaultId& vault_id, const UserId& user_id,
                                                                   const DocId& output_id);

}  // namespace lumeth::output_review
