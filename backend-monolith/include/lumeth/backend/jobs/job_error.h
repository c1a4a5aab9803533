// JobError: how a job handler fails. It keeps the handler's own error (an AppError, an
// LlmError, or a plain text for database, file and JSON errors) so the worker pool can
// show it and can tell an LlmError apart for its retry decision. Also the scrubbing that
// every error text passes before it is stored in a job row or sent in a job event.
// Plain values; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "lumeth/base/app_error.h"
#include "lumeth/base/result.h"
#include "lumeth/base/sqlite.h"
#include "lumeth/providers/lib/llm_types.h"

namespace lumeth::jobs {

class JobError {
public:
    JobError(AppError error) : value_(std::move(error)) {}
    JobError(llm::LlmError error) : value_(std::move(error)) {}
    // A message of the handler's own.
    JobError(std::string message) : value_(std::move(message)) {}
    JobError(const char* message) : value_(std::string(message)) {}
    // A failed database statement: the database's own message.
    JobError(const db::DbError& error) : value_(error.message) {}
    // An error with causes: its outermost message.
    JobError(const Error& error) : value_(error.message()) {}

    // The text that becomes the job's error message ("Internal server error: ...").
    std::string display() const;
    // The LlmError behind this failure, when it is one.
    const llm::LlmError* llm_error() const { return std::get_if<llm::LlmError>(&value_); }
    const AppError* app_error() const { return std::get_if<AppError>(&value_); }

private:
    std::variant<std::string, AppError, llm::LlmError> value_;
};

// What a handler ends with: success (no result text) or its error.
using JobResult = Result<void, JobError>;

inline constexpr std::size_t kMaxStoredErrorChars = 2000;

// The error text as it may be stored and served: anything that looks like a credential
// (bearer tokens, "sk-" style keys, values of key=/token=/secret=/password= parameters)
// replaced by "[redacted]", then cut to 2,000 characters.
std::string sanitize_error_text(std::string_view text);

}  // namespace lumeth::jobs
