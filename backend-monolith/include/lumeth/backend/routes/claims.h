// The routes of the claims area (8 handlers): listing, creating, reading, updating and
// deleting claims, replacing a claim's evidence and entity links, and the caller's opinion
// profile. Each checks its request, resolves the caller's vault (the writing ones refuse a
// viewer) and calls one service. Handlers share nothing but the AppState.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

// list_claims, create_claim, opinion_profile, get_claim, update_claim, delete_claim,
// replace_claim_evidence, replace_claim_entity_links.
void bind_claims_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
