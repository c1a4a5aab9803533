// The annotation routes: create, list a document's annotations, delete.
#pragma once

#include "backend-monolith/src/http/router.h"
#include "backend-monolith/src/lib/app_state.h"

namespace lumeth {

void bind_annotation_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
