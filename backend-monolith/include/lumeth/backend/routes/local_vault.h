// The routes of local vault connections (list, connect, remove, request a scan) and of the
// exports into a connected folder (session, decision, memory). Each handler first refuses
// when local vaults are switched off, then resolves the caller's vault (the writable one
// for everything but the list, so a viewer is refused) and calls the local vault service.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

// list_local_vault_connections, create_local_vault_connection,
// delete_local_vault_connection, request_local_vault_scan, export_session_to_vault,
// export_decision_to_vault, export_memory_to_vault.
void bind_local_vault_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
