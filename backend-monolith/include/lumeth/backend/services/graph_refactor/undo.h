// Plan undo: reverts the applied actions of a plan that the caller names, the most
// recently applied first, from the before and after states execution logged, and marks
// each reverted log row. The restores go through the graph services (entities/restore.h,
// relations/write.h, the store's hide and status services) under the vault's graph lock;
// a row that cannot come back is named in that action's message and the rest go on. The
// plan row is never changed. No transaction around a call. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "lumeth/backend/services/graph_refactor/plan.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/pool.h"

namespace lumeth::graph_refactor {

// The caller checked that the plan belongs to its vault. Internal "undo fetch logs: {}",
// "Failed to ... during graph refactor rollback: {}", "Failed to mark graph refactor
// action as reverted: {}" end the call; an action's own failure is a "failed" entry.
Result<RefactorExecutionResult, AppError> undo_refactor_plan(db::Pool& pool, const std::string& plan_id,
                                                             const std::vector<std::string>& action_ids);

}  // namespace lumeth::graph_refactor
