/*
 * Converts refactor plans and execution results to and from JSON and supplies the tolerant JSON
 * accessors used when actions are run. Reading a plan is strict: deserialize_refactor_plan goes
 * through ObjectReader, which rejects missing, repeated or wrongly typed fields with a message
 * naming the field. The member accessors take the opposite line and turn an unusable member into
 * an empty value, because an action's details are stored without a fixed shape. Field names
 * written by plan_json and action_json must match those the reader looks up, or stored plans stop
 * loading.
 */
#include "lumeth/backend/services/graph_refactor/plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>

namespace lumeth::graph_refactor {
namespace {

// Indexed by the numeric value of RefactorActionType in both directions, so the order must match
// the enumerators. "hide_entity" at index 2, for example, stands for the enumerator with value 2.
// These words are also what stored plans contain, so changing one makes older plans unreadable.
constexpr std::array<std::string_view, 7> kActionWords = {
    "merge",          "reject_relation", "hide_entity", "delete_entity", "remove_duplicate_relation",
    "suggest_relation", "normalize_relation_type",
};

// The reader of one stored object: members looked up by name, each checked for a repeat
// through the duplicate pointers of the parsed document.
struct ObjectReader {
    // Both references point into the parsed document, so a reader must not outlive it.
    const Json& object;
    const JsonPointerSet& duplicates;
    std::string pointer;  // of the object itself ("" for the root)

