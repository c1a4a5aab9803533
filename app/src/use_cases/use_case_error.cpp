#include "app/src/use_cases/use_case_error.h"

namespace lumeth::app {

UseCaseError UseCaseError::from_app_error(const http::AppError& error) {
    using K = http::AppError::Kind;
    switch (error.kind()) {
        case K::NotFound:
            return {Kind::NotFound, error.message()};
        case K::Unauthorized:
            return {Kind::Unauthorized, error.message()};
        case K::BadRequest:
            return {Kind::Validation, error.message()};
        case K::Conflict:
            return {Kind::Conflict, error.message()};
        default:
            return {Kind::Internal, error.message()};
    }
}

http::AppError UseCaseError::to_app_error() const {
    switch (kind_) {
        case Kind::NotFound:
            return http::AppError::not_found(message_);
        case Kind::Unauthorized:
            return http::AppError::unauthorized(message_);
        case Kind::Validation:
            return http::AppError::bad_request(message_);
        case Kind::Conflict:
            return http::AppError::conflict(message_);
        case Kind::Internal:
            break;
    }
    return http::AppError::internal(message_);
}

}  // namespace lumeth::app
