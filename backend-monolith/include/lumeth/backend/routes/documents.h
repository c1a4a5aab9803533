// The document route: moving one document into a project or out of every project.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

void bind_document_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
