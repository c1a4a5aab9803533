/*
 * Turns an improvement bundle into JSON text and back. Writing sorts the members of the free-form
 * values, so their order doesn't depend on how they were built; reading checks the stage entries
 * by hand before the generic decoder runs.
 */
#include "lumeth/backend/services/session_improvement/bundle.h"

#include "lumeth/backend/services/output_review/evidence.h"

namespace lumeth::session_improvement {

Json improvement_bundle_json(const ImprovementBundle& bundle) {
    Json value = encode_json(bundle);
    // Free-form values keep their content; their object members go out in byte order.
    value["model_context"]["prompt_versions"] = sorted_members(bundle.model_context.prompt_versions);
    value["memory_suggestion_candidates"] = sorted_members(value["memory_suggestion_candidates"]);
    for (auto& conflict : value["conflict_findings"])
        conflict["resolution"] = sorted_members(conflict["resolution"]);
    return value;
}

std::string serialize_improvement_bundle(const ImprovementBundle& bundle) {
    return dump_json(improvement_bundle_json(bundle));
}

Result<ImprovementBundle, std::string> parse_improvement_bundle(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    // A stage entry given as an array holds its error slot too (null for none).
    const Json& value = doc->value;
    // The bundle may come as an object or as an array of its fields, with the stages at index 4.
    // The size test guards that access; other shapes go straight to the decoder.
    const Json* stages = value.is_object() && value.contains("stage_status") ? &value["stage_status"]
                         : value.is_array() && value.size() > 4             ? &value[4]
                                                                            : nullptr;
    // An entry with a name and a status but no error slot is refused with invalid length 2.
    if (stages && stages->is_array())
        for (const auto& entry : *stages)
            if (entry.is_array() && entry.size() != 3)
                return std::unexpected("invalid length " + std::to_string(entry.size()) +
                                       ", expected struct StageStatus with 3 elements");
    return decode_json<ImprovementBundle>(*doc);
}

}  // namespace lumeth::session_improvement
