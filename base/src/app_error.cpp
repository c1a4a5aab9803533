/*
 * Turns an AppError into text: its kind selects one row of a constant table, and the code, name
 * and message prefix come from that row. The message is added only by display() and debug().
 */
#include "lumeth/base/app_error.h"

#include "lumeth/base/json.h"

namespace lumeth {
namespace {

struct KindInfo {
    std::string_view code;
    std::string_view name;
    std::string_view prefix;
};

const KindInfo& info(AppError::Kind kind) {
    // The number of the kind is the row index, so the rows keep the order of the enumerators; a
    // new kind needs its row at the same position.
    static const KindInfo table[] = {
        {"NOT_FOUND", "NotFound", "Resource not found: "},
        {"BAD_REQUEST", "BadRequest", "Bad request: "},
        {"UNAUTHORIZED", "Unauthorized", "Unauthorized: "},
        {"FORBIDDEN", "Forbidden", "Forbidden: "},
        {"CONFLICT", "Conflict", "Conflict: "},
        {"INTERNAL_ERROR", "Internal", "Internal server error: "},
        {"SERVICE_UNAVAILABLE", "ServiceUnavailable", "Service unavailable: "},
        {"PAYLOAD_TOO_LARGE", "PayloadTooLarge", "Payload too large: "},
        {"UNSUPPORTED_MEDIA_TYPE", "UnsupportedMediaType", "Unsupported media type: "},
        {"TOO_MANY_REQUESTS", "TooManyRequests", "Too many requests: "},
        {"BAD_GATEWAY", "BadGateway", "Bad gateway: "},
    };
    return table[static_cast<std::size_t>(kind)];
}

}  // namespace

std::string_view AppError::code() const { return info(kind_).code; }
std::string_view AppError::kind_name() const { return info(kind_).name; }
std::string AppError::display() const { return std::string(info(kind_).prefix) + message_; }

std::string AppError::debug() const {
    // JSON quoting escapes quotes and line breaks, so the message stays on one line.
    return std::string(kind_name()) + "(" + dump_json(Json(message_)) + ")";
}

}  // namespace lumeth
