// The analytics routes (9 handlers): product events, the caller's preferences, the vault's
// figures (statistics, activity, storage, session quality), the re-index trigger and the
// vault export. Handlers share nothing but the AppState and run on the worker pool.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

// analytics_stats, analytics_activity, analytics_quality, analytics_storage,
// trigger_reindex, record_event, get_preferences, update_preferences, export_vault.
void bind_analytics_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
