// The first brief of a session started from documents: up to five of the origin
// documents go into one structured LLM call that names the themes worth exploring (with
// probe angles, key quotes and their documents) and, for several documents, the tensions
// between themes; the result is stored as the session's brief. Thread-safe; awaits one
// LLM call.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/sessions/brief.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::sessions {

inline constexpr std::size_t kBriefMaxDocuments = 5;
inline constexpr std::size_t kBriefDocumentChars = 2000;
inline constexpr std::size_t kBriefMinContentBytes = 200;
inline constexpr std::size_t kBriefQuoteChars = 150;

// A theme as the model gives it.
struct LlmTheme {
    std::string label;
    std::string summary;
    std::vector<std::string> probe_angles;
    std::vector<std::string> source_doc_ids;
    std::vector<std::string> key_quotes;
};
struct LlmCrossTension {
    std::string theme_a_id;
    std::string theme_b_id;
    std::string description;
};
struct LlmBriefOutput {
    std::vector<LlmTheme> themes;
    std::vector<LlmCrossTension> cross_tensions;
};
Result<LlmBriefOutput, std::string> read_brief_output(const Json& answer);

// A loaded origin document: its id and the start of its text.
struct BriefDocument {
    std::string doc_id;
    std::string content;
};

// The documents block of the prompt: one "[DOCUMENT_START index=N doc_id=\"…\"]" … "[DOCUMENT_END]"
// block per document, joined by an empty line.
std::string format_brief_documents(const std::vector<BriefDocument>& documents);
// The themes of the brief, numbered "theme_1", …: ids of documents that were not loaded
// are dropped (the one loaded document stands in when none remains), quotes are cut to 150
// characters, every theme starts unexplored.
std::vector<BriefTheme> build_brief_themes(const std::vector<LlmTheme>& themes,
                                           const std::vector<BriefDocument>& documents);
std::string_view brief_schema();

// How a generation failed; `llm` holds the model call's own error when that was the cause.
struct BriefFailure {
    AppError error;
    std::optional<llm::LlmError> llm;
};

// Generates and stores the brief of a live session of the vault. NotFound "Session not
// found: {}"; BadRequest "No origin documents to generate brief from", "Content too short
// for brief generation", "Brief generation produced no themes"; Internal "DB error fetching
// session for brief: {}", "DB error loading doc contents: {}", "Failed to parse brief
// JSON: {}"; the model call's failure; save_session_brief's errors.
Result<SessionBrief, BriefFailure> generate_session_brief(db::Pool& pool, const llm::LlmRouter& router,
                                                          const UserId& user_id, const SessionId& session_id,
                                                          const VaultId& vault_id, std::stop_token stop = {});

}  // namespace lumeth::sessions
