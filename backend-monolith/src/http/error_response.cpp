/*
 * Builds the JSON error answers from an AppError with free functions. Both into_response overloads
 * take status, code and message from api_error_status, and error_body gives them the same "error"
 * object. Failure::to_response and success_json_response send their errors through into_response
 * too.
 */
#include "lumeth/backend/http/error_response.h"

#include "lumeth/backend/http/message.h"

namespace lumeth::http {
namespace {

constexpr std::string_view kInternalMessage = "An internal error occurred";

// {"error":{"code":...,"message":...}}
Json error_body(std::string_view code, std::string_view message) {
    Json detail = Json::object();
    detail["code"] = std::string(code);
    detail["message"] = std::string(message);
    Json body = Json::object();
    body["error"] = std::move(detail);
    return body;
}

}  // namespace

unsigned status_of(const AppError& error) {
    // Indexed by the kind's number, so the order must match AppError::Kind: TooManyRequests is 9
    // and gives 429.
    static constexpr unsigned kStatus[] = {404, 400, 401, 403, 409, 500, 503, 413, 415, 429, 502};
    return kStatus[static_cast<std::size_t>(error.kind())];
}

Response into_response(const AppError& error) {
    auto [status, code, message] = api_error_status(error);
    Response r = error_json_response(code, message);
    r.status = status;
    return r;
}

Response into_response(const AppError& error, Json current) {
    auto [status, code, message] = api_error_status(error);
    Json body = error_body(code, message);
    // The extra value sits beside "error", not inside it: {"error":{...},"current":...}.
    body["current"] = std::move(current);
    return Response::json(body, status);
}

std::tuple<std::uint16_t, std::string, std::string> api_error_status(const AppError& error) {
    // The fixed text keeps an Internal error's details out of the body; the caller has to log them
    // if they are wanted.
    std::string message =
        error.kind() == AppError::Kind::Internal ? std::string(kInternalMessage) : error.display();
    return {static_cast<std::uint16_t>(status_of(error)), std::string(error.code()), std::move(message)};
}

Response error_json_response(std::string_view code, std::string_view message) {
    return Response::json(error_body(code, message), 200);
}

Response success_json_response(const Result<bool, AppError>& result) {
    if (!result) return into_response(result.error());
    Json body = Json::object();
    // A false result is still a 200 answer; an error alone changes the status.
    body["success"] = *result;
    return Response::json(body, 200);
}

Response Failure::to_response() const {
    if (auto* e = app_error()) return into_response(*e);
    const auto& r = *rejection();
    return Response::text(r.status, r.text);
}

}  // namespace lumeth::http
