// The routes of output review: the review run and its summary, the claim review with
// dismissal and confirmation, the voice review, and the list, dismissal and resolution of
// an output's conflicts. Writes resolve the caller's writable vault (viewers are refused);
// the reads stay open to viewers. Handlers share nothing but the AppState.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

// trigger_output_review, get_output_review, get_review_claims, confirm_review_claim,
// dismiss_review_claim, get_voice_review, list_output_conflicts, resolve_output_conflict,
// dismiss_output_conflict.
void bind_output_review_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
