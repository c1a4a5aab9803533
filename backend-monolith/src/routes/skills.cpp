#include "lumeth/backend/routes/skills.h"

#include <fmt/format.h>

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/skills/executor.h"

namespace lumeth {
namespace {

struct SkillList {
    std::vector<skills::SkillInfo> items;
};
LUMETH_RECORD(SkillList, items)

}  // namespace

void bind_skills_routes(http::Router& router, const AppState& state) {
    llm::LlmRouter llm_router(state.providers, state.db, state.jwt_secret);
    llm_router.local_providers_enabled = state.local_providers_enabled;
    auto shared = std::make_shared<const skills::SkillsState>(
        skills::SkillsState{skills::builtin_skill_catalog(), std::move(llm_router)});

    router.bind("list_skills", [shared](http::Request&) -> http::HandlerResult {
        SkillList list;
        for (const auto& skill : shared->catalog) list.items.push_back(skills::skill_info(skill));
        return http::Response::json(encode_json(list));
    });

    router.bind("get_skill", [shared](http::Request& request) -> http::HandlerResult {
        const std::string& skill_id = request.param("skill_id");
        const auto* skill = shared->find(skill_id);
        if (!skill) return std::unexpected(AppError::not_found(fmt::format("Skill not found: {}", skill_id)));
        return http::Response::json(encode_json(skills::skill_info(*skill)));
    });

    router.bind("detect_skill", [shared](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<skills::ExecuteSkillRequest>(request));
        const auto* skill = shared->detect(body.message);
        return http::Response::json(skill ? encode_json(skills::skill_info(*skill)) : Json(nullptr));
    });

    router.bind("execute_skill_handler", [state, shared](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<skills::ExecuteSkillRequest>(request));
        skills::SkillExecutionContext context{.user_id = request.user_id(),
                                              .message = std::move(body.message),
                                              .additional_context = std::move(body.additional_context),
                                              .session_id = std::move(body.session_id),
                                              .granted_permissions = skills::route_permissions(),
                                              .privacy_mode = false};
        auto answer = TRY(skills::execute_skill(*shared, *state.db, context, request.param("skill_id"), request.stop));
        return http::Response::json(answer);
    });
}

}  // namespace lumeth
