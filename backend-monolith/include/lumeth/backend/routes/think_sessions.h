// The think-session routes. The session store's 16 handlers: creation (through the
// run_session use case), the list, the session view and its update, deletion, the
// messages, ending, the concept map and the hiding of its items, pinned assumptions and the
// stored insights. The session turn's 7: the coaching turn as a server-sent event stream,
// the session's context cards, its pins, and the memories of earlier sessions with their
// dismissal. Each checks its request, resolves the caller's vault (the writable one for
// every write: viewers are refused) and calls one service. Handlers share the AppState and,
// for the turn and the cards, the backend's one RetrievalService.
#pragma once

#include <memory>

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"
#include "lumeth/backend/services/retrieval/records.h"

namespace lumeth {

void bind_think_session_routes(http::Router& router, const AppState& state);

// The session turn's routes; with no service given, one is made from the state.
void bind_session_turn_routes(http::Router& router, const AppState& state,
                              std::shared_ptr<const retrieval::RetrievalService> service = nullptr);

}  // namespace lumeth
