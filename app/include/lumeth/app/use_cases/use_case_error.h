// UseCaseError: the error every use case returns and its ports report, with the way to and
// from the backend's AppError. A use case names its errors by kind and message only; the
// kinds are the ones a handler answers with. A plain value; safe to copy between threads.
#pragma once

#include <string>
#include <utility>

#include "lumeth/base/app_error.h"

namespace lumeth::app {

class UseCaseError {
public:
    enum class Kind { NotFound, Unauthorized, Validation, Internal, Conflict, ServiceUnavailable };
    UseCaseError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

    // NotFound, Unauthorized, Conflict and ServiceUnavailable keep their kind, BadRequest
    // becomes Validation and every other kind Internal; the message text is kept.
    static UseCaseError from_app_error(const AppError& error);
    // The way back for the handler: Validation is BadRequest.
    AppError to_app_error() const;

private:
    Kind kind_;
    std::string message_;
};

}  // namespace lumeth::app
