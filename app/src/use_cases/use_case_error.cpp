/*
 * Translates errors between AppError and UseCaseError by kind, carrying the message text through
 * both ways. The two directions are not exact inverses: an AppError kind without a counterpart
 * comes back as Internal.
 */
#include "lumeth/app/use_cases/use_case_error.h"

namespace lumeth::app {

UseCaseError UseCaseError::from_app_error(const AppError& error) {
    using K = AppError::Kind;
    switch (error.kind()) {
        case K::NotFound:
            return {Kind::NotFound, error.message()};
        case K::Unauthorized:
            return {Kind::Unauthorized, error.message()};
        case K::BadRequest:
            return {Kind::Validation, error.message()};
        case K::Conflict:
            return {Kind::Conflict, error.message()};
        case K::ServiceUnavailable:
            return {Kind::ServiceUnavailable, error.message()};
        default:
            return {Kind::Internal, error.message()};
    }
}

AppError UseCaseError::to_app_error() const {
    switch (kind_) {
        case Kind::NotFound:
            return AppError::not_found(message_);
        case Kind::Unauthorized:
            return AppError::unauthorized(message_);
        case Kind::Validation:
            return AppError::bad_request(message_);
        case Kind::Conflict:
            return AppError::conflict(message_);
        case Kind::ServiceUnavailable:
            return AppError::service_unavailable(message_);
        // Leaves the switch for the return below, so control still ends in a return for a value
        // outside the enum. With no default label, a compiler can warn when a new kind is not
        // handled.
        case Kind::Internal:
            break;
    }
    return AppError::internal(message_);
}

}  // namespace lumeth::app
