// The refactor runs: the review plan of one curator call (the cleanup a user starts, and
// the automatic one while the owner's switch is off), the automatic planner (curator,
// verifier, the safe actions applied at once through a "-auto" companion plan, the rest
// stored for review), and the two job bodies around them. Model calls go through the
// router the caller gives, for the requesting user or the vault's first member; no lock
// or connection is held across a call. Thread-safe.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "lumeth/backend/services/graph_refactor/candidates.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/pool.h"
#include "lumeth/providers/lib/llm_types.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::graph_refactor {

// What a run needs: the pool, the router built for it and the stop token of its job.
struct RefactorRunner {
    db::Pool& pool;
    const llm::LlmRouter& router;
    std::stop_token stop;
};

// A run ends with an AppError, or with the model's error when the curator call failed.
using RunError = std::variant<AppError, llm::LlmError>;
using RunResult = Result<void, RunError>;

// One curator call, no verification: the 'completed' empty plan (no model call) for empty
// candidates, a 'failed' row when the call fails, else the 'pending' review plan and a
// stored quality snapshot.
RunResult create_review_plan(const RefactorRunner& run, const std::string& vault_id, const std::string& user_id,
                             const RefactorCandidates& candidates, const std::string& snapshot_hash);

// Curator, verifier, split, companion plan executed at once, review plan.
RunResult plan_graph_refactor(const RefactorRunner& run, const std::string& vault_id, const std::string& user_id,
                              const RefactorCandidates& candidates, const std::string& snapshot_hash);

// The job bodies.
RunResult run_graph_refactor(const RefactorRunner& run, const std::string& vault_id, const std::string& user_id);
RunResult run_incremental_graph_refactor(const RefactorRunner& run, const std::string& vault_id,
                                         const std::optional<std::string>& doc_id);

}  // namespace lumeth::graph_refactor
