/*
 * Holds the building blocks for judging whether two pieces of evidence contradict each other: the
 * prompt, the answer schema, the model call, the parsing of the verdict and the rules for
 * accepting it. A caller renders conflict_judgement_schema into its prompt, sends it through
 * judge_conflict, reads the answer with parse_conflict_response and filters it with
 * accept_conflict_verdict. The coaching question is checked separately and has a fallback, so a
 * poor one need not sink a good verdict. The functions share no mutable state.
 */
#include "lumeth/backend/services/output_review/evidence.h"

#include <algorithm>
#include <vector>

#include "lumeth/base/unicode.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::output_review {
namespace {

// Both bounds are inclusive and count characters, not bytes, after trimming.
constexpr std::size_t kMinSnippetChars = 20;
constexpr std::size_t kMaxSnippetChars = 500;
constexpr std::uint32_t kJudgementMaxTokens = 1200;
constexpr float kJudgementTemperature = 0.2f;

// Reads one record of type T from a whole text, duplicates noticed.
template <typename T>
Result<T, std::string> parse_record(std::string_view text) {
    auto doc = parse_json_document(text);
    // Parse and decode failures share the string error type, so the caller gets whichever came
    // first.
    if (!doc) return std::unexpected(std::move(doc).error());
    return decode_json<T>(*doc);
}

// The inner braces are one key and value pair, so this builds the object {"type": "string"} and
// not an array.
Json string_type() { return Json{{"type", "string"}}; }

// Allows null beside the given type: nullable("string") gives {"type": ["string", "null"]}.
Json nullable(const char* type) {
    Json j = Json::object();
    j["type"] = Json::array({type, "null"});
    return j;
}

// Used for both sides of a verdict. The chunk and version ids may be null or left out, as only the
// other three members are required.
Json evidence_schema() {
    Json properties = Json::object();
    properties["source_type"] = string_type();
    properties["source_id"] = string_type();
    properties["chunk_id"] = nullable("string");
    properties["doc_version_id"] = nullable("string");
    properties["snippet_text"] = string_type();
    Json schema = Json::object();
    schema["type"] = "object";
    schema["required"] = Json::array({"source_type", "source_id", "snippet_text"});
    schema["properties"] = std::move(properties);
    return schema;
}

}  // namespace

std::string serialize_evidence_ref(const EvidenceRef& ref) { return dump_json(evidence_ref_value(ref)); }

std::string serialize_coaching_question(const CoachingQuestion& question) { return dump_json(encode_json(question)); }

Json evidence_ref_value(const EvidenceRef& ref) { return encode_json(ref); }

// An absent question becomes an explicit JSON null.
Json coaching_value(const std::optional<CoachingQuestion>& question) {
    return question ? encode_json(*question) : Json(nullptr);
}

Result<EvidenceRef, std::string> deserialize_evidence_ref(const Json& value, const DecodeContext& context) {
    return JsonCodec<EvidenceRef>::decode(value, context);
}

Result<EvidenceRef, std::string> parse_evidence_ref(std::string_view text) { return parse_record<EvidenceRef>(text); }

Result<CoachingQuestion, std::string> parse_coaching_question(std::string_view text) {
    return parse_record<CoachingQuestion>(text);
}

// The verdict may come as an object or as an array with its values in field order. An array of
// five, with the coaching question left off, is refused with "invalid length 5"; the length test
// does not apply to an object.
Result<LlmConflictResponse, std::string> parse_conflict_response(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    // The record reader takes a short array when its tail is optional; a verdict needs all six.
    if (doc->value.is_array() && doc->value.size() != 6)
        return std::unexpected("invalid length " + std::to_string(doc->value.size()) +
                               ", expected struct LlmConflictResponse with 6 elements");
    return decode_json<LlmConflictResponse>(*doc);
}

// Describes to the model the answer that parse_conflict_response reads, so the two must change
// together. coaching_question is left out of the required list, because a verdict can stand
// without one.
Json conflict_judgement_schema() {
    Json intent = string_type();
    intent["enum"] = Json::array();
    // Taken from the list validate_coaching_question checks against, so the schema offers just the
    // intents that pass there.
    for (auto name : kCoachingIntents) intent["enum"].push_back(std::string(name));
    Json coaching_properties = Json::object();
    coaching_properties["intent"] = std::move(intent);
    coaching_properties["question"] = string_type();
    coaching_properties["expected_outcome"] = string_type();
    Json coaching = nullable("object");
    coaching["properties"] = std::move(coaching_properties);

    Json confidence = string_type();
    // All three levels are offered, but accept_conflict_verdict takes only "high"; the lower two
    // let the model express doubt.
    confidence["enum"] = Json::array({"low", "medium", "high"});
    Json properties = Json::object();
    properties["contradiction"] = Json{{"type", "boolean"}};
    properties["confidence"] = std::move(confidence);
    properties["summary"] = string_type();
    properties["evidence_a"] = evidence_schema();
    properties["evidence_b"] = evidence_schema();
    properties["coaching_question"] = std::move(coaching);

    Json schema = Json::object();
    schema["type"] = "object";
    schema["required"] = Json::array({"contradiction", "confidence", "summary", "evidence_a", "evidence_b"});
    schema["properties"] = std::move(properties);
    return schema;
}

std::string render_schema(const Json& schema) {
    // Sorting the members gives the same schema the same text however it was built. Non-ASCII text
    // is kept as it is, and invalid UTF-8 is replaced, where the default handler would throw.
    return sorted_members(schema).dump(2, ' ', false, Json::error_handler_t::replace);
}

