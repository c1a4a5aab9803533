// Retrieval for think sessions: retrieve_session_context asks hybrid retrieval for a wider
// pool, drops repeated documents and orders pinned items first, then up to half the
// target of the user's insight notes, then the rest; recent_session_messages condenses
// what the user last wrote in a session into one short text. Session callers hand long
// context over cut to kMaxSessionContextBytes at a character boundary, so a long message
// never costs them their retrieval. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/backend/services/retrieval/records.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"

namespace lumeth::retrieval {

inline constexpr std::size_t kMinSessionTarget = 6;
inline constexpr std::size_t kMaxSessionPool = 100;
inline constexpr std::size_t kMaxRecentMessages = 50;
inline constexpr std::size_t kRecentMessageChars = 100;
inline constexpr std::size_t kMaxAdmittedPrinciples = 2;

// The longest prefix of at most kMaxSessionContextBytes bytes ending on a character boundary.
std::string cut_session_context(std::string_view text);

// The target size and candidate pool of a requested limit.
std::size_t session_target_size(std::size_t limit);
std::size_t session_pool_size(std::size_t target);

// The ordering of retrieve_session_context over results already retrieved.
std::vector<RetrievalResult> order_session_results(std::vector<RetrievalResult> results, std::size_t target);

// Hybrid retrieval for a session (the request's session context is cut first); with a
// budget the call is stopped when it runs out (see hybrid_retrieve_within).
Result<std::vector<RetrievalResult>, AppError> retrieve_session_context(
    const RetrievalService& service, const db::PoolHandle& pool, const std::string& vault_id, RetrievalRequest request,
    std::optional<std::chrono::milliseconds> budget = std::nullopt, std::stop_token stop = {});

// The user's newest messages of the session (of the last `limit` messages of any role,
// at most kMaxRecentMessages), each cut to kRecentMessageChars characters, newest first,
// joined with one blank. A session not in the vault gives the empty text.
Result<std::string, AppError> recent_session_messages(db::Pool& pool, const std::string& session_id,
                                                            const std::string& vault_id, std::size_t limit);

}  // namespace lumeth::retrieval
