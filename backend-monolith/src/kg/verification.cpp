/*
 * Prepares the request that asks a language model to judge relations against their quotes, reads
 * the JSON it returns, and writes the results out as a JSON payload. verification_request wraps
 * the text from verification_prompt, and read_verify_output turns the parsed answer into items or
 * into an error message. verification_payload stores such items with metadata, and
 * judged_relation_ids reads that layout back to collect the relations left without a clear accept
 * or reject. The relation id ties the steps together: it goes into the prompt, comes back in each
 * item and ends up in the payload.
 */
#include "lumeth/backend/kg/verification.h"

#include <fmt/format.h>

#include "lumeth/providers/lib/prompt_guard.h"
#include "lumeth/providers/lib/prompt_guard.h"

namespace lumeth::kg {

const std::string_view kKgVerifySystemPrompt =
    "You are a strict knowledge-graph relation verifier. Only use the Evidence Quote. If the quote does not explicitly "
    "support the relation, respond reject. If it is ambiguous, respond uncertain. Return ONLY valid JSON.";

// Stricter than the reader below: read_item also requires the four fields, but it ignores extra
// ones and takes any string as the verdict.
const std::string_view kKgVerifySchema = R"({
  "type": "object",
  "properties": {
    "results": {
      "type": "array",
      "items": {
        "type": "object",
        "properties": {
          "relation_id": {"type": "string"},
          "verdict": {"type": "string", "enum": ["accept","reject","uncertain"]},
          "confidence": {"type": "number"},
          "reason": {"type": "string"}
        },
        "required": ["relation_id","verdict","confidence","reason"],
        "additionalProperties": false
      }
    }
  },
  "required": ["results"],
  "additionalProperties": false
})";

namespace {

// Limits handed to the prompt sanitizers for each part of a candidate. The quote gets the most
// room, 600 against 160 for a name, as it is the only evidence the model may use.
constexpr std::size_t kIdChars = 64;
constexpr std::size_t kTypeChars = 64;
constexpr std::size_t kNameChars = 160;
constexpr std::size_t kQuoteChars = 600;

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

Result<std::string, std::string> text_of(const Json& j) {
    if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
    return j.get<std::string>();
}

// Accepts an item in two forms: an object with named members, or an array with the four values in
// the order of kNames. ["r1", "accept", 0.9, "ok"] reads the same as the object with those values.
// The first missing or mistyped member ends the read with its message.
Result<KgVerifyItem, std::string> read_item(const Json& j) {
    KgVerifyItem item;
    constexpr std::string_view kNames[] = {"relation_id", "verdict", "confidence", "reason"};
    // The index is the position in kNames, so both forms share this switch; reordering the names
    // means reordering the cases.
    auto read_member = [&](std::size_t i, const Json& v) -> Result<void, std::string> {
        switch (i) {
            case 0: item.relation_id = TRY(text_of(v)); break;
            case 1: item.verdict = TRY(text_of(v)); break;
            case 2:
                // Whole numbers pass too and become doubles, so 1 is read as 1.0. The range is not
                // checked.
                if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
                item.confidence = v.get<double>();
                break;
            default: item.reason = TRY(text_of(v)); break;
        }
        return {};
    };
    if (j.is_object()) {
        // Looks up the known names instead of walking the object, which is why extra members go
        // unnoticed.
        for (std::size_t i = 0; i < 4; ++i) {
            auto it = j.find(std::string(kNames[i]));
            if (it == j.end()) return std::unexpected(fmt::format("missing field `{}`", kNames[i]));
            TRY(read_member(i, *it));
        }
        return item;
    }
    if (j.is_array()) {
        if (j.size() > 4)
            return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", j.size()));
        if (j.size() < 4)
            return std::unexpected(
                fmt::format("invalid length {}, expected struct KgVerifyItem with 4 elements", j.size()));
        for (std::size_t i = 0; i < 4; ++i) TRY(read_member(i, j[i]));
        return item;
    }
    return std::unexpected(invalid_type(j, "struct KgVerifyItem"));
}

// All or nothing: one bad entry returns its error and discards the items read before it.
Result<std::vector<KgVerifyItem>, std::string> read_items(const Json& j) {
    if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
    std::vector<KgVerifyItem> items;
    for (const auto& entry : j) items.push_back(TRY(read_item(entry)));
    return items;
}

}  // namespace

