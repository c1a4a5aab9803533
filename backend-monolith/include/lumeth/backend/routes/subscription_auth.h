// The subscription login routes under /api/v1/subscription-auth: the Claude start and
// exchange, the ChatGPT start and poll, the status of both subscriptions and their
// disconnects. Handlers pass the caller and the body to the subscription_auth service.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

// chatgpt_start, chatgpt_poll_handler, chatgpt_disconnect, subscription_status,
// claude_max_start, claude_max_exchange, claude_max_disconnect.
void bind_subscription_auth_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
