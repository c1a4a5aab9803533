// The session reasoner: answers a question asked inside a think session with a short,
// fixed run of steps (a focused search of the vault, a search of the user's own claims,
// then the tool an LLM planner picks and, when that found little, the other tool) and an
// LLM synthesis with open questions. The two tools are a broad hybrid search and a walk
// over the knowledge graph from entities named in the tool input. A run reads only and
// awaits its statements, retrievals and model calls one after another in the caller's
// thread; the pool, the retrieval service and the router are shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/retrieval/records.h"
#include "lumeth/backend/services/session_reasoner/records.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"

namespace lumeth::llm {
class LlmRouter;
}

namespace lumeth::session_reasoner {

// What one tool step produced.
struct ToolOutcome {
    std::string tool_output_summary;
    std::vector<std::string> uncertainty_signals;
    std::uint64_t evidence_count = 0;
    std::string tool_used;  // "broad_search" or "graph_path"
};

// Runs "graph_path" (exactly that name) or, for any other name, the broad search, and
// appends what it found to the run's lists (nothing on an error). The broad search passes
// retrieval's errors on; the graph tool fails with Internal "Database error: {}".
Result<ToolOutcome, AppError> run_reasoner_tool(const db::PoolHandle& pool, const VaultId& vault_id,
                                                std::string_view tool, std::string_view input,
                                                std::string_view question, const retrieval::RetrievalService& retrieval,
                                                std::vector<EvidenceHit>& evidence, std::vector<GraphPath>& paths,
                                                std::stop_token stop = {});

// The ids of up to 5 entities per name (the first 4 names) whose canonical name contains
// it, first found first, without repeats.
Result<std::vector<std::string>, AppError> resolve_seed_entities(db::Pool& pool, const VaultId& vault_id,
                                                                 const std::vector<std::string>& names);
// The relations around the seeds, `depth` hops (0 counts as 1, more than 3 as 3), at most
// `limit` (0 counts as 20).
Result<std::vector<GraphPath>, AppError> traverse_relation_paths(db::Pool& pool, const VaultId& vault_id,
                                                                 const std::vector<std::string>& seeds,
                                                                 std::uint32_t depth, std::size_t limit);

// The owner's claims whose statement contains `term` literally, newest first (limit 0
// counts as 10).
Result<std::vector<HistoricalClaim>, AppError> search_historical_claims(db::Pool& pool, const VaultId& vault_id,
                                                                        const UserId& user_id, std::string_view term,
                                                                        std::size_t limit, bool include_superseded);

// One reasoner run for a live think session of the vault. BadRequest for the request,
// NotFound "Session not found: {}", the errors of the opinion profile, the retrievals and
// the tools unchanged, Internal "Database error: {}", and the synthesis call's failure
// through app_error_from_llm. The planner never fails a run.
Result<ReasonResponse, AppError> reasoning_retrieval(ReasonRequest request, const db::PoolHandle& pool,
                                                     const VaultId& vault_id, const UserId& user_id,
                                                     const SessionId& session_id,
                                                     const retrieval::RetrievalService& retrieval,
                                                     const llm::LlmRouter& router, std::stop_token stop = {});

}  // namespace lumeth::session_reasoner
