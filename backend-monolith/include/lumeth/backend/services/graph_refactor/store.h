// The rows of graph refactoring: plan rows (`graph_refactor_plan`), the action log
// (`graph_refactor_action_log`) and their state changes. Only this folder writes these
// tables. Every statement runs by itself on a pooled connection (no transaction: each
// commits on its own). Functions take the shared pool; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/services/graph_refactor/plan.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/pool.h"

namespace lumeth::graph_refactor {

// Current time as RFC 3339 UTC (+00:00, fraction only when not zero) and that time plus
// the plan lifetime; the two texts of a new plan.
struct PlanTimes {
    std::string created_at;
    std::string expires_at;
};
PlanTimes new_plan_times();

// Inserts the plan's row in `status` ('pending' or 'completed') with its JSON text.
// Internal "{context}{db error}".
Result<void, AppError> insert_plan_row(db::Pool& pool, const RefactorPlan& plan, std::string_view status,
                                       std::string_view context);
// A failed planning attempt: plan_json "{}", no model, no actions.
Result<void, AppError> insert_failed_plan_row(db::Pool& pool, const std::string& plan_id, const std::string& vault_id,
                                              const std::string& snapshot_hash, const PlanTimes& times);

// The vault's newest plan row, companions ("-auto") last, with its live state.
struct LatestPlanRow {
    std::string plan_json;
    std::string status;
    std::optional<std::string> expires_at;
};
// Internal "fetch latest plan: {}"; none without a row.
Result<std::optional<LatestPlanRow>, AppError> latest_plan_row(db::Pool& pool, const std::string& vault_id);

struct PlanRow {
    std::string status;
    std::string plan_json;
    std::string snapshot_hash;
    std::optional<std::string> expires_at;
};
// The plan of that id in that vault. Internal "load plan: {}".
Result<std::optional<PlanRow>, AppError> load_plan_row(db::Pool& pool, const std::string& vault_id,
                                                       const std::string& plan_id);
// True when the plan exists in that vault. Internal "verify plan ownership: {}".
Result<bool, AppError> plan_in_vault(db::Pool& pool, const std::string& vault_id, const std::string& plan_id);

// 'pending' -> 'expired' (a failure is ignored by the caller).
Result<void, AppError> mark_plan_expired(db::Pool& pool, const std::string& plan_id);
// 'pending' -> 'executing'; false when another request claimed it first. Internal "mark executing: {}".
Result<bool, AppError> claim_plan(db::Pool& pool, const std::string& plan_id);
// 'executing' -> 'completed' with the run's time, counts and result text. Internal
// "update plan completed: {}".
Result<void, AppError> complete_plan(db::Pool& pool, const std::string& plan_id, const std::string& executed_at,
                                     std::uint64_t approved_count, std::uint64_t executed_count,
                                     const std::string& result_json);
// A claimed plan whose execution ended with an error: 'executing' -> 'failed', with the
// entries gathered so far as its result.
Result<void, AppError> fail_claimed_plan(db::Pool& pool, const std::string& plan_id, const std::string& executed_at,
                                         std::uint64_t executed_count, const std::string& result_json);

// --- action log -------------------------------------------------------------------------

struct ActionLogEntry {
    std::string plan_id;
    std::string action_id;
    std::string action_type;
    std::string target_id;
    std::string before_state;
    std::optional<std::string> after_state;  // none for a failed action
    std::string applied_at;
};
// One row, 'applied' when after_state is given, else 'failed'.
Result<void, AppError> insert_action_log(db::Pool& pool, const ActionLogEntry& entry);

struct AppliedLogRow {
    std::string log_id;
    std::string action_id;
    std::string action_type;
    std::string before_state;
    std::optional<std::string> after_state;
};
// The plan's 'applied' rows, the most recently applied first (ties by row order, newest
// first). Internal "undo fetch logs: {}".
Result<std::vector<AppliedLogRow>, AppError> applied_log_rows(db::Pool& pool, const std::string& plan_id);
// 'applied' -> 'reverted'. Internal "Failed to mark graph refactor action as reverted: {}".
Result<void, AppError> mark_log_reverted(db::Pool& pool, const std::string& log_id, const std::string& reverted_at);

}  // namespace lumeth::graph_refactor
