/*
 * Turns the outcome of a cards request into an HTTP response, either the mapped error or the
 * encoded cards.
 */
#include "lumeth/backend/routes/cards.h"

#include "lumeth/backend/http/error_response.h"

namespace lumeth::retrieval {

http::Response cards_response(const Result<CardsResponse, AppError>& outcome) {
    if (!outcome) return http::into_response(outcome.error());
    return http::Response::json(encode_json(*outcome));
}

}  // namespace lumeth::retrieval
