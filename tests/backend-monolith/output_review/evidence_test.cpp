// Evidence references, coaching questions and conflict verdicts: their compact writers, the
// strict readers, the evidence checks, tiers, coaching fallbacks and the verdict schema.
#include <gtest/gtest.h>

#include "lumeth/backend/services/output_review/evidence.h"

namespace lumeth::output_review {
namespace {

// Here n counts copies of the piece, not bytes: twenty copies of a three-byte syllable make 60
// bytes.
std::string repeat(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Missing ids are written as null instead of being left out, so the key list has the same five
// names for every ref. The accented letter stays as raw UTF-8, while the quote, the newline and
// the control byte 0x01 are escaped.
TEST(EvidenceRecords, WritersAreCompactInDeclaredOrderWithNulls) {
    EXPECT_EQ(serialize_evidence_ref({"note", "n1", std::nullopt, std::nullopt, "caf\xC3\xA9 \"q\"\n\x01"}),
              R"({"source_type":"note","source_id":"n1","chunk_id":null,"doc_version_id":null,"snippet_text":"café \"q\"\n\u0001"})");
    EXPECT_EQ(serialize_evidence_ref({"output", "o", "c", "v", "s"}),
              R"({"source_type":"output","source_id":"o","chunk_id":"c","doc_version_id":"v","snippet_text":"s"})");
    EXPECT_EQ(serialize_coaching_question({"assumption_test", "Q?", "O"}),
              R"({"intent":"assumption_test","question":"Q?","expected_outcome":"O"})");
}

// In the object form keys may come in any order, unknown keys are skipped with their nested
// values, and the two optional ids may be absent or null. The positional form has no names to go
// by, so it must have exactly five values: four or six are refused. Whitespace may surround the
// value, but other text after it may not.
TEST(EvidenceRecords, ReadersFollowOneScheme) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case evidence[] = {
        {R"({"source_type":"note","source_id":"a","snippet_text":"s"})", true},
        {R"({"snippet_text":"s","x":[1,{"y":2}],"source_id":"a","source_type":"note","chunk_id":null})", true},
        {R"(["note","a",null,"v","s"])", true},
        {"  {\"source_type\":\"note\",\"source_id\":\"a\",\"snippet_text\":\"s\"} \n\t ", true},
        {R"({"source_type":"note","source_id":"a","snippet_text":"s"} x)", false},
        {R"({"source_type":"note","source_id":"a"})", false},
        {R"({"source_type":"note","source_id":"a","snippet_text":null})", false},
        {R"({"source_type":"note","source_type":"note","source_id":"a","snippet_text":"s"})", false},
        {R"(["note","a",null,"s"])", false},
        {R"(["note","a",null,null,"s","extra"])", false},
        {R"("note")", false},
        {"", false},
    };
    for (const auto& c : evidence) EXPECT_EQ(parse_evidence_ref(c.text).has_value(), c.ok) << c.text;
    // The table only checks whether reading succeeds; this checks that ids left out come back as
    // unset and not as empty strings.
    auto read = parse_evidence_ref(R"({"source_type":"note","source_id":"a","snippet_text":"s"})");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->chunk_id);
    EXPECT_FALSE(read->doc_version_id);

    const Case coaching[] = {
        {R"({"intent":"a","question":"b","expected_outcome":"c"})", true},
        {R"(["a","b","c"])", true},
        {R"({"intent":null,"question":"b","expected_outcome":"c"})", false},
        {R"({"intent":"a","question":"b"})", false},
        {R"(["a","b"])", false},
    };
    for (const auto& c : coaching) EXPECT_EQ(parse_coaching_question(c.text).has_value(), c.ok) << c.text;
}

TEST(EvidenceRecords, VerdictReadsObjectsAndOnlyFullArrays) {
    const std::string a = R"({"source_type":"output","source_id":"o","snippet_text":"s"})";
    // The outer brace is left open on purpose, so that each check below can append its own ending,
    // with or without a coaching question.
    const std::string object = R"({"contradiction":true,"confidence":"high","summary":"x","evidence_a":)" + a +
                               R"(,"evidence_b":)" + a;
    auto without = parse_conflict_response(object + "}");
    ASSERT_TRUE(without) << without.error();
    EXPECT_FALSE(without->coaching_question);
    EXPECT_TRUE(parse_conflict_response(object + R"(,"coaching_question":null})"));
    // Six values, with null in the last place for no coaching question. The same verdict with five
    // values fails below, although the object form may drop that key altogether: a position cannot
    // be skipped.
    EXPECT_TRUE(parse_conflict_response("[true,\"high\",\"x\"," + a + "," + a + ",null]"));
    auto short_array = parse_conflict_response("[true,\"high\",\"x\"," + a + "," + a + "]");
    ASSERT_FALSE(short_array);
    EXPECT_NE(short_array.error().find("invalid length"), std::string::npos);
}

