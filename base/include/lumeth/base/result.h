// Errors as values: Result<T, E> is std::expected, TRY propagates the error of an
// expression and yields its value. Error is the general error with a chain of causes,
// used wherever a layer has no error type of its own.
// Error values are plain data; they may be copied and moved between threads freely.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace lumeth {

template <typename T, typename E>
using Result = std::expected<T, E>;

// Yields the value of `expr` (an expected), or returns its error from the enclosing function.
#define TRY(expr)                                                          \
    ({                                                                     \
        auto&& lumeth_try_result_ = (expr);                                \
        if (!lumeth_try_result_)                                           \
            return std::unexpected(std::move(lumeth_try_result_).error()); \
        *std::move(lumeth_try_result_);                                    \
    })

// Like TRY, but maps the error through `fn` first (fn: E -> the caller's error type).
#define TRY_MAP(expr, fn)                                                       \
    ({                                                                          \
        auto&& lumeth_try_result_ = (expr);                                     \
        if (!lumeth_try_result_)                                                \
            return std::unexpected((fn)(std::move(lumeth_try_result_).error())); \
        *std::move(lumeth_try_result_);                                         \
    })

// An error message with an optional chain of causes ("context: cause: root").
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // Wraps this error as the cause of a new one carrying `context`.
    Error context(std::string context) const& { return Error(std::move(context), *this); }
    Error context(std::string context) && { return Error(std::move(context), std::move(*this)); }

    // The whole chain joined by ": ".
    std::string chain() const;
    // True when any message of the chain contains `needle`.
    bool chain_contains(std::string_view needle) const;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

using Status = Result<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

}  // namespace lumeth
