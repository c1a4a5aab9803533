// AppError: the one error of the HTTP API (eleven kinds, each with its status and code),
// its JSON body, and the small response writers handlers share. Failure is what a
// handler may end with: an AppError, or a plain-text Rejection for input that could not
// be extracted (the 400/413/415/422 answers given before a handler's own work).
// Pure values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "lumeth/base/result.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::http {

struct Response;

class AppError {
public:
    enum class Kind : std::uint8_t {
        NotFound,
        BadRequest,
        Unauthorized,
        Forbidden,
        Conflict,
        Internal,
        ServiceUnavailable,
        PayloadTooLarge,
        UnsupportedMediaType,
        TooManyRequests,
        BadGateway,
    };

    AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    static AppError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
    static AppError bad_request(std::string m) { return {Kind::BadRequest, std::move(m)}; }
    static AppError unauthorized(std::string m) { return {Kind::Unauthorized, std::move(m)}; }
    static AppError forbidden(std::string m) { return {Kind::Forbidden, std::move(m)}; }
    static AppError conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
    static AppError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
    static AppError service_unavailable(std::string m) { return {Kind::ServiceUnavailable, std::move(m)}; }
    static AppError payload_too_large(std::string m) { return {Kind::PayloadTooLarge, std::move(m)}; }
    static AppError unsupported_media_type(std::string m) { return {Kind::UnsupportedMediaType, std::move(m)}; }
    static AppError too_many_requests(std::string m) { return {Kind::TooManyRequests, std::move(m)}; }
    static AppError bad_gateway(std::string m) { return {Kind::BadGateway, std::move(m)}; }
    // The convention for a failed database statement: "Database error: " + its text.
    static AppError database(std::string_view text) { return internal("Database error: " + std::string(text)); }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

    unsigned status() const;
    std::string_view code() const;
    std::string_view kind_name() const;
    // "Resource not found: " + message, etc.
    std::string display() const;
    // Kind name followed by the message as a quoted, escaped literal: Unauthorized("User not found").
    std::string debug() const;
    // The answer: status, {"error":{"code":...,"message":...}}, application/json. An
    // Internal error never shows its message ("An internal error occurred").
    Response into_response() const;

private:
    Kind kind_;
    std::string message_;
};

// A failed database call as a handler's error: "Database error: " + its text, or the
// caller's context followed by the text.
inline std::unexpected<AppError> database_error(const db::DbError& error) {
    return std::unexpected(AppError::database(error.message));
}
inline std::unexpected<AppError> internal_error(std::string_view context, const db::DbError& error) {
    return std::unexpected(AppError::internal(std::string(context) + error.message));
}

// (status, code, message) with the same rules as into_response.
std::tuple<std::uint16_t, std::string, std::string> api_error_status(const AppError& error);
// The error body for a code and a message, status 200 (the caller sets the status).
Response error_json_response(std::string_view code, std::string_view message);
// 200 {"success":true|false}, or the error's answer.
Response success_json_response(const Result<bool, AppError>& result);

// A plain-text answer ("text/plain; charset=utf-8") given before a handler's own work.
struct Rejection {
    unsigned status;
    std::string text;
};

class Failure {
public:
    Failure(AppError e) : value_(std::move(e)) {}
    Failure(Rejection r) : value_(std::move(r)) {}
    Response to_response() const;
    const AppError* app_error() const { return std::get_if<AppError>(&value_); }
    const Rejection* rejection() const { return std::get_if<Rejection>(&value_); }

private:
    std::variant<AppError, Rejection> value_;
};

}  // namespace lumeth::http
