// Creating a think session: the closed value lists a session's purpose, mode and expected
// output are checked against (exact comparison; a refusal names the value and lists the
// accepted ones), and the creation itself, which checks the request, settles the project
// scope and writes the session's document and think_session rows with its first jobs
// (IndexDocument; GenerateSessionBrief when it comes with origin documents) in one
// transaction. Functions take the shared pool; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/domain/sessions/context.h"

namespace lumeth::sessions {

inline constexpr std::size_t kMaxTopicChars = 500;

// BadRequest "Invalid purpose: {}. Valid values are: general, ideation, decision, analysis,
// synthesis, learning" unless the text is one of them exactly.
Result<void, AppError> check_purpose(std::string_view purpose);
// BadRequest "Invalid session mode: {}. Valid values are: coaching, organize".
Result<void, AppError> check_session_mode(std::string_view mode);
// BadRequest "Invalid expected output: {}. Valid values are: memo, decision, article, none".
Result<void, AppError> check_expected_output(std::string_view expected_output);

// The request's fields besides the topic, each as received.
struct NewSession {
    std::optional<std::string> purpose;          // absent: "general"
    std::optional<std::string> expected_output;  // absent: none
    std::optional<std::string> language_code;    // absent: "en"; not checked
    std::optional<std::string> scope_mode;
    std::optional<std::vector<std::string>> scope_project_ids;
    std::optional<std::string> session_mode;  // absent: "coaching"
    std::optional<SessionOriginContext> origin_context;
};

// The created session as the creation route answers it.
struct CreatedSession {
    std::string session_id;
    std::string topic;
    std::string purpose;
    std::string session_mode;
    std::optional<std::string> expected_output;
    std::string language_code;
    std::string status;
    std::string created_at;
    std::optional<SessionOriginContext> origin_context;
};
LUMETH_RECORD(CreatedSession, session_id, topic, purpose, session_mode, expected_output, language_code, status,
              created_at, origin_context)

// Checks, in order, the scope's projects, the scope, the purpose, the session mode and the
// expected output (the first failure wins, nothing written), then writes the session with
// `topic` as given. The project errors of validate_scope_projects, the scope errors of
// normalize_session_scope, the three list errors above; Internal "Failed to begin
// transaction: {}", "Failed to create document: {}", "Failed to create think session: {}",
// "Failed to commit transaction: {}" and the queue's errors.
Result<CreatedSession, AppError> create_think_session(db::Pool& pool, const VaultId& vault_id, const std::string& topic,
                                                      const NewSession& request);

}  // namespace lumeth::sessions
