/*
 * Turns an AppError into its HTTP answer. The error's kind selects a table row with status, code
 * and prefix; api_error_status joins that row with the message, error_json_response builds the
 * body, and into_response puts the status on it. Failure and success_json_response end in the same
 * path when they hold an AppError. The table is constant and shared by the accessors.
 */
#include "backend-monolith/src/http/app_error.h"

#include "backend-monolith/src/http/message.h"
#include "lumeth/base/json.h"

namespace lumeth::http {
namespace {

struct KindInfo {
    unsigned status;
    std::string_view code;
    std::string_view name;
    std::string_view prefix;
};

const KindInfo& info(AppError::Kind kind) {
    static const KindInfo table[] = {
        {404, "NOT_FOUND", "NotFound", "Resource not found: "},
        {400, "BAD_REQUEST", "BadRequest", "Bad request: "},
        {401, "UNAUTHORIZED", "Unauthorized", "Unauthorized: "},
        {403, "FORBIDDEN", "Forbidden", "Forbidden: "},
        {409, "CONFLICT", "Conflict", "Conflict: "},
        {500, "INTERNAL_ERROR", "Internal", "Internal server error: "},
        {503, "SERVICE_UNAVAILABLE", "ServiceUnavailable", "Service unavailable: "},
        {413, "PAYLOAD_TOO_LARGE", "PayloadTooLarge", "Payload too large: "},
        {415, "UNSUPPORTED_MEDIA_TYPE", "UnsupportedMediaType", "Unsupported media type: "},
        {429, "TOO_MANY_REQUESTS", "TooManyRequests", "Too many requests: "},
        {502, "BAD_GATEWAY", "BadGateway", "Bad gateway: "},
    };
    // The kind's number is the index, unchecked, so the rows must keep the order of
    // AppError::Kind: Conflict is 4 and picks the 409 row. A new kind needs its row at the same
    // position.
    return table[static_cast<std::size_t>(kind)];
}

constexpr std::string_view kInternalMessage = "An internal error occurred";

}  // namespace

unsigned AppError::status() const { return info(kind_).status; }
std::string_view AppError::code() const { return info(kind_).code; }
std::string_view AppError::kind_name() const { return info(kind_).name; }
std::string AppError::display() const { return std::string(info(kind_).prefix) + message_; }

std::string AppError::debug() const {
    // The JSON writer supplies both the quotes and the escapes, so a quote inside the message
    // cannot end the literal early.
    return std::string(kind_name()) + "(" + dump_json(Json(message_)) + ")";
}

Response AppError::into_response() const {
    auto [status, code, message] = api_error_status(*this);
    Response r = error_json_response(code, message);
    // The body helper answers with 200, so the real status must be set afterwards.
    r.status = status;
    return r;
}

std::tuple<std::uint16_t, std::string, std::string> api_error_status(const AppError& error) {
    // An Internal error's own text is replaced here; other kinds show prefix plus message, so
    // NotFound with "user 7" gives "Resource not found: user 7".
    std::string message =
        error.kind() == AppError::Kind::Internal ? std::string(kInternalMessage) : error.display();
    return {static_cast<std::uint16_t>(error.status()), std::string(error.code()), std::move(message)};
}

Response error_json_response(std::string_view code, std::string_view message) {
    Json detail = Json::object();
    detail["code"] = std::string(code);
    detail["message"] = std::string(message);
    Json body = Json::object();
    body["error"] = std::move(detail);
    return Response::json(body, 200);
}

Response success_json_response(const Result<bool, AppError>& result) {
    if (!result) return result.error().into_response();
    Json body = Json::object();
    body["success"] = *result;
    return Response::json(body, 200);
}

Response Failure::to_response() const {
    if (auto* e = app_error()) return e->into_response();
    // With no AppError the variant holds a Rejection, so this pointer is not null.
    const auto& r = *rejection();
    return Response::text(r.status, r.text);
}

}  // namespace lumeth::http
