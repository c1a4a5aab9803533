// The project routes: create, list, read, update, archive, unarchive, delete and the
// overview. Handlers share nothing but the AppState.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

void bind_project_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
