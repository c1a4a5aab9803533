// The OpenAPI document of the API (the health route and the error and health schemas) and
// the routes that serve it and its browser page from files compiled into the program.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/base/json.h"

namespace lumeth {

Json build_openapi_document();
// GET /api-docs/openapi.json, GET /swagger-ui (303), GET /swagger-ui/ and its files.
void add_openapi_routes(http::Router& router);

}  // namespace lumeth
