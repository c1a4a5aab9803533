// AppError: the one error value that services, jobs, indexing and use cases hand upwards,
// a kind (eleven of them, each with its fixed code) and a message. What a kind means on
// the wire (its HTTP status and body) is the HTTP layer's business, not this header's.
// Pure values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lumeth/base/result.h"
#include "lumeth/base/sqlite.h"

namespace lumeth {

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

    // The fixed code of the kind ("NOT_FOUND", "INTERNAL_ERROR", ...).
    std::string_view code() const;
    std::string_view kind_name() const;
    // "Resource not found: " + message, etc.
    std::string display() const;
    // Kind name followed by the message as a quoted, escaped literal: Unauthorized("User not found").
    std::string debug() const;

private:
    Kind kind_;
    std::string message_;
};

// A failed database call as a caller's error: "Database error: " + its text, or the
// caller's context followed by the text.
inline std::unexpected<AppError> database_error(const db::DbError& error) {
    return std::unexpected(AppError::database(error.message));
}
inline std::unexpected<AppError> internal_error(std::string_view context, const db::DbError& error) {
    return std::unexpected(AppError::internal(std::string(context) + error.message));
}

}  // namespace lumeth
