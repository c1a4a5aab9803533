// The anchor route: POST /api/v1/anchors.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

void bind_anchor_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
