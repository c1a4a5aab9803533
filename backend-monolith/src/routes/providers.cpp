#include "lumeth/backend/routes/providers.h"

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/services/provider_models.h"
#include "lumeth/backend/services/provider_routing.h"
#include "lumeth/backend/services/provider_settings.h"

namespace lumeth {
namespace {

namespace ps = provider_settings;

UserId caller(const http::Request& request) { return UserId(request.user_id()); }

http::Response success_answer(const Result<void, AppError>& done) {
    if (!done) return http::success_json_response(std::unexpected(done.error()));
    return http::success_json_response(true);
}

template <typename T>
http::Response json_answer(const T& value) {
    return http::Response::json(encode_json(value));
}

}  // namespace

void bind_providers_routes(http::Router& router, const AppState& state) {
    router.bind("list_providers", [state](http::Request& request) -> http::HandlerResult {
        return json_answer(TRY(ps::list_providers(state, caller(request))));
    });
    router.bind("provider_readiness", [state](http::Request& request) -> http::HandlerResult {
        return json_answer(TRY(ps::provider_readiness(state, caller(request))));
    });

    // API-key providers.
    router.bind("configure_provider", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<ps::ConfigureProviderRequest>(request));
        return success_answer(ps::configure_provider(state, caller(request), request.param("name"), body));
    });
    router.bind("test_provider", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<ps::TestProviderRequest>(request));
        return json_answer(TRY(ps::test_provider(state, caller(request), request.param("name"), body)));
    });
    router.bind("delete_provider", [state](http::Request& request) -> http::HandlerResult {
        return success_answer(ps::delete_provider(state, caller(request), request.param("name")));
    });
    router.bind("get_api_provider_settings", [state](http::Request& request) -> http::HandlerResult {
        return json_answer(TRY(ps::get_api_provider_settings(state, caller(request))));
    });

    // The local provider and model lists.
    router.bind("get_local_provider_settings", [state](http::Request& request) -> http::HandlerResult {
        return json_answer(TRY(ps::get_local_provider_settings(state, caller(request))));
    });
    router.bind("configure_local_provider", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<ps::ConfigureLocalProviderRequest>(request));
        return success_answer(ps::configure_local_provider(state, caller(request), body));
    });
    router.bind("delete_local_provider", [state](http::Request& request) -> http::HandlerResult {
        return success_answer(ps::delete_local_provider(state, caller(request)));
    });
    router.bind("test_local_provider", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<ps::TestLocalProviderRequest>(request));
        return json_answer(TRY(ps::test_local_provider(state, caller(request), body)));
    });
    router.bind("list_provider_models", [state](http::Request& request) -> http::HandlerResult {
        return json_answer(TRY(ps::list_provider_models(state, caller(request), request.param("name"))));
    });

    // Routing policies and the preset.
    router.bind("list_routing_policies", [state](http::Request& request) -> http::HandlerResult {
        return json_answer(TRY(ps::list_routing_policies(state, caller(request))));
    });
    router.bind("set_routing_policy", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<ps::SetRoutingRequest>(request));
        return json_answer(TRY(ps::set_routing_policy(state, caller(request), request.param("task_type"), body)));
    });
    router.bind("delete_routing_policy", [state](http::Request& request) -> http::HandlerResult {
        return success_answer(ps::delete_routing_policy(state, caller(request), request.param("task_type")));
    });
    router.bind("get_routing_preset", [state](http::Request& request) -> http::HandlerResult {
        return json_answer(TRY(ps::get_routing_preset(state, caller(request))));
    });
    router.bind("set_routing_preset", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<ps::SetPresetRequest>(request));
        return json_answer(TRY(ps::set_routing_preset(state, caller(request), body)));
    });
}

}  // namespace lumeth
