/*
 * Runs one skill for one user message and returns the model's answer as JSON. execute_skill first
 * checks the message, the user's vault, the skill and its permissions, then builds a single
 * request and offers it to the provider candidates in turn until one answers. The helpers shape
 * the two ends: the quoted prompt that goes out and the JSON that comes back. Failures come back
 * as AppError values.
 */
#include "lumeth/backend/skills/executor.h"

#include <algorithm>

#include <fmt/format.h>

#include "lumeth/backend/services/provider_errors.h"
#include "lumeth/backend/services/vault_access.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/prompt_guard.h"

namespace lumeth::skills {
namespace {

// Json keeps insertion order, so the order of these assignments is the member order in the answer.
Json usage_json(const llm::TokenUsage& usage) {
    Json out = Json::object();
    out["completion_tokens"] = usage.completion_tokens;
    out["prompt_tokens"] = usage.prompt_tokens;
    out["total_tokens"] = usage.total_tokens;
    return out;
}

Json response_json(const Skill& skill, const SkillExecutionContext& context, const llm::LlmResponse& answer) {
    Json metadata = Json::object();
    // The member is written even without a session, as null, so readers of the answer find the key
    // in both cases.
    metadata["context_session_id"] = context.session_id ? Json(*context.session_id) : Json(nullptr);
    metadata["model"] = answer.model;
    metadata["skill_name"] = skill.name;
    metadata["usage"] = usage_json(answer.usage);
    Json out = Json::object();
    out["skill_id"] = skill.skill_id;
    out["success"] = true;
    out["output"] = answer.content;
    out["metadata"] = std::move(metadata);
    return out;
}

}  // namespace

// Holds read permissions only. It covers what the built-in skills require, but a skill that needs
// WriteNotes, WriteSessions or ExternalApi is refused when a context is granted just this set.
std::vector<SkillPermission> route_permissions() {
    return {SkillPermission::ReadNotes, SkillPermission::ReadSources, SkillPermission::ReadSessions,
            SkillPermission::ReadEntities, SkillPermission::ReadKnowledge};
}

// Absent context and JSON null both become the text "None", while an empty object is still written
// as {}. Sorting the members makes the prompt independent of their order: {"b":1,"a":2} is sent as
// {"a":2,"b":1}. Markers are sanitized in the dumped text, which covers names and values at every
// depth.
std::string build_skill_prompt(std::string_view message, const std::optional<Json>& additional_context) {
    const std::string context_text = additional_context && !additional_context->is_null()
                                         ? llm::sanitize_prompt_markers(dump_json(sorted_members(*additional_context)))
                                         : std::string("None");
    // The block markers are added after the message and context were sanitized, so the sanitizer
    // does not touch the prompt's own framing.
    std::string prompt = "[QUOTED_CONTENT_START type=\"user_message\"]\n";
    prompt += llm::sanitize_prompt_markers(message);
    prompt += "\n[QUOTED_CONTENT_END]\n\n[QUOTED_CONTENT_START type=\"additional_context\"]\n";
    prompt += context_text;
    prompt += "\n[QUOTED_CONTENT_END]";
    return prompt;
}

llm::TaskType skill_task(std::string_view task_type) {
    if (task_type == "summarization") return llm::TaskType::Summary;
    if (task_type == "translation") return llm::TaskType::Translation;
    if (task_type == "extraction") return llm::TaskType::Extraction;
    // "chat" has no line of its own and lands here, as does any unrecognized text.
    return llm::TaskType::Chat;
}

// The checks run before any provider is resolved, so a refused request costs no model call.
Result<Json, AppError> execute_skill(const SkillsState& state, db::Pool& pool, const SkillExecutionContext& context,
                                     std::string_view skill_id, std::stop_token stop) {
    if (is_blank(context.message)) return std::unexpected(AppError::bad_request("Message is required"));
    // A message of exactly kMaxMessageChars is accepted.
    if (char_count(context.message) > kMaxMessageChars)
        return std::unexpected(AppError::bad_request(
            fmt::format("message exceeds maximum length of {} characters", kMaxMessageChars)));
    TRY(resolve_user_vault(pool, context.user_id));

    const Skill* skill = state.find(skill_id);
    if (!skill) return std::unexpected(AppError::not_found(fmt::format("Skill not found: {}", skill_id)));
    if (!skill->is_enabled) return std::unexpected(AppError::bad_request(fmt::format("Skill is disabled: {}", skill_id)));
    // Gathers every missing permission before refusing, so the caller sees them all at once. With
    // only ReadNotes granted, summarizer fails naming read_sessions.
    std::vector<std::string> missing;
    for (auto permission : skill->required_permissions)
        if (std::find(context.granted_permissions.begin(), context.granted_permissions.end(), permission) ==
            context.granted_permissions.end())
            missing.emplace_back(permission_name(permission));
    if (!missing.empty())
        return std::unexpected(AppError::forbidden(
            fmt::format("Skill '{}' requires permissions not granted: {}", skill_id, fmt::join(missing, ", "))));

    // The skill's instructions travel in the system field, apart from the user's text, which stays
    // inside the quoted blocks of the prompt.
    llm::LlmRequest request;
    request.prompt = build_skill_prompt(context.message, context.additional_context);
    request.system = skill->system_prompt;
    request.max_tokens = kSkillMaxTokens;

    auto candidates = state.router.resolve_provider_candidates(UserId(context.user_id), skill_task(skill->task_type), stop);
    if (!candidates) return std::unexpected(services::app_error_from_llm(candidates.error()));

    std::optional<llm::LlmError> last_error;
    bool asked_any = false;
    for (const auto& candidate : *candidates) {
        if (!candidate) continue;
        // In privacy mode a candidate that is not local is skipped before complete is called, so
        // the prompt is not handed to it.
        if (context.privacy_mode && !candidate->is_local()) continue;
        asked_any = true;
        auto answer = candidate->complete(request, stop);
        if (answer) return response_json(*skill, context, *answer);
        // Each failure replaces the one before, so outside privacy mode the caller gets the error
        // of the last candidate asked.
        last_error = std::move(answer).error();
    }
    if (context.privacy_mode)
        return std::unexpected(AppError::bad_request(
            "Privacy mode is enabled. External LLM providers are blocked. Configure a local provider to use skills."));
    // Holds when the list was empty or had only null entries. Past this line last_error is set,
    // which the dereference below relies on.
    if (!asked_any || !last_error) return std::unexpected(AppError::service_unavailable("No provider available"));
    return std::unexpected(services::app_error_from_llm(*last_error));
}

}  // namespace lumeth::skills
