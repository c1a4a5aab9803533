/*
 * Binds the handler that creates an anchor in the caller's writable vault and answers 201 with the
 * stored anchor.
 */
#include "lumeth/backend/routes/anchors.h"

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/lib/request_helpers.h"
#include "lumeth/backend/services/anchors.h"
#include "lumeth/backend/services/notes.h"

namespace lumeth {

void bind_anchor_routes(http::Router& router, const AppState& state) {
    router.bind("create_anchor_handler", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<anchors::CreateAnchorRequest>(request));
        // The quote is optional, so its length is checked only when present, and before any
        // database work.
        if (body.quote) TRY(max_length_error("quote", *body.quote, anchors::kMaxQuoteChars));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto anchor = TRY(anchors::create_anchor(*state.db, VaultId(vault_id), body));
        return http::Response::json(encode_json(anchor), 201);
    });
}

}  // namespace lumeth
