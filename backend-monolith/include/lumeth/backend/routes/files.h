// The file routes, in the group with the 100 MiB body limit: POST /api/v1/files/upload
// (upload_file: one file from a multipart form becomes a source of the caller's vault) and
// GET /api/v1/files/:file_id (download_file: the stored file of an uploaded source).
// Handlers share nothing but the AppState and run on the worker pool.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

void bind_files_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
