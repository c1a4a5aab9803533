#include "lumeth/backend/routes/subscription_auth.h"

#include "lumeth/backend/http/error_response.h"
#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/services/subscription_auth.h"

namespace lumeth {
namespace {

namespace sa = subscription_auth;

UserId caller(const http::Request& request) { return UserId(request.user_id()); }

http::Response success_answer(const Result<void, AppError>& done) {
    if (!done) return http::success_json_response(std::unexpected(done.error()));
    return http::success_json_response(true);
}

}  // namespace

void bind_subscription_auth_routes(http::Router& router, const AppState& state) {
    router.bind("subscription_status", [state](http::Request& request) -> http::HandlerResult {
        return http::Response::json(TRY(sa::subscription_status(*state.db, caller(request))));
    });

    router.bind("claude_max_start", [state](http::Request& request) -> http::HandlerResult {
        return http::Response::json(encode_json(TRY(sa::claude_max_start(*state.db, caller(request)))));
    });
    router.bind("claude_max_exchange", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<sa::ClaudeExchangeRequest>(request));
        TRY(sa::claude_max_exchange(*state.db, caller(request), body, request.stop));
        return http::Response::json(Json{{"status", "connected"}});
    });
    router.bind("claude_max_disconnect", [state](http::Request& request) -> http::HandlerResult {
        return success_answer(sa::disconnect(*state.db, caller(request), sa::kClaudeMax));
    });

    router.bind("chatgpt_start", [state](http::Request& request) -> http::HandlerResult {
        return http::Response::json(encode_json(TRY(sa::chatgpt_start(*state.db, caller(request), request.stop))));
    });
    router.bind("chatgpt_poll_handler", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<sa::ChatGptPollRequest>(request));
        return http::Response::json(TRY(sa::chatgpt_poll(*state.db, caller(request), body, request.stop)));
    });
    router.bind("chatgpt_disconnect", [state](http::Request& request) -> http::HandlerResult {
        return success_answer(sa::disconnect(*state.db, caller(request), sa::kChatGptSubscription));
    });
}

}  // namespace lumeth
