// The records of graph refactoring: a cleanup plan with its actions (stored whole as the
// JSON text of `graph_refactor_plan.plan_json`), the seven action types, and the result of
// executing or undoing a plan (`RefactorExecutionResult`, stored as `execution_result` and
// sent as the answer of both routes). Also the JSON helpers every stage shares: objects
// with their members in ascending byte order, and leniently read members of model answers
// and action details. Values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/json.h"
#include "lumeth/base/result.h"

namespace lumeth::graph_refactor {

enum class RefactorActionType : std::uint8_t {
    Merge,
    RejectRelation,
    HideEntity,
    DeleteEntity,
    RemoveDuplicateRelation,
    SuggestRelation,
    NormalizeRelationType,
};
// "merge", "reject_relation", "hide_entity", "delete_entity", "remove_duplicate_relation",
// "suggest_relation", "normalize_relation_type".
std::string_view action_type_word(RefactorActionType type);
// One of the seven words exactly, case included.
std::optional<RefactorActionType> parse_action_type_word(std::string_view word);

struct RefactorAction {
    std::string action_id;
    RefactorActionType action_type = RefactorActionType::Merge;
    std::string verdict;
    std::string reason;
    float confidence = 0.0f;
    Json details;
    bool operator==(const RefactorAction&) const = default;
};

inline constexpr std::string_view kRefactorPromptVersion = "graph-refactor/2025-07-01";
inline constexpr std::string_view kVerifiedPromptVersion = "graph-refactor-verify/2025-07-01";
inline constexpr std::string_view kAutoPlanSuffix = "-auto";
inline constexpr std::int64_t kPlanLifetimeSeconds = 3600;

struct RefactorPlan {
    std::string plan_id;
    std::string vault_id;
    std::string job_id;
    std::string status;
    std::vector<RefactorAction> actions;
    std::string summary;
    std::string snapshot_hash;
    std::optional<std::string> model_id;
    std::string prompt_version;
    std::uint64_t action_count = 0;
    std::uint64_t auto_applied_count = 0;
    std::optional<std::string> auto_apply_plan_id;
    std::vector<std::string> auto_applied_action_ids;
    std::string created_at;
    std::string expires_at;
    bool operator==(const RefactorPlan&) const = default;
};

// The action as a JSON object, members in declared order (confidence as the shortest
// 32-bit form, null when not finite).
Json action_json(const RefactorAction& action);
// The plan as a JSON object with all fifteen members in declared order.
Json plan_json(const RefactorPlan& plan);
// Compact JSON text of plan_json.
Result<std::string, std::string> serialize_refactor_plan(const RefactorPlan& plan);
// Reads a stored plan: one JSON object, members in any order, unknown members skipped, a
// member given twice refused, the eleven required members present, the four others
// defaulted (null, 0, null, []); actions need all six members and one of the seven type
// words. The error names the first problem.
Result<RefactorPlan, std::string> deserialize_refactor_plan(std::string_view text);

// --- execution and undo results ---------------------------------------------------------

enum class ActionOutcome : std::uint8_t { Success, Skipped, Failed };
std::string_view outcome_word(ActionOutcome outcome);  // "success", "skipped", "failed"

struct RefactorActionResult {
    std::string action_id;
    ActionOutcome status = ActionOutcome::Success;
    std::string message;
};

struct RefactorExecutionResult {
    std::string plan_id;
    std::uint64_t total = 0;
    std::uint64_t succeeded = 0;
    std::uint64_t skipped = 0;
    std::uint64_t failed = 0;
    std::vector<RefactorActionResult> results;
};
// Counts the entries into total, succeeded, skipped and failed.
RefactorExecutionResult tally_results(std::string plan_id, std::vector<RefactorActionResult> results);
Json execution_result_json(const RefactorExecutionResult& result);

// --- shared JSON helpers ----------------------------------------------------------------

// A copy with the members of every object, at every depth, in ascending byte order.
Json sorted_json(const Json& value);
// Indented JSON (two spaces a level) with sorted members: the form of the model contexts.
std::string pretty_sorted(const Json& value);
// A 32-bit value widened to a JSON double (0.2f gives 0.20000000298023224); null when not finite.
Json widened_float(float value);

// Lenient member reads: a member counts only inside an object; text only when a string
// (else empty), a list only when an array (else empty).
std::string member_text(const Json& object, std::string_view name);
std::vector<Json> member_list(const Json& object, std::string_view name);
// A member that is a JSON number of any form, narrowed to 32 bits; none otherwise.
std::optional<float> member_float(const Json& object, std::string_view name);
// The member itself, or null.
Json member_or_null(const Json& object, std::string_view name);

}  // namespace lumeth::graph_refactor
