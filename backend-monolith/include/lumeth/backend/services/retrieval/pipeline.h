// Hybrid retrieval: which documents of a vault best match a query. Keyword, semantic,
// graph and metadata searches are merged per document, the documents are loaded and
// filtered, scored, ordered and picked, and the caller's pinned documents come first.
// Every call holds one permit of the service's semaphore for its whole run; it takes a
// pooled connection only for the length of one statement and none across the embedding
// request. A call can be stopped (client gone, time budget spent): the statement in
// flight is interrupted, the embedding transfer aborted, the permit released, and no
// result made after the stop is ever returned. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/backend/services/retrieval/records.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"

namespace lumeth::retrieval {

inline constexpr std::size_t kMaxVariants = 4;
inline constexpr std::size_t kSearchedVariants = 3;
inline constexpr std::size_t kMaxAliasWords = 10;
inline constexpr const char* kTimedOutText = "Retrieval timed out";

// The effective limit (at most kMaxResults) and the candidate pool of a requested limit.
std::size_t effective_limit(std::size_t limit);
std::size_t candidate_pool_size(std::size_t effective);
// The per-variant limit of the keyword and semantic steps.
std::size_t variant_limit(std::size_t pool, std::size_t variant_index);

// The query with the other aliases of entities whose verified alias is one of its words;
// the query unchanged when nothing is found or the statement fails.
std::string expand_query_aliases(db::Pool& pool, const std::string& vault_id, const std::string& query,
                                 std::stop_token stop = {});

// Results best first, pinned documents first, at most min(limit, kMaxResults).
// BadRequest "Query text too long (max 2000 bytes)", "Session context too long (max 2000
// bytes)" or the scope's own; ServiceUnavailable "Semantic retrieval is unavailable
// because the embedding provider failed at runtime." in semantic-only mode;
// ServiceUnavailable kCancelledText when stopped; Internal "Database error: ..." for the
// loads; Internal "Retrieval search semaphore closed".
Result<std::vector<RetrievalResult>, AppError> hybrid_retrieve(const RetrievalService& service,
                                                                     const db::PoolHandle& pool,
                                                                     const std::string& vault_id,
                                                                     RetrievalRequest request,
                                                                     std::stop_token stop = {});

// hybrid_retrieve under a time budget (and `outer`): when the budget runs out the call is
// stopped and fails with ServiceUnavailable kTimedOutText.
Result<std::vector<RetrievalResult>, AppError> hybrid_retrieve_within(const RetrievalService& service,
                                                                            const db::PoolHandle& pool,
                                                                            const std::string& vault_id,
                                                                            RetrievalRequest request,
                                                                            std::chrono::milliseconds budget,
                                                                            std::stop_token outer = {});

}  // namespace lumeth::retrieval
