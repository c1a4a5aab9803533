// Plan execution: a pending, unexpired plan made for the current graph is claimed (only
// one of two concurrent requests proceeds), its approved actions are applied one at a
// time in plan order through the graph services, each attempt is logged with its target
// and the before and after states that undo restores from, and the plan is completed with
// its result. A plan left claimed by an error is marked failed with what was applied.
// Also the snapshots of entities and relations the log records. No transaction around a
// run: every statement and service call commits on its own. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "lumeth/backend/services/graph_refactor/plan.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::graph_refactor {

// An entity row as {canonical_name, created_at, ds_kind, entity_id, entity_type,
// graph_anchored_at, is_graph_anchor, is_hidden, revision, vault_id}; null when absent.
// Internal "snapshot_entity: {}".
Result<Json, AppError> snapshot_entity(db::Pool& pool, const std::string& entity_id);
// {aliases, entity, mentions, relations, vault_id}: the entity with every row that hangs on
// it (relations at either end, each with its evidence). Internal "snapshot aliases: {}",
// "snapshot mentions: {}", "snapshot relations: {}".
Result<Json, AppError> snapshot_entity_full(db::Pool& pool, const std::string& entity_id);
// A relation row with its evidence; null when absent. Internal "snapshot_relation: {}".
Result<Json, AppError> snapshot_relation(db::Pool& pool, const std::string& relation_id);

struct ActionTarget {
    std::string target_id;
    Json before_state;
};
// The target and the before state of an action, taken just before it is applied.
Result<ActionTarget, AppError> record_before_state(db::Pool& pool, const std::string& vault_id,
                                                   const RefactorAction& action);
// Applies one action after its stale-target checks; gives the after state.
Result<Json, AppError> apply_refactor_action(db::Pool& pool, const std::string& vault_id,
                                             const RefactorAction& action);

// NotFound "Plan not found: {}", BadRequest "Plan is not in pending state (current: {})",
// BadRequest "Plan has expired", Conflict "Graph has changed since analysis. Please run a
// new analysis.", Conflict "Plan is already being executed by another request", Internal.
Result<RefactorExecutionResult, AppError> execute_refactor_plan(db::Pool& pool, const std::string& vault_id,
                                                                const std::string& plan_id,
                                                                const std::vector<std::string>& approved_action_ids);

}  // namespace lumeth::graph_refactor
