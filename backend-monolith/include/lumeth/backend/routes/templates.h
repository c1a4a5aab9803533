// The routes of writing templates (list, create, read, update, delete): each checks its
// request and calls the templates service with the caller's user id; templates belong to
// the user, so no vault is resolved. Handlers share nothing but the AppState.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

// list_templates, create_template, get_template, update_template, delete_template.
void bind_templates_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
