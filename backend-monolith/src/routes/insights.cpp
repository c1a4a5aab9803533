#include "lumeth/backend/routes/insights.h"

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/lib/request_helpers.h"
#include "lumeth/backend/services/insights/store.h"
#include "lumeth/backend/services/save_base.h"
#include "lumeth/backend/services/vault_access.h"

namespace lumeth {
namespace {

struct DismissInsightRequest {
    std::optional<std::string> reason;  // kept as sent: not trimmed, "" stays ""
};
LUMETH_RECORD(DismissInsightRequest, reason)

http::Response insight_json_response(const insights::Insight& insight, unsigned status = 200) {
    return http::Response::json(encode_json(insight), status);
}

DocId insight_id_of(const http::Request& request) { return DocId(request.param("id")); }

// The length limits of a title and a body, counted in characters and checked before the
// vault is resolved.
Result<void, AppError> check_lengths(const std::optional<std::string>& title, const std::optional<std::string>& body) {
    if (title) TRY(max_length_error("title", *title, insights::kMaxTitleChars));
    if (body) TRY(max_length_error("body", *body, insights::kMaxBodyChars));
    return {};
}

}  // namespace

void bind_insights_routes(http::Router& router, const AppState& state) {
    router.bind("list_insights", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<insights::ListInsightsQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto page = TRY(insights::list_insights(*state.db, VaultId(vault_id), query));
        return http::Response::json(encode_json(page));
    });

    router.bind("create_insight_handler", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<insights::CreateInsightInput>(request));
        TRY(check_lengths(body.title, body.body));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto created = TRY(insights::create_insight(*state.db, VaultId(vault_id), body));
        return insight_json_response(created, 201);
    });

    router.bind("get_insight_handler", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto insight = TRY(insights::get_insight(*state.db, VaultId(vault_id), insight_id_of(request)));
        return insight_json_response(insight);
    });

    router.bind("update_insight_handler", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<insights::UpdateInsightInput>(request));
        TRY(check_lengths(body.title, body.body));
        TRY(save_base::check_field_names(body));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto updated = insights::update_insight(*state.db, VaultId(vault_id), insight_id_of(request), body);
        if (!updated)
            return refused_save(updated.error(), [&]() -> Result<Json, AppError> {
                return encode_json(TRY(insights::get_insight(*state.db, VaultId(vault_id), insight_id_of(request))));
            });
        return insight_json_response(*updated);
    });

    router.bind("delete_insight", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(insights::delete_insight(*state.db, VaultId(vault_id), insight_id_of(request)));
        return http::success_json_response(true);
    });

    router.bind("promote_insight", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto promoted = TRY(insights::promote_insight(*state.db, VaultId(vault_id), insight_id_of(request)));
        return insight_json_response(promoted);
    });

    router.bind("dismiss_insight", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<DismissInsightRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto dismissed = TRY(insights::dismiss_insight(*state.db, VaultId(vault_id), UserId(request.user_id()),
                                                       insight_id_of(request), body.reason));
        return insight_json_response(dismissed);
    });
}

}  // namespace lumeth
