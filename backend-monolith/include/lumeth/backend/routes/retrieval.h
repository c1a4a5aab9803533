// The retrieval routes: POST /api/v1/retrieval/search (retrieval_search: context cards of
// a vault search through the search_vault use case) and POST /api/v1/retrieval/answer
// (retrieval_answer: a grounded answer with citations). Both share the one
// RetrievalService of the backend; handlers run on the worker pool and stop their work
// when the client goes away.
#pragma once

#include <memory>

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"
#include "lumeth/backend/services/retrieval/records.h"

namespace lumeth {

// With no service given, one is made from the state (it still shares the process's permits).
void bind_retrieval_routes(http::Router& router, const AppState& state,
                           std::shared_ptr<const retrieval::RetrievalService> service = nullptr);

}  // namespace lumeth
