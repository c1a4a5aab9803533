/*
 * Decides what happens to a request before any handler runs, and completes the response
 * afterwards. dispatch returns either a ready answer, for preflights, unknown paths, failed
 * authentication, wrong methods and undecodable parameters, or the matched handler with its
 * limits. It also leaves a request id in the request headers, which finish copies to the response
 * along with the CORS headers.
 */
#include "lumeth/backend/lib/api_service.h"

#include "lumeth/backend/lib/cors.h"
#include "lumeth/backend/middleware/auth.h"
#include <cstdio>
#include <random>

#include "lumeth/base/ids.h"
#include "lumeth/base/percent.h"

namespace lumeth {

using http::Dispatch;
using http::Request;
using http::Response;

ApiService::ApiService(http::Router router, std::string jwt_secret,
                       std::optional<std::vector<std::string>> cors_origins, std::shared_ptr<BlockingPool> pool)
    : router_(std::move(router)),
      jwt_secret_(std::move(jwt_secret)),
      cors_origins_(std::move(cors_origins)),
      pool_(std::move(pool)) {}

Response fallback_not_found() {
    return http::into_response(AppError::not_found("The requested resource was not found"));
}

// Two 64-bit draws supply the 32 hex digits of a UUID, after which the version and variant bits
// are overwritten.
std::string new_request_id() {
    // A request id only has to differ from the others: a generator per I/O thread, seeded
    // once from the system, spares every request a trip to the kernel's random source.
    thread_local std::uint64_t state = [] {
        std::random_device device;
        const std::uint64_t seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
        return seed ? seed : 0x9E3779B97F4A7C15ull;
    }();
    auto next = [] {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    std::uint64_t hi = next(), lo = next();
    hi = (hi & ~0xF000ull) | 0x4000ull;                                   // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;            // variant 10
    // 32 hex digits and 4 dashes make 36 characters, plus the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
    return std::string(text, 36);
}

// Takes 1 to 128 visible ASCII characters. Spaces and control characters are out, as the value is
// echoed in a response header.
bool acceptable_request_id(std::string_view value) {
    if (value.empty() || value.size() > 128) return false;
    for (unsigned char c : value)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

Dispatch ApiService::dispatch(Request& request) {
    Dispatch d;
    if (cors_origins_ && request.method == http::Method::Options) {
        // A preflight is answered here, before anything else sees the request.
        Response answer = Response::empty(200);
        add_cors_preflight_headers(*cors_origins_, request, answer);
        d.answer = std::move(answer);
        // The CORS headers are already on this answer and no request id has been set yet, so
        // finish is switched off for it.
        d.apply_finish = false;
        return d;
    }

    auto id = request.headers.get("x-request-id");
    // A usable id from the client is kept; otherwise a new one replaces it. This comes before
    // routing so that error answers have an id as well.
    if (!id || !acceptable_request_id(*id)) request.headers.set("x-request-id", new_request_id());

    auto match = router_.match(request.method, request.path);
    using Kind = http::Router::Match::Kind;
    if (match.kind == Kind::NotFound) {
        d.answer = fallback_not_found();
        return d;
    }
    // Checked before the method, so a caller without a valid token gets the authentication error
    // and not the list of allowed methods.
    if (match.protection == http::Protection::Bearer) {
        auto claims = auth::require_auth(request.headers, jwt_secret_);
        if (!claims) {
            d.answer = http::into_response(claims.error());
            return d;
        }
        request.claims = std::move(*claims);
    }
    if (match.kind == Kind::MethodNotAllowed) {
        Response answer = Response::empty(405);
        answer.headers.set("allow", match.allow);
        d.answer = std::move(answer);
        return d;
    }
    // Values are decoded only after the match, so an encoded slash stays inside its parameter.
    // Bytes that are not UTF-8 once decoded, such as %FF, give a 400.
    for (auto& [name, raw] : match.params) {
        auto decoded = net::percent_decode_utf8(raw);
        if (!decoded) {
            d.answer = Response::text(400, "Invalid URL: Invalid UTF-8 in `" + name + "`");
            return d;
        }
        request.params[name] = std::move(*decoded);
    }
    d.handler = match.handler;
    d.body_limit = http::body_limit_bytes(match.limit);
    d.head_only = match.head_as_get;
    d.run_inline = match.execution == http::Execution::Inline;
    return d;
}

// An id that the handler set itself is left as it is.
void ApiService::finish(const Request& request, Response& response) {
    if (!response.headers.contains("x-request-id"))
        if (auto id = request.headers.get("x-request-id")) response.headers.set("x-request-id", std::string(*id));
    if (cors_origins_) add_cors_response_headers(*cors_origins_, request, response);
}

}  // namespace lumeth
