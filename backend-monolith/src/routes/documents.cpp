/*
 * Binds the handler that moves a document to a project, within the caller's writable vault.
 */
#include "lumeth/backend/routes/documents.h"

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/backend/services/projects.h"

namespace lumeth {
namespace {

struct MoveDocumentProjectRequest {
    // May be empty: the service is then called without a project, and the request is not refused
    // here.
    std::optional<std::string> project_id;
};
LUMETH_RECORD(MoveDocumentProjectRequest, project_id)

}  // namespace

void bind_document_routes(http::Router& router, const AppState& state) {
    router.bind("move_document_to_project", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<MoveDocumentProjectRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        // The document comes from the path, the target project from the body.
        TRY(projects::move_document_to_project(*state.db, VaultId(vault_id), DocId(request.param("doc_id")),
                                               body.project_id));
        return http::success_json_response(true);
    });
}

}  // namespace lumeth
