// The provider settings routes under /api/v1/providers: the provider list, readiness,
// configuring, testing and removing providers, the local provider, model lists, routing
// policies and the routing preset. Every route runs behind the bearer check and first
// checks the caller's user row; settings belong to the user, no vault is resolved.
// Handlers run on the worker pool (endpoint checks and probes block there).
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

// Binds list_providers, provider_readiness, get_api_provider_settings, the four local
// provider handlers, configure_provider, test_provider, list_provider_models,
// delete_provider, the two preset handlers and the three routing-policy handlers.
void bind_providers_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
