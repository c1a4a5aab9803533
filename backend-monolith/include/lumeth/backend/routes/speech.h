// The speech transcription route: one uploaded recording sent with the caller's OpenAI key
// to the transcription service, its transcript answered. Nothing is stored.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

// transcribe.
void bind_speech_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
