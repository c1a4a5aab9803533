#include "lumeth/backend/lib/api_service.h"

#include "lumeth/backend/lib/cors.h"
#include "lumeth/backend/middleware/auth.h"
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
        d.apply_finish = false;
        return d;
    }

    auto id = request.headers.get("x-request-id");
    if (!id || !acceptable_request_id(*id)) request.headers.set("x-request-id", new_uuid_v4());

    auto match = router_.match(request.method, request.path);
    using Kind = http::Router::Match::Kind;
    if (match.kind == Kind::NotFound) {
        d.answer = fallback_not_found();
        return d;
    }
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
    return d;
}

void ApiService::finish(const Request& request, Response& response) {
    if (!response.headers.contains("x-request-id"))
        if (auto id = request.headers.get("x-request-id")) response.headers.set("x-request-id", std::string(*id));
    if (cors_origins_) add_cors_response_headers(*cors_origins_, request, response);
}

}  // namespace lumeth
