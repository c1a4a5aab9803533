// The source routes: GET /api/v1/sources (list_sources), GET /api/v1/sources/:source_id
// (get_source), POST /api/v1/sources/:source_id/metadata (update_source_metadata) and
// DELETE /api/v1/sources/:source_id (delete_source). Each checks its request, resolves
// the caller's vault (writers refuse viewers) and calls the sources service. Handlers
// share nothing but the AppState and run on the worker pool.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

void bind_sources_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
