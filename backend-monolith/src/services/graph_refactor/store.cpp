/*
 * Reads and writes the rows of refactor plans and of the log of their actions. A plan normally
 * starts as pending, is claimed as executing and ends as completed or failed, or it goes from
 * pending to expired; log rows start as applied or failed and can become reverted. Several updates
 * name the expected status in their WHERE clause, so the database decides whether a step may
 * happen. These updates change the columns and leave plan_json as it was stored, so the status
 * column is the current one.
 */
#include "lumeth/backend/services/graph_refactor/store.h"

#include <chrono>

#include "lumeth/base/ids.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/time.h"

namespace lumeth::graph_refactor {
LUMETH_RECORD(AppliedLogRow, log_id, action_id, action_type, before_state, after_state)

namespace {

// Takes a connection for this one statement and returns the number of changed rows, which
// claim_plan depends on. Acquire and execute errors both carry the caller's context.
template <typename... Args>
Result<std::int64_t, AppError> run(db::Pool& pool, std::string_view context, std::string_view sql,
                                   const Args&... args) {
    auto conn = pool.acquire();
    if (!conn) return internal_error(context, conn.error());
    auto changed = (*conn)->execute(sql, args...);
    if (!changed) return internal_error(context, changed.error());
    return *changed;
}

}  // namespace

// The clock is read once for both values, so a plan's expiry lies exactly kPlanLifetimeSeconds
// after its creation.
PlanTimes new_plan_times() {
    const auto now = std::chrono::system_clock::now();
    return {format_rfc3339(now), format_rfc3339(now + std::chrono::seconds(kPlanLifetimeSeconds))};
}

// The status column comes from the argument, not from plan.status, so callers have to keep the two
// in step. Serialization runs first, and if it fails nothing is written.
Result<void, AppError> insert_plan_row(db::Pool& pool, const RefactorPlan& plan, std::string_view status,
                                       std::string_view context) {
    auto text = serialize_refactor_plan(plan);
    if (!text) return std::unexpected(AppError::internal(std::string(context) + text.error()));
    TRY(run(pool, context,
            "INSERT INTO graph_refactor_plan (plan_id, vault_id, job_id, status, plan_json, snapshot_hash, model_id, "
            "prompt_version, action_count, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            plan.plan_id, plan.vault_id, plan.job_id, status, *text, plan.snapshot_hash, plan.model_id,
            plan.prompt_version, plan.action_count, plan.created_at, plan.expires_at));
    return {};
}

// Records a run whose model call failed. With no plan to serialize, the JSON is an empty object,
// the action count is 0 and no model is named; the plan id doubles as job id, as it does for a
// review plan.
Result<void, AppError> insert_failed_plan_row(db::Pool& pool, const std::string& plan_id, const std::string& vault_id,
                                              const std::string& snapshot_hash, const PlanTimes& times) {
    TRY(run(pool, "store failed plan: ",
            "INSERT INTO graph_refactor_plan (plan_id, vault_id, job_id, status, plan_json, snapshot_hash, "
            "prompt_version, action_count, created_at, expires_at) VALUES (?, ?, ?, 'failed', '{}', ?, ?, 0, ?, ?)",
            plan_id, vault_id, plan_id, snapshot_hash, kRefactorPromptVersion, times.created_at, times.expires_at));
    return {};
}

// Plans with an id ending in -auto sort behind the others whatever their age, so one is returned
// only if the vault has no other plan. Within a group the newest comes first, and rowid settles
// equal creation times. No plan at all is an empty optional, not an error.
Result<std::optional<LatestPlanRow>, AppError> latest_plan_row(db::Pool& pool, const std::string& vault_id) {
    auto conn = pool.acquire();
    if (!conn) return internal_error("fetch latest plan: ", conn.error());
    auto stmt = (*conn)->prepare(
        "SELECT plan_json, status, expires_at FROM graph_refactor_plan WHERE vault_id = ? "
        "ORDER BY CASE WHEN plan_id LIKE '%-auto' THEN 1 ELSE 0 END, created_at DESC, rowid DESC LIMIT 1");
    if (!stmt) return internal_error("fetch latest plan: ", stmt.error());
    stmt->bind_all(vault_id);
    auto row = stmt->step();
    if (!row) return internal_error("fetch latest plan: ", row.error());
    if (!*row) return std::optional<LatestPlanRow>{};
    return std::optional<LatestPlanRow>(LatestPlanRow{stmt->text(0), stmt->text(1), stmt->optional_text(2)});
}

// The vault is part of the lookup, so a plan of another vault looks the same to the caller as one
// that does not exist.
Result<std::optional<PlanRow>, AppError> load_plan_row(db::Pool& pool, const std::string& vault_id,
                                                       const std::string& plan_id) {
    auto conn = pool.acquire();
    if (!conn) return internal_error("load plan: ", conn.error());
    auto stmt = (*conn)->prepare(
        "SELECT status, plan_json, snapshot_hash, expires_at FROM graph_refactor_plan WHERE plan_id = ? AND "
        "vault_id = ?");
    if (!stmt) return internal_error("load plan: ", stmt.error());
    stmt->bind_all(plan_id, vault_id);
    auto row = stmt->step();
    if (!row) return internal_error("load plan: ", row.error());
    if (!*row) return std::optional<PlanRow>{};
    return std::optional<PlanRow>(PlanRow{stmt->text(0), stmt->text(1), stmt->text(2), stmt->optional_text(3)});
}

// Answers with false for an unknown plan and for one in another vault; an error means the query
// itself failed.
Result<bool, AppError> plan_in_vault(db::Pool& pool, const std::string& vault_id, const std::string& plan_id) {
    auto conn = pool.acquire();
    if (!conn) return internal_error("verify plan ownership: ", conn.error());
    auto found = (*conn)->query_text("SELECT vault_id FROM graph_refactor_plan WHERE plan_id = ? AND vault_id = ?",
                                     plan_id, vault_id);
    if (!found) return internal_error("verify plan ownership: ", found.error());
    return found->has_value();
}

// Limited to pending plans, so a plan that was claimed in the meantime keeps its status. Changing
// no row still counts as success.
Result<void, AppError> mark_plan_expired(db::Pool& pool, const std::string& plan_id) {
    TRY(run(pool, "expire plan: ",
            "UPDATE graph_refactor_plan SET status = 'expired' WHERE plan_id = ? AND status = 'pending'", plan_id));
    return {};
}

// Test and change are one statement, so of two callers claiming the same plan only one finds it
// pending and gets true. The other changes 0 rows and gets false, which means it must not execute
// the plan. The vault is not checked here.
Result<bool, AppError> claim_plan(db::Pool& pool, const std::string& plan_id) {
    const auto changed =
        TRY(run(pool, "mark executing: ",
                "UPDATE graph_refactor_plan SET status = 'executing' WHERE plan_id = ? AND status = 'pending'", plan_id));
    return changed > 0;
}

Result<void, AppError> complete_plan(db::Pool& pool, const std::string& plan_id, const std::string& executed_at,
                                     std::uint64_t approved_count, std::uint64_t executed_count,
                                     const std::string& result_json) {
    TRY(run(pool, "update plan completed: ",
            "UPDATE graph_refactor_plan SET status = 'completed', executed_at = ?, approved_count = ?, "
            "executed_count = ?, execution_result = ? WHERE plan_id = ?",
            executed_at, approved_count, executed_count, result_json, plan_id));
    return {};
}

// Applies only while the plan is executing, so a late failure report does not overwrite a plan
// that is already completed. The executed count is kept because some actions may have run before
// the failure.
Result<void, AppError> fail_claimed_plan(db::Pool& pool, const std::string& plan_id, const std::string& executed_at,
                                         std::uint64_t executed_count, const std::string& result_json) {
    TRY(run(pool, "mark plan failed: ",
            "UPDATE graph_refactor_plan SET status = 'failed', executed_at = ?, executed_count = ?, "
            "execution_result = ? WHERE plan_id = ? AND status = 'executing'",
            executed_at, executed_count, result_json, plan_id));
    return {};
}

// The status follows from after_state: an entry with one is logged as applied, an entry without
// one as failed. A caller must therefore leave it unset when the action did not go through, or
// undo would pick the row up.
Result<void, AppError> insert_action_log(db::Pool& pool, const ActionLogEntry& entry) {
    TRY(run(pool, "insert action log: ",
            "INSERT INTO graph_refactor_action_log (log_id, plan_id, action_id, action_type, target_id, before_state, "
            "after_state, status, applied_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            new_uuid_v4(), entry.plan_id, entry.action_id, entry.action_type, entry.target_id, entry.before_state,
            entry.after_state, entry.after_state ? "applied" : "failed", entry.applied_at));
    return {};
}

// Returns the newest action first, so that undo can take back later changes before the earlier
// ones they may build on; rowid orders actions with the same time. Failed and already reverted
// rows are left out.
Result<std::vector<AppliedLogRow>, AppError> applied_log_rows(db::Pool& pool, const std::string& plan_id) {
    auto conn = pool.acquire();
    if (!conn) return internal_error("undo fetch logs: ", conn.error());
    auto rows = db::query_rows<AppliedLogRow>(
        **conn,
        "SELECT log_id, action_id, action_type, before_state, after_state FROM graph_refactor_action_log "
        "WHERE plan_id = ? AND status = 'applied' ORDER BY applied_at DESC, rowid DESC",
        plan_id);
    if (!rows) return internal_error("undo fetch logs: ", rows.error());
    return std::move(*rows);
}

// Moves the row out of the applied status, so applied_log_rows no longer returns it and a repeated
// undo passes over it.
Result<void, AppError> mark_log_reverted(db::Pool& pool, const std::string& log_id, const std::string& reverted_at) {
    TRY(run(pool, "Failed to mark graph refactor action as reverted: ",
            "UPDATE graph_refactor_action_log SET status = 'reverted', reverted_at = ? WHERE log_id = ?", reverted_at,
            log_id));
    return {};
}

}  // namespace lumeth::graph_refactor
