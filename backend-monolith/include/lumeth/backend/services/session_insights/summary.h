// The session summarizer: a think session's conversation becomes a SessionSummary (six
// lists) through one schema-bound LLM call under task type "summary", with one plain call
// read as JSON when that fails, and its markdown with headings in the session's language.
// Also the generation a client asks for, which stores the result in the session row.
// No lock or connection is held across an LLM call; thread-safe.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "lumeth/backend/services/session_insights/triplet.h"
#include "lumeth/backend/services/sessions/detail.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"
#include "lumeth/domain/sessions/context.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::session_insights {

// The transcript's bounds: each message cut to this many characters, the whole to this
// many bytes, the newest messages kept.
inline constexpr std::size_t kSummaryMessageChars = 2000;
inline constexpr std::size_t kSummaryTranscriptBytes = 30000;

struct GeneratedSummary {
    sessions::SessionSummary summary;
    std::string summary_text;
    std::optional<Provenance> provenance;
};

// The compact JSON form (the six members in field order), the `summary_json` column.
std::string session_summary_to_json(const sessions::SessionSummary& summary);
// The markdown: a "## heading" and "- item" lines per non-empty list.
std::string render_summary_markdown(const sessions::SessionSummary& summary, std::string_view language_code);

// Internal "Summary generation returned invalid JSON: {}", "Summary fallback returned
// invalid JSON: {}", "Summary generation returned an empty result"; a failed plain call as
// services::app_error_from_llm.
Result<GeneratedSummary, AppError> summarize_session(const llm::LlmRouter& router, const UserId& user_id,
                                                     const sessions::SessionDetail& session,
                                                     std::stop_token stop = {});

// The generation a client asks for: marks summary_status 'generating', summarizes the
// loaded session, stores markdown, JSON, provider and model ('done'), touches the session
// document. A failure of the summarizer or of the store marks 'failed' and is answered.
// Internal "Failed to mark summary as generating: {}", "Failed to save summary: {}".
Result<GeneratedSummary, AppError> generate_session_summary(db::Pool& pool, const llm::LlmRouter& router,
                                                            const UserId& user_id,
                                                            const sessions::SessionDetail& session);

}  // namespace lumeth::session_insights
