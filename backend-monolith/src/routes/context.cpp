/*
 * Binds the handler that returns a snapshot of the caller's vault as JSON.
 */
#include "lumeth/backend/routes/context.h"

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/services/context/snapshot.h"
#include "lumeth/backend/services/vault_access.h"

namespace lumeth {

void bind_context_routes(http::Router& router, const AppState& state) {
    router.bind("context_snapshot", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<context::ContextSnapshotQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        // The query's limit goes through entity_limit first, so the service receives the settled
        // limit and not the raw query value.
        auto snapshot =
            TRY(context::context_snapshot(*state.db, VaultId(vault_id), context::entity_limit(query.limit)));
        return http::Response::json(encode_json(snapshot));
    });
}

}  // namespace lumeth
