// How errors read on the wire: the fixed status of each AppError kind, its JSON body, and
// the small response writers handlers share. Failure is what a handler may end with: an
// AppError, or a plain-text Rejection for input that could not be extracted (the
// 400/413/415/422 answers given before a handler's own work).
// Pure values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "lumeth/base/app_error.h"
#include "lumeth/base/json.h"
#include "lumeth/base/result.h"

namespace lumeth::http {

struct Response;

// The HTTP status of an error's kind (404, 400, 401, 403, 409, 500, 503, 413, 415, 429, 502).
unsigned status_of(const AppError& error);

// The answer: status, {"error":{"code":...,"message":...}}, application/json. An Internal
// error never shows its message ("An internal error occurred").
Response into_response(const AppError& error);
// The same body with one more member, `current` (the item as stored now, beside the
// refusal of a save built on an older state).
Response into_response(const AppError& error, Json current);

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
