// The session improvement routes under /api/v1/think-sessions/:session_id: conflict
// detection, the conflict list and action, the improvement bundle (create, latest) and the
// bundle file-back. Writes resolve the caller's vault as writable (viewers get 403). The
// bundle shares the backend's one RetrievalService.
#pragma once

#include <memory>

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"
#include "lumeth/backend/services/retrieval/records.h"

namespace lumeth {

void bind_session_improvement_routes(http::Router& router, const AppState& state,
                                     std::shared_ptr<const retrieval::RetrievalService> retrieval);

}  // namespace lumeth
