// The routes of the built-in skills: listing, detail, detection and execution. The
// catalogue and the one LLM router of every execution are built here once and shared by
// the four handlers; nothing is stored.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

// list_skills, get_skill, detect_skill, execute_skill_handler.
void bind_skills_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
