// The realtime voice route: asks the OpenAI-style realtime service, with the caller's key,
// for a session and hands the frontend only the session's short-lived client secret.
// Nothing is stored.
#pragma once

#include <string_view>

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

inline constexpr std::string_view kRealtimeBaseUrl = "https://api.openai.com";
inline constexpr std::string_view kRealtimeModel = "gpt-realtime-1.5";

// create_realtime_session.
void bind_realtime_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
