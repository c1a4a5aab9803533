/*
 * Binds the handlers that create, list and delete annotations. Each one resolves the caller's
 * vault and passes it to the service, so a document or annotation id is always used together with
 * a vault. Creating and deleting ask for a writable vault, listing for a readable one.
 */
#include "lumeth/backend/routes/annotations.h"

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/services/annotations.h"
#include "lumeth/backend/services/notes.h"

namespace lumeth {
namespace {

struct ListAnnotationsQuery {
    // Not optional: a list is asked for one document at a time.
    std::string doc_id;
};
LUMETH_RECORD(ListAnnotationsQuery, doc_id)

}  // namespace

void bind_annotation_routes(http::Router& router, const AppState& state) {
    router.bind("create_annotation", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<annotations::CreateAnnotationRequest>(request));
        // Overlong fields are refused before the vault is looked up.
        TRY(annotations::check_annotation_lengths(body));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto annotation = TRY(annotations::create_annotation(*state.db, VaultId(vault_id), body));
        return http::Response::json(encode_json(annotation), 201);
    });

    router.bind("list_annotations", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<ListAnnotationsQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto list = TRY(annotations::list_annotations(*state.db, VaultId(vault_id), DocId(query.doc_id)));
        return http::Response::json(encode_json(list));
    });

    router.bind("delete_annotation", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        // The id comes from the route's path and goes to the service as plain text.
        TRY(annotations::delete_annotation(*state.db, VaultId(vault_id), request.param("annotation_id")));
        return http::success_json_response(true);
    });
}

}  // namespace lumeth
