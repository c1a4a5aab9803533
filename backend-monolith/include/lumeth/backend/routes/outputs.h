// The routes of outputs (create, list, read, update, delete, versions, writing
// suggestions): each checks its request, resolves the caller's vault (the writable one for
// writes), checks that the output is the vault's and calls the outputs service. Handlers
// share nothing but the AppState and run on the worker pool.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

// create_output, list_outputs, writing_suggestions, get_output, patch_output,
// delete_output, create_version, list_versions, get_version.
void bind_outputs_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
