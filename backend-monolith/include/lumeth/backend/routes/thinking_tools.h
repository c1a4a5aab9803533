// The thinking tools' routes, each one POST answered with one JSON object: the thought
// expansion (expand_thought) and the originality engine (synthesize) under
// /api/v1/think-sessions/:session_id, the perspective interview (perspective_interview) and
// the session reasoner (reason) under /api/v1/sessions/:session_id. Each resolves the
// caller's vault, builds an LLM router for the call and runs one service; the reasoner
// shares the backend's one RetrievalService.
#pragma once

#include <memory>

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"
#include "lumeth/backend/services/retrieval/records.h"

namespace lumeth {

void bind_thinking_tools_routes(http::Router& router, const AppState& state,
                                std::shared_ptr<const retrieval::RetrievalService> retrieval);

}  // namespace lumeth
