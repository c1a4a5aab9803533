// The one writer of a list of context cards, shared by every route that answers cards
// (the vault search and a session's cards). Pure; thread-safe.
#pragma once

#include "lumeth/backend/http/message.h"
#include "lumeth/backend/services/retrieval/cards.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/result.h"

namespace lumeth::retrieval {

// 200 with the compact {"cards":[...],"query_id":"..."} body, or the error's answer.
http::Response cards_response(const Result<CardsResponse, AppError>& outcome);

}  // namespace lumeth::retrieval
