// Thought expansion: one question asked inside a think session, looked at from five fixed
// perspectives (clarify, compare, contradict, cause, adjacent). One model call turns the
// question, read against the session and the user's stances, into a sub-question per
// perspective (a fixed template where the model gives none); the five run against the
// vault's full-text chunk index together; the documents behind the best hits lead to the
// most mentioned entities and a short graph walk from them; the result becomes perspective
// cards. The expansion leaves the session's reasoning snapshot behind (one upsert before it
// answers; a failed save is not reported). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/session_snapshot/snapshot.h"
#include "lumeth/backend/services/thought_expansion/cards.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::llm {
class LlmRouter;
}

namespace lumeth::thought_expansion {

inline constexpr std::size_t kMaxQueryChars = 5000;

// The body of POST /think-sessions/:session_id/expand.
struct ExpandThoughtInput {
    std::string query;
    std::optional<bool> include_opinion;
    std::optional<std::uint64_t> max_hops;
};
LUMETH_RECORD(ExpandThoughtInput, query, include_opinion, max_hops)

struct ThoughtExpansionResult {
    std::string session_id;
    std::string query;
    std::vector<session_snapshot::SubQuery> sub_queries;  // five, in perspective order
    std::vector<PerspectiveCard> cards;
    std::optional<session_snapshot::OpinionInfluence> opinion_influence;
    std::string generated_at;
};

// A full-text match expression of the text's words (letters, digits, '-' and '_' kept;
// pieces of at least 2 bytes), each quoted, joined with " OR "; empty when none is left.
std::string fts_or_query(std::string_view text);

// BadRequest "query is required" / "query too long (max 5000 chars)", NotFound "Session
// not found: {}", Internal "Database error: {}" or "Search error: {}", the opinion
// profile's and the assumptions' errors, and a failed model call through
// app_error_from_llm. An unreadable model answer falls back to the templates.
Result<ThoughtExpansionResult, AppError> thought_expansion(const db::PoolHandle& pool, const llm::LlmRouter& router,
                                                          const VaultId& vault_id, const UserId& user_id,
                                                          const SessionId& session_id, const ExpandThoughtInput& input,
                                                          std::stop_token stop = {});

// The answer object, members in their fixed order.
Json expansion_response_json(const ThoughtExpansionResult& result);

}  // namespace lumeth::thought_expansion
