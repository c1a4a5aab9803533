// The generation of a think session's insight triplet: the session's facts, its newest
// messages and the vault's evidence (pinned assumptions, active insights, referenced
// notes) become one LLM call under task type "insight"; the answer is read, cut to its
// bounds, checked, graded and stored as the session's one triplet row. Used by the
// generate-insights route, the session summary job and the improvement bundle. Holds no
// lock and no connection across the LLM call; thread-safe.
#pragma once

#include <string>
#include <stop_token>

#include "lumeth/backend/services/session_insights/triplet.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::session_insights {

// Bounds of the prompt and of what is kept of the answer.
inline constexpr int kPromptMessages = 100;
inline constexpr std::size_t kPromptMessageChars = 2000;
inline constexpr std::size_t kPromptConversationBytes = 30000;
inline constexpr int kPromptInsights = 30;
inline constexpr std::size_t kPromptReferencedCards = 20;
inline constexpr std::size_t kPainSignalChars = 500;

// The system and user prompt of one generation (exposed for the prompt tests).
struct InsightPrompt {
    std::string system;
    std::string user;
};

// Generates and stores the session's triplet and gives it back. NotFound "Session not
// found: {id}"; BadRequest "Cannot generate insights for a session with no messages"; the
// LLM failure as services::app_error_from_llm; Internal "Failed to parse LLM response as
// SessionTriplet: {}", "Invalid confidence level '{}' in insight item '{}'", "Failed to
// upsert insight triplet: {}", "Database error: {}". A failure stores nothing.
Result<SessionTriplet, AppError> generate_insight_triplet(db::Pool& pool, const llm::LlmRouter& router,
                                                          const VaultId& vault_id, const UserId& user_id,
                                                          const SessionId& session_id, std::stop_token stop = {});

}  // namespace lumeth::session_insights
