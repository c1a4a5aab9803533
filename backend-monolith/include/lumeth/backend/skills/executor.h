// Skill execution: one built-in skill run on a message of the user. The message and any
// extra context travel inside quoted-content markers; the skill's system prompt goes to
// each provider that routing names for the skill's kind of work, one after the other
// without retry or pause, until one answers. Nothing is stored. Thread-safe.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/skills/catalog.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"

namespace lumeth::skills {

inline constexpr std::size_t kMaxMessageChars = 50'000;
inline constexpr std::uint32_t kSkillMaxTokens = 2048;

// The body of execution and of detection.
struct ExecuteSkillRequest {
    std::string message;
    std::optional<std::string> session_id;
    std::optional<Json> additional_context;  // null counts as absent
};
LUMETH_RECORD(ExecuteSkillRequest, message, session_id, additional_context)

struct SkillExecutionContext {
    std::string user_id;
    std::string message;
    std::optional<Json> additional_context;
    std::optional<std::string> session_id;
    std::vector<SkillPermission> granted_permissions;
    // When on, only local providers are asked. No setting turns it on yet.
    bool privacy_mode = false;
};

// The grants of the execution route: every read permission, no write and no outside API.
std::vector<SkillPermission> route_permissions();

// The prompt of an execution: the message and the context text (compact JSON with sorted
// keys, or "None"), each cleaned of our markers and placed in its quoted section.
std::string build_skill_prompt(std::string_view message, const std::optional<Json>& additional_context);

// "summarization", "translation", "extraction" name their task; anything else is chat.
llm::TaskType skill_task(std::string_view task_type);

// The checks and the attempts; the answer object on success
// ({skill_id, success, output, metadata}).
Result<Json, AppError> execute_skill(const SkillsState& state, db::Pool& pool, const SkillExecutionContext& context,
                                     std::string_view skill_id, std::stop_token stop = {});

}  // namespace lumeth::skills
