/*
 * Describes the JSON shape of an insight triplet answer, decodes such an answer and grades how
 * well its items are backed by evidence. The small schema builders are nested into
 * insight_triplet_schema, while parsing goes straight into the response type without consulting
 * that schema, so the two must be changed together. Decoded items then get their kind from
 * tag_triplet_items, and assess_output_evidence works on the finished triplet, where the source
 * type of each link decides its weight.
 */
#include "lumeth/backend/services/session_insights/answer.h"

#include "lumeth/backend/services/session_insights/labels.h"
#include "lumeth/base/unicode.h"

namespace lumeth::session_insights {
namespace {

using SortedJson = nlohmann::json;

SortedJson string_type() { return SortedJson{{"type", "string"}}; }

// The enum lists the same seven words that normalize_evidence_source_type can return, so a new
// source type belongs in both places. chunk_id and doc_version_id may be null or left out.
SortedJson evidence_schema() {
    return SortedJson{
        {"type", "object"},
        {"required", SortedJson::array({"source_type", "source_id", "snippet_text"})},
        {"properties",
         {{"source_type",
           {{"type", "string"}, {"enum", SortedJson::array({"note", "session", "decision", "source", "message", "insight", "output"})}}},
          {"source_id", string_type()},
          {"chunk_id", {{"type", SortedJson::array({"string", "null"})}}},
          {"doc_version_id", {{"type", SortedJson::array({"string", "null"})}}},
          {"snippet_text", string_type()}}},
    };
}

SortedJson evidence_list() { return SortedJson{{"type", "array"}, {"items", evidence_schema()}}; }

SortedJson item_schema() {
    return SortedJson{
        {"type", "object"},
        {"required", SortedJson::array({"id", "text", "confidence", "evidence_links"})},
        {"properties",
         {{"id", string_type()},
          {"text", string_type()},
          {"confidence", {{"type", "string"}, {"enum", SortedJson::array({"low", "medium", "high"})}}},
          {"evidence_links", evidence_list()}}},
    };
}

SortedJson item_list(int max_items) {
    return SortedJson{{"type", "array"}, {"maxItems", max_items}, {"items", item_schema()}};
}

// evidence_refs is optional here, but origin_ref is required, so a signal has to name where it
// came from.
SortedJson pain_signal_schema() {
    return SortedJson{
        {"type", "object"},
        {"required", SortedJson::array({"id", "text", "origin_ref"})},
        {"properties",
         {{"id", string_type()},
          {"text", {{"type", "string"}, {"maxLength", 500}}},
          {"origin_ref",
           {{"type", "object"},
            {"required", SortedJson::array({"type", "id"})},
            {"properties",
             {{"type", {{"type", "string"}, {"enum", SortedJson::array({"message", "selection", "manual"})}}}, {"id", string_type()}}}}},
          {"evidence_refs", evidence_list()}}},
    };
}

}  // namespace

// The three lists must be present, with at most 3 + 2 + 2 = 7 items in total. pain_signals and
// principle_candidate may be missing, and the candidate may also be null; when it is an object,
// only its text is required.
nlohmann::json insight_triplet_schema() {
    return SortedJson{
        {"type", "object"},
        {"required", SortedJson::array({"assumptions", "tensions", "next_steps"})},
        {"properties",
         {{"assumptions", item_list(3)},
          {"tensions", item_list(2)},
          {"next_steps", item_list(2)},
          {"pain_signals", {{"type", "array"}, {"maxItems", 2}, {"items", pain_signal_schema()}}},
          {"principle_candidate",
           {{"type", SortedJson::array({"object", "null"})},
            {"required", SortedJson::array({"text"})},
            {"properties",
             {{"text", string_type()},
              {"when_applies", {{"type", "array"}, {"maxItems", 2}, {"items", string_type()}}},
              {"evidence_refs", evidence_list()},
              {"status", {{"type", "string"}, {"const", "suggested"}}}}}}}}},
    };
}

std::string insight_triplet_schema_text() {
    try {
        // The JSON type keeps object keys sorted, so the text is the same on each call. A dump
        // that throws yields an empty string instead of an exception.
        return insight_triplet_schema().dump(2);
    } catch (const std::exception&) {
        return {};
    }
}

// Fails with a message at either of two stages: text that is not JSON, or JSON that does not fit
// the response type.
Result<LlmTripletResponse, std::string> parse_triplet_response(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    return decode_json<LlmTripletResponse>(*doc);
}

// The incoming items have no kind of their own, so the caller calls this once per list with that
// list's kind. Order is kept and the strings are moved, not copied.
std::vector<SessionTripletItem> tag_triplet_items(std::vector<LlmSessionTripletItem> items, std::string_view kind) {
    std::vector<SessionTripletItem> out;
    out.reserve(items.size());
    for (auto& item : items)
        out.push_back(SessionTripletItem{std::move(item.id), std::string(kind), std::move(item.text),
                                         std::move(item.confidence), std::move(item.evidence_links)});
    return out;
}

// Case and outer spaces are ignored, so " URL " becomes "source". A word outside the table gives
// an empty string, which callers must be ready for.
std::string normalize_evidence_source_type(std::string_view source_type) {
    const std::string kind = to_lower_root(trim_white_space(source_type));
    struct Mapping {
        std::string_view from;
        std::string_view to;
    };
    static constexpr Mapping kMap[] = {
        {"note", "note"},       {"doc", "note"},         {"document", "note"},
        {"session", "session"}, {"chat", "session"},     {"conversation", "session"},
        {"think_session", "session"},                    {"decision", "decision"},
        {"source", "source"},   {"web", "source"},       {"url", "source"},
        {"file", "source"},     {"audio", "source"},     {"video", "source"},
        {"message", "message"}, {"msg", "message"},      {"insight", "insight"},
        {"memory", "insight"},  {"compiled_knowledge", "insight"},
        {"output", "output"},   {"draft", "output"},
    };
    for (const auto& m : kMap)
        if (kind == m.from) return std::string(m.to);
    return {};
}

// Counts items, not links: an item is cited with at least one link and strong with at least one
// note, insight or decision link. The comparison is exact, so an alias such as "doc" would not
// count as strong unless normalized beforehand.
std::pair<std::string, std::vector<std::string>> assess_output_evidence(const SessionTriplet& triplet,
                                                                        std::string_view language_code) {
    const InsightNoteLabels& labels = insight_note_labels(language_code);
    std::size_t n = 0, strong = 0, uncited = 0, cited = 0;
    for (const auto* list : {&triplet.assumptions, &triplet.tensions, &triplet.next_steps}) {
        for (const auto& item : *list) {
            ++n;
            if (item.evidence_links.empty()) {
                ++uncited;
                continue;
            }
            ++cited;
            for (const auto& link : item.evidence_links) {
                if (link.source_type == "note" || link.source_type == "insight" || link.source_type == "decision") {
                    ++strong;
                    // One strong link is enough; without the break, an item with three note links
                    // would count three times and could push the ratio above 1.
                    break;
                }
            }
        }
    }
    // Also keeps the divisions below from dividing by zero.
    if (n == 0) return {"low", {std::string(labels.no_items)}};

    const float total = static_cast<float>(n);
    const float strong_ratio = static_cast<float>(strong) / total;
    const float uncited_ratio = static_cast<float>(uncited) / total;
    const float cited_ratio = static_cast<float>(cited) / total;
    std::string strength;
    // The order matters. Of 4 items, 2 uncited and 2 citing only web sources give strong 0 and
    // uncited 0.5, so "low", although cited 0.5 would pass the "medium" test. If those 2 cite
    // notes, strong is 0.5 and the result is "medium".
    if (strong_ratio >= 0.6f)
        strength = "high";
    else if (uncited_ratio >= 0.5f && strong_ratio < 0.3f)
        strength = "low";
    else if (cited_ratio >= 0.4f)
        strength = "medium";
    else
        strength = "low";

    std::vector<std::string> notes;
    // Independent of the strength: with 3 strong and 2 uncited items out of 5, the result is
    // "high" (0.6) and this note is still added (0.4).
    if (uncited_ratio >= 0.4f) notes.emplace_back(labels.hypotheses_uncited);
    if (strength == "low")
        notes.emplace_back(labels.evidence_weak);
    else if (strength == "medium")
        notes.emplace_back(labels.evidence_mixed);
    return {std::move(strength), std::move(notes)};
}

}  // namespace lumeth::session_insights
