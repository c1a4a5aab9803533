/*
 * Binds the sign-up, sign-in, sign-out, current-user and onboarding handlers. The account service
 * does the work; signing up and signing in also hand it the JWT secret. The current-user and
 * onboarding handlers take the user id from the request, not from its body.
 */
#include "lumeth/backend/routes/auth.h"

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/services/accounts.h"

namespace lumeth {
namespace {

// The shared answer of the two onboarding handlers, which have no data to return.
http::Response success_object() {
    Json body = Json::object();
    body["success"] = true;
    return http::Response::json(body);
}

}  // namespace

void bind_auth_routes(http::Router& router, const AppState& state) {
    router.bind("sign_up", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<accounts::SignupRequest>(request));
        auto answer = TRY(accounts::sign_up(*state.db, state.jwt_secret, body));
        return http::Response::json(encode_json(answer), 201);
    });
    router.bind("sign_in", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<accounts::SigninRequest>(request));
        auto answer = TRY(accounts::sign_in(*state.db, state.jwt_secret, body));
        return http::Response::json(encode_json(answer));
    });
    // Captures no state and changes nothing on the server: the answer is the same for every
    // request, and a token already issued is not revoked here.
    router.bind("sign_out", [](http::Request&) -> http::HandlerResult {
        Json body = Json::object();
        body["message"] = "Successfully signed out";
        return http::Response::json(body);
    });
    router.bind("get_current_user", [state](http::Request& request) -> http::HandlerResult {
        auto user = TRY(accounts::current_user(*state.db, request.user_id()));
        return http::Response::json(encode_json(user));
    });
    router.bind("complete_onboarding", [state](http::Request& request) -> http::HandlerResult {
        // Completing and restarting set the same flag, to true here and to false below, so
        // repeating either one leaves the same result.
        TRY(accounts::set_onboarding_completed(*state.db, request.user_id(), true));
        return success_object();
    });
    router.bind("restart_onboarding", [state](http::Request& request) -> http::HandlerResult {
        TRY(accounts::set_onboarding_completed(*state.db, request.user_id(), false));
        return success_object();
    });
}

}  // namespace lumeth
