// The annotation routes: create, list a document's annotations, delete.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

void bind_annotation_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