    // Returns a pointer into the object, or nullptr for an absent optional member. An explicit
    // null is a present member and gives a valid pointer. The repeat check comes first, since a
    // parsed object no longer shows that a name occurred twice. It looks for a path such as
    // "/actions/2/verdict"; names are appended without escaping, so they must not contain "/" or
    // "~".
    Result<const Json*, std::string> find(std::string_view name, bool required) const {
        if (duplicates.contains(pointer + "/" + std::string(name)))
            return std::unexpected(fmt::format("duplicate field `{}`", name));
        auto it = object.find(std::string(name));
        if (it == object.end()) {
            if (required) return std::unexpected(fmt::format("missing field `{}`", name));
            return nullptr;
        }
        return &*it;
    }
    Result<std::string, std::string> text(std::string_view name) const {
        auto v = find(name, true);
        if (!v) return std::unexpected(v.error());
        if (!(*v)->is_string()) return std::unexpected(fmt::format("field `{}`: {}", name, json_detail::invalid_type(**v, "a string")));
        return (*v)->get<std::string>();
    }
    // An absent member and an explicit null both read as no value, which matches plan_json writing
    // null for an unset optional.
    Result<std::optional<std::string>, std::string> optional_text(std::string_view name) const {
        auto v = find(name, false);
        if (!v) return std::unexpected(v.error());
        if (!*v || (*v)->is_null()) return std::optional<std::string>{};
        if (!(*v)->is_string()) return std::unexpected(fmt::format("field `{}`: {}", name, json_detail::invalid_type(**v, "a string")));
        return std::optional<std::string>((*v)->get<std::string>());
    }
    // An absent optional count reads as 0, but an explicit null is an error. The parser stores
    // non-negative integers as unsigned, so 3 is accepted while -1 and 3.0 are refused.
    Result<std::uint64_t, std::string> count(std::string_view name, bool required) const {
        auto v = find(name, required);
        if (!v) return std::unexpected(v.error());
        if (!*v) return std::uint64_t{0};
        if (!(*v)->is_number_unsigned())
            return std::unexpected(fmt::format("field `{}`: {}", name, json_detail::invalid_type(**v, "a non-negative integer")));
        return (*v)->get<std::uint64_t>();
    }
};

// Reads one entry of the actions array; `pointer` is its path in the document, which the repeat
// check needs. The first bad field ends the read, and with it the whole plan.
Result<RefactorAction, std::string> read_action(const Json& value, const JsonPointerSet& duplicates,
                                                const std::string& pointer) {
    if (!value.is_object()) return std::unexpected("action: " + json_detail::invalid_type(value, "an object"));
    ObjectReader r{value, duplicates, pointer};
    RefactorAction action;
    action.action_id = TRY(r.text("action_id"));
    const std::string word = TRY(r.text("action_type"));
    auto type = parse_action_type_word(word);
    if (!type) return std::unexpected(fmt::format("unknown variant `{}`", word));
    action.action_type = *type;
    action.verdict = TRY(r.text("verdict"));
    action.reason = TRY(r.text("reason"));
    const Json* confidence = TRY(r.find("confidence", true));
    if (!confidence->is_number())
        return std::unexpected("field `confidence`: " + json_detail::invalid_type(*confidence, "a number"));
    action.confidence = static_cast<float>(confidence->get<double>());
    // Details must be present but may hold JSON of any kind; the member accessors below cope with
    // a wrong shape when the action is run. The value is copied out of the parsed document.
    action.details = *TRY(r.find("details", true));
    return action;
}

// Sorts object keys by byte value at each depth and leaves array order alone, because the order of
// items carries meaning. An object with b before a, where a holds a list of objects, comes out
// with a first and the keys of those inner objects sorted as well.
Json sorted_copy(const Json& value) {
    if (value.is_object()) {
        std::vector<std::string> keys;
        for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
        std::ranges::sort(keys);
        Json out = Json::object();
        for (const auto& key : keys) out[key] = sorted_copy(value.at(key));
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(sorted_copy(item));
        return out;
    }
    return value;
}

}  // namespace

std::string_view action_type_word(RefactorActionType type) { return kActionWords[static_cast<std::size_t>(type)]; }

// The match is exact and case-sensitive. An unknown word gives no value, which read_action reports
// as an unknown variant.
std::optional<RefactorActionType> parse_action_type_word(std::string_view word) {
    for (std::size_t i = 0; i < kActionWords.size(); ++i)
        if (kActionWords[i] == word) return static_cast<RefactorActionType>(i);
    return std::nullopt;
}

Json action_json(const RefactorAction& action) {
    Json out = Json::object();
    out["action_id"] = action.action_id;
    out["action_type"] = action_type_word(action.action_type);
    out["verdict"] = action.verdict;
    out["reason"] = action.reason;
    // JSON has no form for NaN or infinity, so a confidence that is not finite is written as null.
    out["confidence"] = std::isfinite(action.confidence) ? json_float32(action.confidence) : Json(nullptr);
    out["details"] = action.details;
    return out;
}

Json plan_json(const RefactorPlan& plan) {
    Json actions = Json::array();
    for (const auto& action : plan.actions) actions.push_back(action_json(action));
    Json ids = Json::array();
    for (const auto& id : plan.auto_applied_action_ids) ids.push_back(id);
    Json out = Json::object();
    out["plan_id"] = plan.plan_id;
    out["vault_id"] = plan.vault_id;
    out["job_id"] = plan.job_id;
    out["status"] = plan.status;
    out["actions"] = std::move(actions);
    out["summary"] = plan.summary;
    out["snapshot_hash"] = plan.snapshot_hash;
    out["model_id"] = plan.model_id ? Json(*plan.model_id) : Json(nullptr);
    out["prompt_version"] = plan.prompt_version;
    out["action_count"] = plan.action_count;
    out["auto_applied_count"] = plan.auto_applied_count;
    out["auto_apply_plan_id"] = plan.auto_apply_plan_id ? Json(*plan.auto_apply_plan_id) : Json(nullptr);
    out["auto_applied_action_ids"] = std::move(ids);
    out["created_at"] = plan.created_at;
    out["expires_at"] = plan.expires_at;
    return out;
}

Result<std::string, std::string> serialize_refactor_plan(const RefactorPlan& plan) {
    return dump_json(plan_json(plan));
}

// Rebuilds a plan from its stored text. Fields are read in a fixed order and the first problem is
// the one reported. The auto-apply fields may be missing and then read as 0, no id and an empty
// list; the remaining fields must be present, though model_id may also be null or absent.
Result<RefactorPlan, std::string> deserialize_refactor_plan(std::string_view text) {
    auto parsed = parse_json_document(text);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& root = parsed->value;
    if (!root.is_object()) return std::unexpected(json_detail::invalid_type(root, "an object"));
    ObjectReader r{root, parsed->duplicates, ""};
    RefactorPlan plan;
    plan.plan_id = TRY(r.text("plan_id"));
    plan.vault_id = TRY(r.text("vault_id"));
    plan.job_id = TRY(r.text("job_id"));
    plan.status = TRY(r.text("status"));
    const Json* actions = TRY(r.find("actions", true));
    if (!actions->is_array()) return std::unexpected("field `actions`: " + json_detail::invalid_type(*actions, "an array"));
    for (std::size_t i = 0; i < actions->size(); ++i)
        plan.actions.push_back(TRY(read_action((*actions)[i], parsed->duplicates, fmt::format("/actions/{}", i))));
    plan.summary = TRY(r.text("summary"));
    plan.snapshot_hash = TRY(r.text("snapshot_hash"));
    plan.model_id = TRY(r.optional_text("model_id"));
    plan.prompt_version = TRY(r.text("prompt_version"));
    plan.action_count = TRY(r.count("action_count", true));
    plan.auto_applied_count = TRY(r.count("auto_applied_count", false));
    plan.auto_apply_plan_id = TRY(r.optional_text("auto_apply_plan_id"));
    // A null pointer means the list is absent, which is allowed. If it is present it must be an
    // array of strings; one other item rejects the plan.
    const Json* ids = TRY(r.find("auto_applied_action_ids", false));
    if (ids) {
        if (!ids->is_array())
            return std::unexpected("field `auto_applied_action_ids`: " + json_detail::invalid_type(*ids, "an array"));
        for (const auto& id : *ids) {
            if (!id.is_string())
                return std::unexpected("field `auto_applied_action_ids`: " + json_detail::invalid_type(id, "a string"));
            plan.auto_applied_action_ids.push_back(id.get<std::string>());
        }
    }
    plan.created_at = TRY(r.text("created_at"));
    plan.expires_at = TRY(r.text("expires_at"));
    return plan;
}

std::string_view outcome_word(ActionOutcome outcome) {
    switch (outcome) {
        case ActionOutcome::Success: return "success";
        case ActionOutcome::Skipped: return "skipped";
        case ActionOutcome::Failed: return "failed";
    }
    // Reached only by a value outside the enumerators, which is reported as failed and not as a
    // success.
    return "failed";
}

// Takes the results by value, so a caller may move its list in or pass a copy and keep adding to
// the original. Each result has a single status, so for the three outcomes succeeded, skipped and
// failed add up to total: two applied and one skipped give 2, 1, 0 and a total of 3.
RefactorExecutionResult tally_results(std::string plan_id, std::vector<RefactorActionResult> results) {
    RefactorExecutionResult out;
    out.plan_id = std::move(plan_id);
    out.total = results.size();
    for (const auto& r : results) {
        if (r.status == ActionOutcome::Success) ++out.succeeded;
        if (r.status == ActionOutcome::Skipped) ++out.skipped;
        if (r.status == ActionOutcome::Failed) ++out.failed;
    }
    out.results = std::move(results);
    return out;
}

Json execution_result_json(const RefactorExecutionResult& result) {
    Json entries = Json::array();
    for (const auto& r : result.results) {
        Json entry = Json::object();
        entry["action_id"] = r.action_id;
        entry["status"] = outcome_word(r.status);
        entry["message"] = r.message;
        entries.push_back(std::move(entry));
    }
    Json out = Json::object();
    out["plan_id"] = result.plan_id;
    out["total"] = result.total;
    out["succeeded"] = result.succeeded;
    out["skipped"] = result.skipped;
    out["failed"] = result.failed;
    out["results"] = std::move(entries);
    return out;
}

Json sorted_json(const Json& value) { return sorted_copy(value); }

std::string pretty_sorted(const Json& value) {
    // Indents by two spaces. Invalid UTF-8 is replaced with the Unicode replacement character; the
    // default handler would throw instead.
    return sorted_copy(value).dump(2, ' ', false, Json::error_handler_t::replace);
}

// Gives the exact double value of the float, so 0.9f is written with its single-precision error,
// about 0.89999998. NaN and infinity become null.
Json widened_float(float value) {
    if (!std::isfinite(value)) return nullptr;
    return static_cast<double>(value);
}

// Returns an empty string when `object` is not an object or the member is missing or not a string.
// Callers cannot tell these cases from a member that is really empty.
std::string member_text(const Json& object, std::string_view name) {
    if (!object.is_object()) return {};
    auto it = object.find(std::string(name));
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Returns copies of the items, so the list stays valid on its own. Item types are not checked;
// callers test each item. A missing or non-array member looks the same as an empty array.
std::vector<Json> member_list(const Json& object, std::string_view name) {
    if (!object.is_object()) return {};
    auto it = object.find(std::string(name));
    if (it == object.end() || !it->is_array()) return {};
    return std::vector<Json>(it->begin(), it->end());
}

// Accepts any JSON number, so an integer 1 gives 1.0, but the string "0.9" gives no value. The
// range is not checked.
std::optional<float> member_float(const Json& object, std::string_view name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(std::string(name));
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return static_cast<float>(it->get<double>());
}

// Keeps the member's own type, unlike the accessors above, so a wrongly typed value is recorded as
// it was given.
Json member_or_null(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(name));
    return it == object.end() ? Json(nullptr) : *it;
}

}  // namespace lumeth::graph_refactor