// Both limits are inclusive: 20 and 500 characters pass, 19 and 501 do not. A source type or id
// made only of blanks is refused even when the snippet has a good length.
TEST(EvidenceChecks, SnippetLengthsIdsAndTiers) {
    struct Case {
        std::string type, id, snippet;
        bool valid;
    };
    const std::string hangul = "\xED\x95\x9C";  // one syllable, three bytes
    const Case cases[] = {
        {"note", "a", repeat("x", 20), true},
        {"note", "a", repeat("x", 19), false},
        {"note", "a", repeat("x", 500), true},
        {"note", "a", repeat("x", 501), false},
        {"note", "a", "   " + repeat("y", 20) + "\n", true},
        {"note", "a", repeat(hangul, 20), true},
        {"note", "a", repeat(hangul, 501), false},
        {"note", "  ", repeat("x", 30), false},
        {" \t", "a", repeat("x", 30), false},
    };
    // A failing row prints its snippet's length in bytes, so the row of 20 syllables shows as 60.
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_evidence_ref({c.type, c.id, std::nullopt, std::nullopt, c.snippet}), c.valid)
            << c.type << "/" << c.id << "/" << c.snippet.size();

    // Only the exact lower-case words note and insight rate as high; any other type here, even
    // "Insight", falls to low instead of raising an error.
    EXPECT_EQ(evidence_ref_tier("note"), "high");
    EXPECT_EQ(evidence_ref_tier("insight"), "high");
    EXPECT_EQ(evidence_ref_tier("Insight"), "low");
    EXPECT_EQ(evidence_ref_tier("decision"), "low");
    EXPECT_EQ(evidence_ref_tier("output"), "low");
    EXPECT_EQ(evidence_ref_tier("web"), "low");
}

TEST(EvidenceChecks, CoachingQuestionsAndFallback) {
    // Having no question is an ordinary input and gives no question back, the same result as an
    // unknown intent or a blank question, so the caller has one case to handle.
    EXPECT_FALSE(validate_coaching_question(std::nullopt));
    EXPECT_FALSE(validate_coaching_question(CoachingQuestion{"Assumption_test", "Q?", "O"}));
    EXPECT_FALSE(validate_coaching_question(CoachingQuestion{"assumption_test", "  ", "O"}));
    auto kept = validate_coaching_question(CoachingQuestion{"constraint_check", " Q? ", " O "});
    ASSERT_TRUE(kept);
    // Blanks are trimmed only to test for emptiness; the question that is kept has its spaces as
    // the model wrote them.
    EXPECT_EQ(kept->question, " Q? ");

    // The claim is trimmed before it goes between the quotes, while the intent and the expected
    // outcome are constant. The intent is one that validate_coaching_question knows.
    const auto fallback = fallback_coaching_question("\n  Remote work wins \n");
    EXPECT_EQ(fallback.intent, "assumption_test");
    EXPECT_EQ(fallback.question, "What evidence supports the claim: 'Remote work wins' ?");
    EXPECT_EQ(fallback.expected_outcome, "Clarify which evidence is stronger to resolve the contradiction");
}

TEST(EvidenceChecks, VerdictAcceptance) {
    const EvidenceRef good{"output", "o", std::nullopt, std::nullopt, repeat("x", 25)};
    // Starts from a verdict that is accepted, with no coaching question, and then spoils one field
    // at a time. Copying it back before each change matters: without that, an earlier defect would
    // still be there and a later refusal would prove nothing.
    LlmConflictResponse verdict{true, "high", "They disagree", good, good, std::nullopt};
    EXPECT_TRUE(accept_conflict_verdict(verdict));
    auto changed = verdict;
    changed.confidence = "HIGH";
    EXPECT_FALSE(accept_conflict_verdict(changed));
    changed = verdict;
    changed.summary = " \n";
    EXPECT_FALSE(accept_conflict_verdict(changed));
    changed = verdict;
    changed.contradiction = false;
    EXPECT_FALSE(accept_conflict_verdict(changed));
    changed = verdict;
    // Five characters are under the minimum of 20, so one weak side is enough to refuse the whole
    // verdict even though the other side is good.
    changed.evidence_b.snippet_text = "short";
    EXPECT_FALSE(accept_conflict_verdict(changed));
}

TEST(EvidenceSchema, RenderedSortedWithTwoSpaces) {
    const std::string text = render_schema(conflict_judgement_schema());
    // A search from the end limited to position 0 is a prefix test. The keys come out in
    // alphabetical order, which is why coaching_question leads although the verdict declares it
    // last.
    EXPECT_EQ(text.rfind("{\n  \"properties\": {\n    \"coaching_question\": {\n      \"properties\": {\n", 0), 0u)
        << text;
    // Only object keys are sorted. The list of required names keeps its own order, with
    // contradiction before confidence, as sorting would swap them.
    EXPECT_LT(text.find("\"required\": [\n    \"contradiction\",\n    \"confidence\""), text.find("\"type\": \"object\"\n}"));
    EXPECT_EQ(text.find("additionalProperties"), std::string::npos);
    const Json parsed = Json::parse(text);
    // The type allows null and the object lists no required fields, so a model may answer null or
    // an incomplete question; validate_coaching_question then decides whether it is usable.
    EXPECT_EQ(parsed["properties"]["coaching_question"]["type"], Json::array({"object", "null"}));
    EXPECT_FALSE(parsed["properties"]["coaching_question"].contains("required"));
    EXPECT_EQ(parsed["properties"]["evidence_a"]["required"], Json::array({"source_type", "source_id", "snippet_text"}));
    // The length in bytes is pinned, so an edit that makes the prompt longer or shorter has to
    // change this number as well.
    EXPECT_EQ(conflict_judgement_system_prompt().size(), 668u);
}

}  // namespace
}  // namespace lumeth::output_review
