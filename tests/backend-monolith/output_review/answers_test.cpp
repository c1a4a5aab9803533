// Reading the model's answers to the claim, voice and claim-extraction calls, the claim and
// conflict signatures, and the tier test of a verdict's sides.
#include <gtest/gtest.h>

#include "lumeth/backend/services/output_review/claims.h"
#include "lumeth/backend/services/output_review/conflicts.h"
#include "lumeth/backend/services/output_review/voice.h"

namespace lumeth::output_review {
namespace {

// A count of -1 means the whole payload is refused, which keeps it apart from 0 for a valid empty
// array. One bad entry is never skipped: a fractional citation number, an explicit null for the
// citations or a repeated key refuses everything, and so does prose after the closing bracket.
TEST(ModelAnswers, ClaimPayloadShapes) {
    // Holds the four strings an entry needs and no citation numbers, so the rows that accept it
    // also show that the citations may be left out.
    const std::string one = R"({"kind":"belief","statement":"s","draft_span_quote":"q","author_ownership_rationale":"r"})";
    struct Case {
        std::string text;
        int count;  // -1: refused
    };
    const Case cases[] = {
        {"[" + one + "]", 1},
        {R"({"summary":"x","candidates":[)" + one + "," + one + "]}", 2},
        {R"({"summary":"x"})", -1},
        {R"([["belief","s","q","r"]])", 1},
        {R"([["belief","s","q"]])", -1},
        {R"([{"kind":"belief","statement":"s","draft_span_quote":"q","author_ownership_rationale":"r","evidence_citation_numbers":[1.5]}])", -1},
        {R"([{"kind":"belief","statement":"s","draft_span_quote":"q","author_ownership_rationale":"r","evidence_citation_numbers":null}])", -1},
        {R"([{"kind":"belief","kind":"belief","statement":"s","draft_span_quote":"q","author_ownership_rationale":"r"}])", -1},
        {"[] and some prose", -1},
        {"[]", 0},
    };
    for (const auto& c : cases) {
        auto read = parse_claims_payload(c.text);
        EXPECT_EQ(read ? static_cast<int>(read->size()) : -1, c.count) << c.text;
    }
    // An empty object is valid JSON but is neither a list nor an object with candidates. The
    // wording is compared exactly, so a change to the parser's message has to be made here too.
    EXPECT_EQ(parse_claims_payload("{}").error(), "data did not match any variant of untagged enum LlmClaimsPayload");
}

// The label of the conflicting principle may be missing or null in the object form, but the
// positional form needs all four places, so three values are refused. The severity "x" is
// accepted, since reading checks the shape and not the allowed words.
TEST(ModelAnswers, VoicePayloadShapes) {
    struct Case {
        std::string text;
        int count;
    };
    const Case cases[] = {
        {R"([{"severity":"info","finding":"f","draft_span_quote":"q"}])", 1},
        {R"({"findings":[{"severity":"x","finding":"f","draft_span_quote":"q","conflicting_principle_label":null}],"summary":"s"})", 1},
        {R"([["info","f","q",null]])", 1},
        {R"([["info","f","q"]])", -1},
        {R"({"summary":"s"})", -1},
    };
    for (const auto& c : cases) {
        auto read = parse_voice_payload(c.text);
        EXPECT_EQ(read ? static_cast<int>(read->size()) : -1, c.count) << c.text;
    }
}

TEST(ModelAnswers, DraftClaimsReadOnlyTheFirstTwenty) {
    // Unlike the claim payload, an object wrapped around the list is not unwrapped here; it gives
    // no claims and no error.
    EXPECT_TRUE(read_draft_claims(R"({"claims":[{"text":"a"}]})").empty());
    std::string many = "[";
    // Twenty plain strings take up the whole limit and the only usable object is the twenty-first.
    // The result is empty because the cut is made before unusable entries are dropped; the other
    // order would return "late".
    for (int i = 0; i < 20; ++i) many += R"("x",)";
    many += R"({"text":"late"}])";
    EXPECT_TRUE(read_draft_claims(many).empty());
    // Five entries go in and three come out, since a blank or missing text drops the entry. A
    // quote that is missing or not a string (the 7) falls back to the trimmed text, while a quote
    // of blanks is still a string and becomes empty.
    const auto claims = read_draft_claims(
        R"(```json
[{"text":"  A claim  "},{"text":"B","span_quote":7},{"text":"C","span_quote":"   "},{"text":"  "},{"span_quote":"x"}]
```)");
    ASSERT_EQ(claims.size(), 3u);
    EXPECT_EQ(claims[0].text, "A claim");
    EXPECT_EQ(claims[0].span_quote, "A claim");
    EXPECT_EQ(claims[1].span_quote, "B");
    EXPECT_EQ(claims[2].span_quote, "");
}

TEST(Signatures, ClaimAndConflictSignatures) {
    EXPECT_EQ(claim_signature("o1", "  Remote Work WINS \n"), claim_signature("o1", "remote work wins"));
    EXPECT_NE(claim_signature("o1", "remote work wins"), claim_signature("o2", "remote work wins"));
    EXPECT_EQ(claim_signature("o1", "x").size(), 64u);

    // Both refs describe the same draft: the id differs in case and outer blanks, the snippet also
    // in its inner line break and runs of spaces. Their signatures can match only if all of that
    // is normalised first.
    const EvidenceRef draft{"output", "Draft-1", std::nullopt, std::nullopt, "  Remote\n work   WINS "};
    const EvidenceRef same_words{"output", " draft-1 ", std::nullopt, std::nullopt, "remote work wins"};
    const EvidenceRef kb{"insight", "I-9", std::nullopt, std::nullopt, "Offices win"};
    const std::string signature = output_conflict_signature("output_vs_memory", draft, kb);
    EXPECT_EQ(signature, output_conflict_signature("output_vs_memory", same_words, kb));
    EXPECT_EQ(output_conflict_signature("output_vs_memory", kb, draft), signature);  // ids ordered, draft found on b
    EXPECT_NE(output_conflict_signature("output_vs_decision", draft, kb), signature);
    // The document version is part of the signature, so the same two texts count as a new conflict
    // once the insight has another version.
    EvidenceRef versioned = kb;
    versioned.doc_version_id = "V1";
    EXPECT_NE(output_conflict_signature("output_vs_memory", draft, versioned), signature);
}

// Matching is exact and case-sensitive. It is a wider test than evidence_ref_tier, which rates
// only notes and insights as high.
TEST(Signatures, TierTestAcceptsDraftsNotesInsightsAndDecisions) {
    for (const char* passes : {"output", "note", "insight", "decision"})
        EXPECT_TRUE(passes_tier_test({passes, "i", std::nullopt, std::nullopt, "s"})) << passes;
    for (const char* refused : {"Insight", "web", "memory", ""})
        EXPECT_FALSE(passes_tier_test({refused, "i", std::nullopt, std::nullopt, "s"})) << refused;
}

}  // namespace
}  // namespace lumeth::output_review
