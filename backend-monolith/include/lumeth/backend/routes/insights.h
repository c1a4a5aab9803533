// The routes of insights (list, create, read, update, delete, promote, dismiss): each reads
// its request, checks the lengths of title and body, resolves the caller's vault (the
// writable one for the five writes, so a viewer is refused) and calls the insights
// service. Handlers share nothing but the AppState and run on the worker pool.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

// list_insights, create_insight_handler, get_insight_handler, update_insight_handler,
// delete_insight, promote_insight, dismiss_insight.
void bind_insights_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
