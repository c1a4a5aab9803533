// The routes that draft with the model, under /api/v1/outputs: the evidence proposed for
// an output (retrieve_evidence, JSON), and the outline, draft and polish streams
// (generate_outline, generate_draft, polish_draft: server-sent events chunk, then outline,
// done and complete, or one error; a ":" comment after each quiet interval), and the stop of
// an output's running generation (stop_generation, JSON: a stopped stream stores nothing). A
// request that is refused is answered as a JSON error before any event. The streams write (a
// status, a version), so they need a writable vault. Handlers share the AppState, the
// backend's one retrieval service and the registry of the generations that run.
#pragma once

#include <chrono>
#include <memory>

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"
#include "lumeth/backend/services/outputs/generation.h"
#include "lumeth/backend/services/retrieval/records.h"

namespace lumeth {

struct OutputGenerationRouteOptions {
    std::chrono::milliseconds keep_alive = outputs::kGenerationKeepAlive;
};

// Binds retrieve_evidence, generate_outline, generate_draft, polish_draft and stop_generation.
void bind_output_generation_routes(http::Router& router, const AppState& state,
                                   std::shared_ptr<const retrieval::RetrievalService> retrieval_service,
                                   OutputGenerationRouteOptions options = {});

}  // namespace lumeth
