// The account routes under /api/v1/auth: sign-up and sign-in (public, answering a bearer
// token), sign-out (public, changes nothing), and, behind the bearer check, the current
// user and the onboarding flag. Handlers run on the worker pool (password hashing
// included) and share nothing but the AppState.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

// Binds sign_up, sign_in, sign_out, get_current_user, complete_onboarding and
// restart_onboarding.
void bind_auth_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
