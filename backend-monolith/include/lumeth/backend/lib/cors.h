// CORS for browser callers: the allowed origins come from CORS_ORIGIN (comma-separated
// absolute URLs, normalised as URLs and compared without trailing slashes). A request's
// Origin is compared byte for byte after its trailing slashes are removed. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/http/message.h"

namespace lumeth {

// The normalised origins, or none when any non-empty entry is not an absolute URL.
std::optional<std::vector<std::string>> parse_cors_origins(std::string_view text);
bool origin_allowed(const std::vector<std::string>& origins, std::string_view origin);

// The headers the CORS layer adds: to a preflight answer, and to every other answer.
void add_cors_preflight_headers(const std::vector<std::string>& origins, const http::Request& request,
                                http::Response& response);
void add_cors_response_headers(const std::vector<std::string>& origins, const http::Request& request,
                               http::Response& response);

}  // namespace lumeth
