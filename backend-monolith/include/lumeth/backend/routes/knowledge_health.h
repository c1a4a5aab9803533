// The knowledge-health routes under /api/v1/knowledge-health: the issue list with its
// filters and page, the count of open issues by type, and the dismissal of an issue id
// (the one write, refused to a viewer). Each resolves the caller's vault first. Handlers
// share only the AppState.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

// list_health_issues, knowledge_health_summary, dismiss_health_issue.
void bind_knowledge_health_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
