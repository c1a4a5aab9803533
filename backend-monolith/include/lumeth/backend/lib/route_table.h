// The route table of the whole API: method, prefix, sub-path, protection, body-limit class
// and handler name of each of its 206 routes. Constant data.
#pragma once

#include <span>

#include "lumeth/backend/http/router.h"

namespace lumeth {

std::span<const http::RouteSpec> api_routes();

}  // namespace lumeth
