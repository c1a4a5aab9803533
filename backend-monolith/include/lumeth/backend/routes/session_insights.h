// The routes of a think session's insights and artifacts (6 handlers): generate the
// insight triplet, edit a pain signal, file the insights as a note, save the session as a
// decision or as a transcript note, and generate the summary. Every one writes, so each
// resolves the caller's writable vault (viewers are refused) and calls one service of
// session_insights. Handlers share the AppState.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

void bind_session_insight_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
