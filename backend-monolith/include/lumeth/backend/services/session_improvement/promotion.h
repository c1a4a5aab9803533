// Bundle creation and its follow-ups: running the pipeline with storing on, promoting the
// bundle's principle candidate into a draft insight (once per principle and session, never
// against a recorded dismissal, unless the user turned promotion off), and filing one
// bundle result back as a "session-synthesis" insight. The tag check and the insight it
// leads to are one IMMEDIATE transaction, so concurrent requests promote a principle once.
// Thread-safe.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/insights/records.h"
#include "lumeth/backend/services/session_improvement/bundle.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::retrieval {
class RetrievalService;
}

namespace lumeth::session_improvement {

inline constexpr std::string_view kAutoPrincipleRule = "session_auto_principle";
inline constexpr std::string_view kSignatureTagPrefix = "auto-principle-sig:";
inline constexpr std::string_view kSessionSynthesisTag = "session-synthesis";

// SHA-256 hex of "{session_id}::{trimmed, lower-cased text}".
std::string principle_signature(const SessionId& session_id, std::string_view trimmed_text);
// The insight a candidate becomes: the title (first line, at most 120 characters), the body
// (the text, then a "## When it applies" list when it has one), the three tags, draft,
// origin "session", the session as source and the evidence ids as snippets.
insights::CreateInsightInput principle_insight_input(const SessionId& session_id,
                                                     const session_insights::PrincipleCandidate& candidate,
                                                     const std::string& signature);

// Promotes the candidates (the pipeline gives at most one); failures stop or skip quietly.
void promote_principle_candidates(db::Pool& pool, const VaultId& vault_id, const UserId& user_id,
                                  const SessionId& session_id,
                                  const std::vector<session_insights::PrincipleCandidate>& candidates);

// The creation endpoint's work: the session checked, the pipeline run and stored, the
// preference read (Internal "Failed to load preferences: {}"), the principle promoted.
Result<ImprovementBundle, AppError> create_improvement_bundle(const db::PoolHandle& pool, const VaultId& vault_id,
                                                              const UserId& user_id, const SessionId& session_id,
                                                              const retrieval::RetrievalService& retrieval,
                                                              const llm::LlmRouter& router, std::stop_token stop = {});

// The newest stored bundle of a live session of the vault. The session loader's errors;
// Internal "Failed to fetch latest improvement bundle: {}", NotFound "Improvement bundle
// not found", Internal "Failed to parse latest improvement bundle: {}".
Result<ImprovementBundle, AppError> latest_improvement_bundle(db::Pool& pool, const VaultId& vault_id,
                                                              const SessionId& session_id);

// The file-back body; `kind` is also read under `insight_kind` or `ck_subtype`.
struct FileBackRequest {
    std::string title;
    std::string body;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> language_code;  // read, not used
    std::optional<std::string> project_id;
    std::string kind;
    std::optional<std::string> target_insight_id;
    std::optional<std::string> model_id;               // read, not used
    std::optional<std::string> prompt_version;         // read, not used
    std::optional<std::string> status;
    std::optional<std::string> synthesis_config_json;  // read, not used
    std::optional<std::string> suggestion_type;
};
LUMETH_RECORD(FileBackRequest, title, body, tags, language_code, project_id, kind, target_insight_id, model_id,
              prompt_version, status, synthesis_config_json, suggestion_type)

// A refusal of the file-back: 422 with its own text, or an AppError.
struct FileBackFailure {
    std::optional<std::string> unprocessable;
    std::optional<AppError> error;
};

// Files the result as a new insight of the session (request checks first, then the
// session, then the creation); the tag "session-synthesis" is added when missing.
Result<insights::Insight, FileBackFailure> file_back_improvement_result(db::Pool& pool, const std::string& user_id,
                                                                       const SessionId& session_id,
                                                                       const FileBackRequest& request);

}  // namespace lumeth::session_improvement
