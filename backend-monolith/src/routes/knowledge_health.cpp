#include "lumeth/backend/routes/knowledge_health.h"

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/services/context/knowledge_health.h"
#include "lumeth/backend/services/vault_access.h"

namespace lumeth {

void bind_knowledge_health_routes(http::Router& router, const AppState& state) {
    router.bind("list_health_issues", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<knowledge_health::HealthIssueQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto filters = TRY(knowledge_health::parse_health_filters(query));
        auto page = TRY(
            knowledge_health::list_health_issues(*state.db, VaultId(vault_id), filters, query.limit, query.offset));
        return http::Response::json(encode_json(page));
    });

    router.bind("knowledge_health_summary", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto summary = TRY(knowledge_health::knowledge_health_summary(*state.db, VaultId(vault_id)));
        return http::Response::json(encode_json(summary));
    });

    router.bind("dismiss_health_issue", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto dismissed =
            TRY(knowledge_health::dismiss_health_issue(*state.db, VaultId(vault_id), request.param("issue_id")));
        return http::Response::json(encode_json(dismissed));
    });
}

}  // namespace lumeth
