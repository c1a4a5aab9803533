// The public system routes: health (liveness, version, uptime) and capabilities
// (languages, providers, indexes, product features).
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"
#include "lumeth/base/ids.h"

namespace lumeth {

inline constexpr const char* kBackendVersion = "0.1.0";

void bind_system_routes(http::Router& router, const AppState& state);

Json health_json(const AppState& state);
// `embeddings_available` is whether routing resolves an embedding provider for `caller`
// (the user of a valid bearer token; without one, what shared connections, the
// environment and the registry offer), the answer readiness gives as embeddings_ready.
Json capabilities_json(const AppState& state, const UserId& caller = UserId{});

}  // namespace lumeth
