// The route of the context snapshot (GET /api/v1/context/snapshot): it reads the entity
// limit, resolves the caller's vault and answers the snapshot. Handlers share only the
// AppState.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

// context_snapshot.
void bind_context_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
