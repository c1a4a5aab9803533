// The routes of notes, projects, document moves, anchors and annotations (19 handlers):
// each checks its request, resolves the caller's vault and calls its service. Handlers
// share nothing but the AppState and run on the worker pool.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

// Binds the note routes here and, through the functions below, the project, document,
// anchor and annotation routes.
void bind_notes_routes(http::Router& router, const AppState& state);

// create_note_handler, list_notes, get_note, delete_note, create_note_version, get_note_version.
void bind_note_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
