// The public system routes: health (liveness, version, uptime) and capabilities
// (languages, providers, indexes, product features).
#pragma once

#include "backend-monolith/src/http/router.h"
#include "backend-monolith/src/lib/app_state.h"

namespace lumeth {

inline constexpr const char* kBackendVersion = "0.1.0";

void bind_system_routes(http::Router& router, const AppState& state);

Json health_json(const AppState& state);
Json capabilities_json(const AppState& state);

}  // namespace lumeth