// Trimming comes first, so padding cannot lift a short snippet over the minimum: 12 characters
// inside 10 blanks count as 12 and fail. 20 and 500 characters pass, 19 and 501 do not. Blank ids
// and types fail as well.
bool is_valid_evidence_ref(const EvidenceRef& ref) {
    const std::size_t snippet_chars = char_count(trim_white_space(ref.snippet_text));
    return snippet_chars >= kMinSnippetChars && snippet_chars <= kMaxSnippetChars &&
           !trim_white_space(ref.source_id).empty() && !trim_white_space(ref.source_type).empty();
}

// Maps the source types used in evidence to the arguments of the retrieval classifier. An insight
// is classified as a note with the "insight" marker, and a type not listed here goes in as
// "unknown". The match is exact, so "Note" is unknown too.
std::string evidence_ref_tier(std::string_view source_type) {
    if (source_type == "note") return retrieval::classify_evidence_tier("note", "standard", std::nullopt).tier;
    if (source_type == "insight") return retrieval::classify_evidence_tier("note", "insight", std::nullopt).tier;
    if (source_type == "decision") return retrieval::classify_evidence_tier("decision", std::nullopt, std::nullopt).tier;
    if (source_type == "output") return retrieval::classify_evidence_tier("output", std::nullopt, std::nullopt).tier;
    return retrieval::classify_evidence_tier("unknown", std::nullopt, std::nullopt).tier;
}

// Returns the question unchanged or nothing at all; it does not repair one. The intent must match
// a listed one exactly, including case.
std::optional<CoachingQuestion> validate_coaching_question(std::optional<CoachingQuestion> question) {
    if (!question) return std::nullopt;
    const bool known_intent = std::find(std::begin(kCoachingIntents), std::end(kCoachingIntents), question->intent) !=
                              std::end(kCoachingIntents);
    if (!known_intent || is_blank(question->question) || is_blank(question->expected_outcome)) return std::nullopt;
    return question;
}

// The claim is trimmed and set in quotes: " We ship in May " gives "What evidence supports the
// claim: 'We ship in May' ?".
CoachingQuestion fallback_coaching_question(std::string_view claim) {
    return CoachingQuestion{"assumption_test",
                            "What evidence supports the claim: '" + std::string(trim_white_space(claim)) + "' ?",
                            "Clarify which evidence is stronger to resolve the contradiction"};
}

// The tests must all hold, so a contradiction with "medium" confidence is dropped, and so is a
// "high" one whose evidence snippet is too short on either side.
bool accept_conflict_verdict(const LlmConflictResponse& verdict) {
    return verdict.contradiction && verdict.confidence == "high" && !is_blank(verdict.summary) &&
           is_valid_evidence_ref(verdict.evidence_a) && is_valid_evidence_ref(verdict.evidence_b);
}

// The intents are written out by hand here, while the schema takes them from kCoachingIntents. A
// new intent has to be added in both places, or the instructions and the schema disagree.
std::string conflict_judgement_system_prompt() {
    static const char* const kLines[] = {
        "You are an expert at detecting contradictions and conflicts in conversations.",
        "",
        "Your task is to analyze two pieces of evidence and determine if they represent a contradiction.",
        "",
        "CRITICAL THRESHOLDS:",
        "- Only return contradiction=true if confidence is HIGH AND both evidence snippets are non-empty",
        "- Be conservative: false negatives are better than false positives",
        "- If unsure, set confidence to \"low\" or \"medium\" and contradiction to false",
        "",
        "For high-confidence contradictions, generate a coaching question to help resolve the conflict.",
        "Coaching question intents: \"assumption_test\", \"scope_clarification\", \"constraint_check\"",
        "",
        "Return valid JSON matching the provided schema.",
    };
    std::string out;
    for (std::size_t i = 0; i < std::size(kLines); ++i) {
        if (i > 0) out += '\n';
        out += kLines[i];
    }
    return out;
}

llm::LlmRequest conflict_judgement_request(std::string user_prompt) {
    llm::LlmRequest request;
    request.messages = std::vector<llm::ChatMessage>{
        {conflict_judgement_system_prompt(), llm::ChatRole::System},
        {std::move(user_prompt), llm::ChatRole::User},
    };
    request.max_tokens = kJudgementMaxTokens;
    request.temperature = kJudgementTemperature;
    return request;
}

// Returns only the text of the answer, unparsed and possibly still fenced. The router's error is
// passed on as it is, for the caller to translate.
Result<std::string, llm::LlmError> judge_conflict(const llm::LlmRouter& router, const UserId& user,
                                                  std::string user_prompt) {
    auto answer =
        router.route_generation(user, llm::TaskType::Structured, conflict_judgement_request(std::move(user_prompt)));
    if (!answer) return std::unexpected(std::move(answer).error());
    return std::move(answer->content);
}

// The views must outlive the call. Strings built inside the braces do, as temporaries last until
// the end of the full expression.
std::string join_lines(std::initializer_list<std::string_view> lines) {
    std::string out;
    bool first = true;
    for (auto line : lines) {
        // A flag is used rather than a test for empty output, so an empty first line still gets
        // its line break: {"", "a"} gives a line break and then "a".
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    return out;
}

Json string_schema(int max_length) {
    Json j = Json::object();
    j["type"] = "string";
    j["maxLength"] = max_length;
    return j;
}

std::string answer_prefix(std::string_view answer) {
    // The limit is in bytes, unlike the character limits on snippets.
    return std::string(truncate_utf8_bytes(answer, kAnswerPrefixBytes));
}

}  // namespace lumeth::output_review
