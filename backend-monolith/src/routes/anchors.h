// The anchor route: POST /api/v1/anchors.
#pragma once

#include "backend-monolith/src/http/router.h"
#include "backend-monolith/src/lib/app_state.h"

namespace lumeth {

void bind_anchor_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
