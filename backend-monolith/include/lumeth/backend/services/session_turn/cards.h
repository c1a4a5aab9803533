// The context cards of a think session. compute_session_cards answers the cards shown
// beside a session: the session's recent user messages and its pins (stored and sent)
// drive a session retrieval; each document card says which entities it shares with the
// session and which relations link them; the session's pending conflicts come first as
// conflict cards; a task on the blocking pool records the recall of principle insights.
// fetch_context_cards loads the cards a turn names as its reference documents (one read
// over documents and their notes, sources and sessions). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "lumeth/backend/services/retrieval/cards.h"
#include "lumeth/backend/services/retrieval/records.h"
#include "lumeth/backend/services/session_turn/prompt_blocks.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/blocking_pool.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::session_turn {

inline constexpr std::size_t kMaxTurnCards = 6;
inline constexpr std::size_t kInsightSnippetChars = 800;
inline constexpr std::size_t kLongInsightSnippetChars = 4000;

inline constexpr std::size_t kDefaultCardLimit = 15;
inline constexpr std::size_t kMaxCardLimit = 100;
inline constexpr std::size_t kMaxCardPins = 50;
inline constexpr std::size_t kMaxCardExclusions = 50;
inline constexpr std::size_t kCardSessionMessages = 10;
inline constexpr std::size_t kMaxSessionEntities = 300;
inline constexpr std::size_t kMaxSharedEntities = 6;
inline constexpr std::size_t kMaxDirectRelations = 4;

struct SessionCardsRequest {
    std::optional<std::uint64_t> limit;
    std::optional<std::vector<std::string>> pinned_doc_ids;
    std::optional<std::vector<std::string>> excluded_doc_ids;
};
LUMETH_RECORD(SessionCardsRequest, limit, pinned_doc_ids, excluded_doc_ids)

// The cards of the session for the caller's vault. A session the vault does not hold is
// no error (language "en", no purpose; only pins sent with the request can bring cards).
// The query (the recent user messages, or "session context" when only pins drive it) is
// cut to the retrieval's query limit at a character boundary. Errors: Internal "Database
// error: {}", "Failed to fetch conflicts: {}", "Corrupted conflict card data for {}: {}",
// and the retrieval's own.
Result<retrieval::CardsResponse, AppError> compute_session_cards(const db::PoolHandle& pool, BlockingPool* blocking,
                                                                 const retrieval::RetrievalService& service,
                                                                 const UserId& user_id, const VaultId& vault_id,
                                                                 const SessionId& session_id,
                                                                 const SessionCardsRequest& request,
                                                                 std::stop_token stop = {});

// The reference documents of a turn: the first six ids, each live document of the vault
// once, in request order (unknown, deleted and foreign ids skipped). The snippet is the
// first 800 characters of a note's body (4000 for an insight note when `long_insight`),
// else of a source's description, else empty. Internal "Failed to fetch context cards: {}".
Result<std::vector<ReferenceDocument>, AppError> fetch_context_cards(db::Pool& pool, const VaultId& vault_id,
                                                                     const std::vector<std::string>& card_ids,
                                                                     bool long_insight);

}  // namespace lumeth::session_turn
