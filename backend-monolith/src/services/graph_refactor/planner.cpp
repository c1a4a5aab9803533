/*
 * Turns an analysis of a vault's graph into stored cleanup plans, with a language model proposing
 * the actions. The full and the incremental run both analyse the candidates and hash them, then
 * hand over to create_review_plan, which stores the parsed actions for the user, or to
 * plan_graph_refactor, which has a second model call check the proposals and may apply some at
 * once. In that case a companion plan is stored and executed first, and the review plan follows
 * with a hash taken after that run. Model and store errors reach the caller as one RunError type.
 */
#include "lumeth/backend/services/graph_refactor/planner.h"

#include <cmath>
#include <fmt/format.h>
#include <map>
#include <unordered_set>

#include "lumeth/backend/services/graph_refactor/curator.h"
#include "lumeth/backend/services/graph_refactor/execution.h"
#include "lumeth/backend/services/graph_refactor/quality.h"
#include "lumeth/backend/services/graph_refactor/store.h"
#include "lumeth/backend/services/preferences.h"
#include "lumeth/backend/services/trust/user_override.h"
#include "lumeth/backend/services/vault_access.h"
#include "lumeth/base/ids.h"
#include "lumeth/providers/lib/prompt_guard.h"

namespace lumeth::graph_refactor {
namespace {

// Lowest mean of curator and verifier confidence at which a judged action stays in the plan.
constexpr float kKeepBlended = 0.85f;
// Lowest confidence for running an action without asking. It is compared with the blended value,
// so one high score is not enough: 1.0 and 0.8 blend to 0.9.
constexpr float kAutoApply = 0.95f;
// This many aliases in common settle a merge even when the normalized names differ.
constexpr std::size_t kSureSharedAliases = 2;
constexpr std::string_view kCleanSummary = "No issues found. Your graph looks clean!";

// Wraps an AppError in the RunError that model failures are also wrapped in, so callers handle a
// single error type.
RunResult app_failure(AppError error) { return std::unexpected(RunError(std::move(error))); }

struct CuratorAnswer {
    Json value;
    std::optional<std::string> model_id;  // the model that answered, not its provider
};

// Curator and verifier calls both go through here, so they share the task type, the fallback and
// run.stop. The request is consumed by the call.
Result<CuratorAnswer, llm::LlmError> call_model(const RefactorRunner& run, const std::string& user_id,
                                                llm::LlmRequest request, const std::string& schema) {
    auto answer = run.router.structured_generation_with_fallback(UserId(user_id), llm::TaskType::Structured,
                                                                 std::move(request), schema, run.stop);
    if (!answer) return std::unexpected(std::move(answer).error());
    return CuratorAnswer{std::move(answer->value), std::move(answer->model)};
}

// Fills the fields that the review plan and its companion have in common; the caller still has to
// set summary, snapshot hash, prompt version, actions and their count. A review plan passes its
// own id as job_id, while the companion passes the review plan's id, which ties the two rows
// together.
RefactorPlan base_plan(const std::string& plan_id, const std::string& vault_id, const std::string& job_id,
                       const PlanTimes& times) {
    RefactorPlan plan;
    plan.plan_id = plan_id;
    plan.vault_id = vault_id;
    plan.job_id = job_id;
    plan.status = "pending";
    plan.created_at = times.created_at;
    plan.expires_at = times.expires_at;
    return plan;
}

struct Verdict {
    std::string verdict;
    float confidence = 0.0f;
};

// The verifier's verdicts by action id; empty when the call fails or the answer has none.
std::map<std::string, Verdict> verify_refactor_actions(const RefactorRunner& run, const std::string& user_id,
                                                       const std::vector<RefactorAction>& actions,
                                                       const RefactorCandidates& candidates) {
    Json proposed = Json::array();
    for (const auto& a : actions) {
        Json details = a.details;
        proposed.push_back(Json{{"action_id", a.action_id},
                                {"action_type", action_type_word(a.action_type)},
                                {"confidence", widened_float(a.confidence)},
                                {"details", details},
                                {"reason", llm::sanitize_prompt_line(a.reason, 300)}});
    }
    Json names = Json::array();
    for (const auto& m : candidates.merge_candidates) {
        Json shared = Json::array();
        for (const auto& s : m.shared_aliases) shared.push_back(llm::sanitize_prompt_line(s, kMaxPromptTextChars));
        names.push_back(Json{{"a", llm::sanitize_prompt_line(m.a_name, kMaxPromptTextChars)},
                             {"b", llm::sanitize_prompt_line(m.b_name, kMaxPromptTextChars)},
                             {"shared_aliases", shared}});
    }
    Json context = Json{{"merge_candidate_names", names},
                        {"totals", Json{{"entities", candidates.total_entities}, {"relations", candidates.total_relations}}}};
    llm::LlmRequest request;
    request.messages = std::vector<llm::ChatMessage>{
        {std::string(verifier_system_prompt()), llm::ChatRole::System},
        {"Original candidate context:\n" + pretty_sorted(context) + "\n\nProposed actions to verify:\n" +
             pretty_sorted(proposed),
         llm::ChatRole::User},
    };
    request.max_tokens = 1000;
    request.temperature = 0.1f;
    std::map<std::string, Verdict> out;
    auto answer = call_model(run, user_id, std::move(request), verifier_schema());
    if (!answer) return out;
    // Malformed elements are skipped one by one, so a partly usable answer still yields its good
    // verdicts. A skipped action simply has no entry in the map, which plan_graph_refactor treats
    // as not judged.
    for (const Json& element : member_list(answer->value, "verdicts")) {
        if (!element.is_object()) continue;
        auto id = element.find("action_id");
        auto verdict = element.find("verdict");
        auto confidence = element.find("confidence");
        if (id == element.end() || !id->is_string() || verdict == element.end() || !verdict->is_string() ||
            confidence == element.end() || !confidence->is_number())
            continue;
        const float value = static_cast<float>(confidence->get<double>());
        // Tested after the narrowing to float, because a finite double such as 1e300 does not fit
        // a float. It also has to come before the clamp, which would let a NaN through. Finite
        // values outside the range are pulled in, so 1.4 is stored as 1.0; if an action id appears
        // twice, the later verdict replaces the earlier one.
        if (!std::isfinite(value)) continue;
        out[id->get<std::string>()] = Verdict{verdict->get<std::string>(), std::clamp(value, 0.0f, 1.0f)};
    }
    return out;
}

// A merge the analysis proposed for two entities whose names share a key, or two aliases.
bool sure_duplicate(const RefactorAction& action, const RefactorCandidates& candidates) {
    const std::string target = member_text(action.details, "target_entity_id");
    const std::string source = member_text(action.details, "source_entity_id");
    // The action's ids come from the model's answer, so they are looked up among the analysed
    // pairs. Target and source may stand in either order, and a pair the analysis did not propose
    // ends in false.
    for (const auto& c : candidates.merge_candidates) {
        const bool ids = (c.a_id == target && c.b_id == source) || (c.a_id == source && c.b_id == target);
        if (!ids) continue;
        // Either test is enough: equal normalized names with no shared alias pass, and so do
        // different names with two shared aliases. Different names with one shared alias do not.
        if (normalize_entity_name(c.a_name) == normalize_entity_name(c.b_name) ||
            c.shared_aliases.size() >= kSureSharedAliases)
            return true;
    }
    return false;
}

}  // namespace

// Asks the curator once and stores its actions as a pending plan without applying or verifying
// them. The plan id, also used as job id, and the times are fixed before the model call, so that a
// failed call is recorded under the same id and times a successful plan would have had.
RunResult create_review_plan(const RefactorRunner& run, const std::string& vault_id, const std::string& user_id,
                             const RefactorCandidates& candidates, const std::string& snapshot_hash) {
    const std::string plan_id = new_uuid_v4();
    const PlanTimes times = new_plan_times();
    RefactorPlan plan = base_plan(plan_id, vault_id, plan_id, times);
    plan.snapshot_hash = snapshot_hash;
    plan.prompt_version = std::string(kRefactorPromptVersion);
    // Nothing to clean up needs no model call, but a completed plan is still stored, so the latest
    // plan shows that the graph was looked at.
    if (candidates.empty()) {
        plan.status = "completed";
        plan.summary = std::string(kCleanSummary);
        if (auto stored = insert_plan_row(run.pool, plan, "completed", "store empty plan: "); !stored)
            return app_failure(std::move(stored).error());
        return {};
    }
    CuratorRequest request = build_refactor_candidates_json(candidates);
    // Only the inner request is moved out; the schema and the handle maps stay in the outer object
    // and are used by this call and by the parsing below.
    auto answer = call_model(run, user_id, std::move(request.request), request.schema);
    // Recording the failure is best effort: the model's error is what the caller gets, whether or
    // not the failed row could be written.
    if (!answer) {
        (void)insert_failed_plan_row(run.pool, plan_id, vault_id, snapshot_hash, times);
        return std::unexpected(RunError(std::move(answer).error()));
    }
    auto parsed = parse_refactor_plan_actions(answer->value, request.handle_to_id, request.id_to_handle, vault_id, run.pool);
    if (!parsed) return app_failure(std::move(parsed).error());
    plan.actions = std::move(parsed->actions);
    plan.summary = std::move(parsed->summary);
    plan.model_id = answer->model_id;
    plan.action_count = plan.actions.size();
    // The quality snapshot is taken after the plan is stored, and its result is dropped, so a
    // scoring failure does not turn a stored plan into a failed run.
    if (auto stored = insert_plan_row(run.pool, plan, "pending", "store plan: "); !stored)
        return app_failure(std::move(stored).error());
    (void)compute_graph_quality(run.pool, vault_id, true);
    return {};
}

// Works in four steps: the curator proposes, the verifier judges, the actions are split into
// automatic and review, and the two groups are stored. The automatic group is stored and executed
// before the review plan is written, because the review plan records what was applied and the hash
// of the graph afterwards. A failed curator call returns its error without storing a row, unlike
// in create_review_plan.
RunResult plan_graph_refactor(const RefactorRunner& run, const std::string& vault_id, const std::string& user_id,
                              const RefactorCandidates& candidates, const std::string& snapshot_hash) {
    CuratorRequest request = build_refactor_candidates_json(candidates);
    auto answer = call_model(run, user_id, std::move(request.request), request.schema);
    if (!answer) return std::unexpected(RunError(std::move(answer).error()));
    auto parsed = parse_refactor_plan_actions(answer->value, request.handle_to_id, request.id_to_handle, vault_id, run.pool);
    if (!parsed) return app_failure(std::move(parsed).error());

    // An action the verifier judged keeps or loses its place by the blend; one it did not
    // judge (failed call, empty or partial answer) stays, but only for the user's review.
    std::vector<RefactorAction> automatic;
    std::vector<RefactorAction> review;
    if (!parsed->actions.empty()) {
        const auto verdicts = verify_refactor_actions(run, user_id, parsed->actions, candidates);
        for (auto& action : parsed->actions) {
            auto it = verdicts.find(action.action_id);
            const bool judged = it != verdicts.end();
            if (judged) {
                if (it->second.verdict == "reject") continue;
                // The plain mean of both confidences, which then replaces the curator's value. For
                // example 0.9 and 0.7 give 0.8 and the action is dropped, 0.9 and 0.9 give 0.9 and
                // it goes to review, 0.96 and 0.98 give 0.97 and it may run automatically.
                const float blended = (action.confidence + it->second.confidence) * 0.5f;
                // Written as a negated comparison so that a NaN from the curator's side is dropped
                // as well; a plain less-than test would keep it.
                if (!(blended >= kKeepBlended)) continue;
                action.confidence = blended;
            }
            // Removing a duplicate relation qualifies by its type alone, a merge only when the
            // analysis itself backs the pair. Other action types go to review however high their
            // confidence is.
            const bool safe_type = action.action_type == RefactorActionType::RemoveDuplicateRelation ||
                                   (action.action_type == RefactorActionType::Merge && sure_duplicate(action, candidates));
            // The judged test matters here: an action without a verdict still carries the
            // curator's own confidence, which may be above the limit.
            if (judged && action.confidence >= kAutoApply && safe_type)
                automatic.push_back(std::move(action));
            else
                review.push_back(std::move(action));
        }
    }

    const std::string plan_id = new_uuid_v4();
    const PlanTimes times = new_plan_times();
    const std::string auto_id = plan_id + std::string(kAutoPlanSuffix);
    std::vector<std::string> applied;
    if (!automatic.empty()) {
        RefactorPlan companion = base_plan(auto_id, vault_id, plan_id, times);
        companion.summary = fmt::format("Auto-applying {} safe actions", automatic.size());
        companion.snapshot_hash = snapshot_hash;
        companion.model_id = answer->model_id;
        companion.prompt_version = std::string(kVerifiedPromptVersion);
        companion.action_count = automatic.size();
        // Copied rather than moved, since the action ids are read from the list below and its
        // emptiness is tested again later.
        companion.actions = automatic;
        // The row has to exist as pending before execution, because the executor is given only the
        // plan id and the action ids, not the plan itself.
        if (auto stored = insert_plan_row(run.pool, companion, "pending", "store auto plan: "); !stored)
            return app_failure(std::move(stored).error());
        std::vector<std::string> ids;
        for (const auto& a : automatic) ids.push_back(a.action_id);
        // Only actions reported as successful count as applied. If the execution as a whole
        // returns an error, the list stays empty and the review plan keeps the curator's summary.
        if (auto result = execute_refactor_plan(run.pool, vault_id, auto_id, ids))
            for (const auto& entry : result->results)
                if (entry.status == ActionOutcome::Success) applied.push_back(entry.action_id);
    }
    // With no action left in either group no row is written. If there were automatic actions but
    // none to review, a review plan with zero actions is still stored to report the result.
    if (automatic.empty() && review.empty()) return {};

    std::string review_hash = snapshot_hash;
    // The automatic run may have changed the graph, so the hash passed in could describe a state
    // that is gone. The review plan gets the hash of a fresh analysis instead.
    if (!automatic.empty()) {
        auto fresh = analyze_refactor_candidates(run.pool, vault_id);
        if (!fresh) return app_failure(std::move(fresh).error());
        review_hash = graph_snapshot_hash(*fresh);
    }
    RefactorPlan plan = base_plan(plan_id, vault_id, plan_id, times);
    plan.summary = applied.empty()
                       ? parsed->summary
                       : fmt::format("{} cleanups applied automatically · {} need your review", applied.size(), review.size());
    plan.snapshot_hash = review_hash;
    plan.model_id = answer->model_id;
    plan.prompt_version = std::string(kVerifiedPromptVersion);
    // Count and summary are read from the review list before the next line moves it away. In the
    // same way the applied list is moved last, after its size and emptiness have been used.
    plan.action_count = review.size();
    plan.actions = std::move(review);
    plan.auto_applied_count = applied.size();
    if (!applied.empty()) plan.auto_apply_plan_id = auto_id;
    plan.auto_applied_action_ids = std::move(applied);
    if (auto stored = insert_plan_row(run.pool, plan, "pending", "store review plan: "); !stored)
        return app_failure(std::move(stored).error());
    return {};
}

// A full run goes to create_review_plan in every case, so it applies nothing by itself, whatever
// the user's automatic setting says.
RunResult run_graph_refactor(const RefactorRunner& run, const std::string& vault_id, const std::string& user_id) {
    auto candidates = analyze_refactor_candidates(run.pool, vault_id);
    if (!candidates) return app_failure(std::move(candidates).error());
    const std::string hash = graph_snapshot_hash(*candidates);
    return create_review_plan(run, vault_id, user_id, *candidates, hash);
}

RunResult run_incremental_graph_refactor(const RefactorRunner& run, const std::string& vault_id,
                                         const std::optional<std::string>& doc_id) {
    // No user is passed in here, so the first member of the vault stands in for the model calls
    // and the preference lookup. A vault without members ends the run quietly.
    auto owner = first_vault_member(run.pool, vault_id);
    if (!owner) return app_failure(AppError::internal("incremental resolve user: " + owner.error().message()));
    if (!*owner) return {};
    const std::string& user_id = **owner;

    RefactorCandidates candidates;
    std::string hash;
    if (doc_id) {
        // The inner scope ends the statement and the connection before the analysis below turns to
        // the same pool.
        std::unordered_set<std::string> doc_entities;
        {
            auto conn = run.pool.acquire();
            if (!conn) return app_failure(AppError::internal("doc entity ids: " + conn.error().message));
            auto stmt = (*conn)->prepare(
                "SELECT DISTINCT entity_id FROM entity_mention em JOIN document d ON d.doc_id = em.doc_id WHERE "
                "em.doc_id = ? AND d.vault_id = ? AND d.deleted_at IS NULL");
            if (!stmt) return app_failure(AppError::internal("doc entity ids: " + stmt.error().message));
            stmt->bind_all(*doc_id, vault_id);
            while (true) {
                auto row = stmt->step();
                if (!row) return app_failure(AppError::internal("doc entity ids: " + row.error().message));
                if (!*row) break;
                doc_entities.insert(stmt->text(0));
            }
        }
        // A document that is deleted, belongs to another vault or mentions no entities gives an
        // empty set, which saves the whole analysis.
        if (doc_entities.empty()) return {};
        auto analysed = analyze_refactor_candidates(run.pool, vault_id);
        if (!analysed) return app_failure(std::move(analysed).error());
        candidates = std::move(*analysed);
        // Hashed before the lists are narrowed, so the hash stands for the whole vault's analysis,
        // as in a full run. Taken after the filter, it would depend on the document.
        hash = graph_snapshot_hash(candidates);
        // One side of the pair in the document is enough, so a new entity can still be matched
        // with an older one from elsewhere.
        std::erase_if(candidates.merge_candidates, [&](const MergeCandidate& c) {
            return !doc_entities.contains(c.a_id) && !doc_entities.contains(c.b_id);
        });
        std::erase_if(candidates.orphan_entities,
                      [&](const OrphanEntity& o) { return !doc_entities.contains(o.entity_id); });
    } else {
        auto analysed = analyze_refactor_candidates(run.pool, vault_id);
        if (!analysed) return app_failure(std::move(analysed).error());
        candidates = std::move(*analysed);
        hash = graph_snapshot_hash(candidates);
    }
    if (candidates.empty()) return {};
    // Recording the pending cleanup is a side note to the run: its result is ignored and planning
    // goes on.
    if (const auto total = candidates.cleanup_total(); total > 0)
        (void)trust::record_graph_cleanup_pending(run.pool, vault_id, total);
    auto automatic = preferences::switch_on(run.pool, UserId(user_id), preferences::Switch::AutoGraphRefactor);
    if (!automatic || *automatic) return plan_graph_refactor(run, vault_id, user_id, candidates, hash);
    return create_review_plan(run, vault_id, user_id, candidates, hash);
}

}  // namespace lumeth::graph_refactor
