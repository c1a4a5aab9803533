// The retrieval routes: POST /api/v1/retrieval/search (retrieval_search: context cards of
// a vault search through the search_vault use case) and POST /api/v1/retrieval/answer
// (retrieval_answer: a grounded answer with citations). Both share the one
// RetrievalService of the backend; handlers run on the worker pool and stop their work
// when the client goes away.
#pragma once

#include <memory>

#include "backend-monolith/src/http/router.h"
#include "backend-monolith/src/lib/app_state.h"
#include "backend-monolith/src/services/retrieval/records.h"

namespace lumeth {

// With no service given, one is made from the state (it still shares the process's permits).
void bind_retrieval_routes(http::Router& router, const AppState& state,
                           std::shared_ptr<const retrieval::RetrievalService> service = nullptr);

}  // namespace lumeth