// Writes one block per candidate with a "---" line between blocks, so two candidates give one
// separator inside the list. Every field passes through a sanitizer with a limit, since names and
// quotes are free text placed next to those separators. An empty list still yields the
// instructions, with nothing under "Items:".
std::string verification_prompt(const std::vector<KgVerifyCandidate>& candidates) {
    std::string blocks;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        if (i > 0) blocks += "\n---\n";
        blocks += fmt::format("relation_id: {}\nrelation_type: {}\nfrom: {}\nto: {}\nevidence_quote: {}\n",
                              llm::sanitize_prompt_attribute(c.relation_id, kIdChars),
                              llm::sanitize_prompt_line(c.relation_type, kTypeChars),
                              llm::sanitize_prompt_line(c.from_name, kNameChars),
                              llm::sanitize_prompt_line(c.to_name, kNameChars),
                              llm::break_delimiter_runs(c.quote, kQuoteChars));
    }
    return fmt::format(
        "Prompt Version: {}\nYou will be given relation candidates. For each, decide accept/reject/uncertain strictly "
        "using evidence_quote.\nReturn JSON matching the schema.\n\nItems:\n---\n{}\n",
        kKgVerifyPromptVersion, blocks);
}

llm::LlmRequest verification_request(const std::vector<KgVerifyCandidate>& candidates) {
    llm::LlmRequest request;
    request.prompt = verification_prompt(candidates);
    request.system = std::string(kKgVerifySystemPrompt);
    request.reasoning_effort = "medium";
    request.max_tokens = 16384;
    return request;
}

// Takes an object with "results" or the positional form, an array whose single element is the
// list. A missing "results" and an empty array both succeed with no items, so a caller cannot tell
// them from an answer that judged nothing. A "results" that is present but malformed is an error.
Result<KgVerifyOutput, std::string> read_verify_output(const Json& value) {
    KgVerifyOutput out;
    if (value.is_object()) {
        if (auto it = value.find("results"); it != value.end()) out.results = TRY(read_items(*it));
        return out;
    }
    if (value.is_array()) {
        if (value.size() > 1)
            return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        if (value.size() == 1) out.results = TRY(read_items(value[0]));
        return out;
    }
    return std::unexpected(invalid_type(value, "struct KgVerifyOutput"));
}

// Entries keep the order of the results, and the verdict is written as it came. The caller
// supplies verified_at as finished text; no clock is read here.
std::string verification_payload(std::size_t candidates_count, std::string_view model_id, std::string_view verified_at,
                                 const std::vector<KgVerifyItem>& results) {
    Json meta = Json::object();
    meta["candidates_count"] = candidates_count;
    meta["model_id"] = model_id;
    meta["prompt_version"] = kKgVerifyPromptVersion;
    meta["verified_at"] = verified_at;
    Json items = Json::array();
    for (const auto& item : results) {
        Json entry = Json::object();
        entry["confidence"] = static_cast<Json::number_float_t>(item.confidence);
        entry["reason"] = item.reason;
        entry["relation_id"] = item.relation_id;
        entry["verdict"] = item.verdict;
        items.push_back(std::move(entry));
    }
    Json payload = Json::object();
    payload["meta"] = std::move(meta);
    payload["results"] = std::move(items);
    return dump_json(payload);
}

// Returns the ids whose verdict is neither "accept" nor "reject": with r1 accepted, r2 uncertain
// and r3 lacking a verdict, the result is r2 and r3. A payload that does not parse or has no
// results array gives an empty list, not an error. Entries without a string id are skipped, and
// repeated ids stay repeated.
std::vector<std::string> judged_relation_ids(std::string_view payload) {
    std::vector<std::string> ids;
    auto parsed = parse_json(payload);
    if (!parsed || !parsed->is_object()) return ids;
    auto results = parsed->find("results");
    if (results == parsed->end() || !results->is_array()) return ids;
    for (const auto& item : *results) {
        if (!item.is_object()) continue;
        const auto id = item.find("relation_id");
        if (id == item.end() || !id->is_string()) continue;
        const auto verdict = item.find("verdict");
        if (verdict != item.end() && verdict->is_string() &&
            (verdict->get<std::string>() == "accept" || verdict->get<std::string>() == "reject"))
            continue;
        ids.push_back(id->get<std::string>());
    }
    return ids;
}

}  // namespace lumeth::kg
