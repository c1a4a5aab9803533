#include "lumeth/backend/routes/local_vault.h"

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/lib/request_helpers.h"
#include "lumeth/backend/services/local_vault/connections.h"
#include "lumeth/backend/services/local_vault/exports.h"
#include "lumeth/backend/services/vault_access.h"

namespace lumeth {
namespace {

struct CreateConnectionRequest {
    std::string vault_path;
};
LUMETH_RECORD(CreateConnectionRequest, vault_path)

Result<void, AppError> check_enabled(const AppState& state) {
    if (!state.local_vault_enabled)
        return std::unexpected(AppError::forbidden("Local vault connections are disabled"));
    return {};
}

std::string connection_id_of(const http::Request& request) { return std::string(request.param("connection_id")); }

http::Response vault_export_response(const local_vault::VaultExportResponse& exported) {
    return http::Response::json(encode_json(exported));
}

}  // namespace

void bind_local_vault_routes(http::Router& router, const AppState& state) {
    router.bind("list_local_vault_connections", [state](http::Request& request) -> http::HandlerResult {
        TRY(check_enabled(state));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto connections = TRY(local_vault::list_connections(*state.db, VaultId(vault_id)));
        return http::Response::json(encode_json(connections));
    });

    router.bind("create_local_vault_connection", [state](http::Request& request) -> http::HandlerResult {
        TRY(check_enabled(state));
        auto body = TRY(http::json_body<CreateConnectionRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto connection_id = TRY(local_vault::create_connection(*state.db, VaultId(vault_id), body.vault_path));
        return http::Response::json(Json{{"connection_id", connection_id}}, 201);
    });

    router.bind("delete_local_vault_connection", [state](http::Request& request) -> http::HandlerResult {
        TRY(check_enabled(state));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(local_vault::delete_connection(*state.db, VaultId(vault_id), connection_id_of(request)));
        return http::success_json_response(true);
    });

    router.bind("request_local_vault_scan", [state](http::Request& request) -> http::HandlerResult {
        TRY(check_enabled(state));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto job_id = TRY(local_vault::request_scan(*state.db, VaultId(vault_id), connection_id_of(request)));
        return http::Response::json(Json{{"job_id", job_id}}, 202);
    });

    router.bind("export_session_to_vault", [state](http::Request& request) -> http::HandlerResult {
        TRY(check_enabled(state));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto exported = TRY(local_vault::export_session(*state.db, VaultId(vault_id), connection_id_of(request),
                                                        std::string(request.param("session_id"))));
        return vault_export_response(exported);
    });

    router.bind("export_decision_to_vault", [state](http::Request& request) -> http::HandlerResult {
        TRY(check_enabled(state));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto exported = TRY(local_vault::export_decision(*state.db, VaultId(vault_id), connection_id_of(request),
                                                         std::string(request.param("decision_id"))));
        return vault_export_response(exported);
    });

    router.bind("export_memory_to_vault", [state](http::Request& request) -> http::HandlerResult {
        TRY(check_enabled(state));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto exported = TRY(local_vault::export_memory(*state.db, VaultId(vault_id), connection_id_of(request),
                                                       std::string(request.param("memory_id"))));
        return vault_export_response(exported);
    });
}

}  // namespace lumeth
