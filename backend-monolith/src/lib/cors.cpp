/*
 * Parses the configured list of origins and adds CORS headers to responses. Configured and
 * received origins both lose their trailing slashes, so the two sides can be compared as plain
 * strings.
 */
#include "lumeth/backend/lib/cors.h"

#include "lumeth/base/unicode.h"
#include "lumeth/base/url.h"

namespace lumeth {
namespace {

std::string strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// An origin that is not allowed gets no allow header, which makes the browser withhold the
// response. Vary is set in either case, so a cache does not reuse an answer for another origin.
void add_origin_headers(const std::vector<std::string>& origins, const http::Request& request,
                        http::Response& response) {
    if (auto origin = request.headers.get("origin"); origin && origin_allowed(origins, *origin))
        response.headers.set("access-control-allow-origin", std::string(*origin));
    response.headers.set("vary", std::string(kVary));
}

}  // namespace

// One entry that is not a URL rejects the whole list rather than being skipped.
std::optional<std::vector<std::string>> parse_cors_origins(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& entry : split_trimmed(text, ',')) {
        auto url = net::parse_url(entry);
        if (!url) return std::nullopt;
        out.push_back(strip_trailing_slashes(url->href()));
    }
    return out;
}

// Rejects control and non-ASCII bytes, then needs an exact, case-sensitive match.
bool origin_allowed(const std::vector<std::string>& origins, std::string_view origin) {
    for (unsigned char c : origin)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    const std::string value = strip_trailing_slashes(origin);
    for (const auto& o : origins)
        if (o == value) return true;
    return false;
}

void add_cors_preflight_headers(const std::vector<std::string>& origins, const http::Request& request,
                                http::Response& response) {
    add_origin_headers(origins, request, response);
    response.headers.set("access-control-allow-methods", "GET,POST,PUT,DELETE,PATCH,OPTIONS");
    response.headers.set("access-control-allow-headers", "authorization,content-type,accept");
}

void add_cors_response_headers(const std::vector<std::string>& origins, const http::Request& request,
                               http::Response& response) {
    add_origin_headers(origins, request, response);
    // Browsers hide this header from scripts on other origins unless it is listed here.
    response.headers.set("access-control-expose-headers", "x-request-id");
}

}  // namespace lumeth
