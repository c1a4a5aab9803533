#include "lumeth/backend/routes/thinking_tools.h"

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/lib/request_helpers.h"
#include "lumeth/backend/services/originality/engine.h"
#include "lumeth/backend/services/perspective_interview/interview.h"
#include "lumeth/backend/services/session_reasoner/reasoner.h"
#include "lumeth/backend/services/thought_expansion/expansion.h"
#include "lumeth/backend/services/vault_access.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth {
void bind_thinking_tools_routes(http::Router& router, const AppState& state,
                                std::shared_ptr<const retrieval::RetrievalService> retrieval) {
    router.bind("expand_thought", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<thought_expansion::ExpandThoughtInput>(request));
        const std::string user_id = request.user_id();
        auto vault_id = TRY(resolve_user_vault(*state.db, user_id));
        const SessionId session_id(request.param("session_id"));
        auto result = TRY(thought_expansion::thought_expansion(state.db, router_of(state), VaultId(vault_id),
                                                               UserId(user_id), session_id, body, request.stop));
        return http::Response::json(thought_expansion::expansion_response_json(result));
    });

    router.bind("synthesize", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<originality::SynthesizeInput>(request));
        const std::string user_id = request.user_id();
        auto vault_id = TRY(resolve_user_vault(*state.db, user_id));
        const SessionId session_id(request.param("session_id"));
        auto result = TRY(originality::originality_engine(body, state.db, VaultId(vault_id), UserId(user_id),
                                                          session_id, router_of(state), request.stop));
        return http::Response::json(originality::originality_response_json(result));
    });

    router.bind("perspective_interview", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<perspective_interview::InterviewRequest>(request));
        const std::string user_id = request.user_id();
        auto vault_id = TRY(resolve_user_vault(*state.db, user_id));
        auto response = TRY(perspective_interview::run_perspective_interview(
            state.db, VaultId(vault_id), UserId(user_id), request.param("session_id"), body, router_of(state),
            request.stop));
        return http::Response::json(encode_json(response));
    });

    router.bind("reason", [state, retrieval](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<session_reasoner::ReasonRequest>(request));
        const std::string user_id = request.user_id();
        auto vault_id = TRY(resolve_user_vault(*state.db, user_id));
        const SessionId session_id(request.param("session_id"));
        auto response = TRY(session_reasoner::reasoning_retrieval(std::move(body), state.db, VaultId(vault_id),
                                                                  UserId(user_id), session_id, *retrieval,
                                                                  router_of(state), request.stop));
        return http::Response::json(session_reasoner::reason_response_json(response));
    });
}

}  // namespace lumeth
