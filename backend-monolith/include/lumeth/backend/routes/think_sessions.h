// The think-session routes (16 handlers): creation (through the run_session use case),
// the list, the session view and its update, deletion, the messages, ending, the concept
// map and the hiding of its items, pinned assumptions and the stored insights. Each checks
// its request, resolves the caller's vault (the writable one for every write: viewers are
// refused) and calls one session service. Handlers share nothing but the AppState.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

void bind_think_session_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
