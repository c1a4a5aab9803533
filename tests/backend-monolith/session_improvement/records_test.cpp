// The pure pieces of session improvement: the conflict and principle signatures, the
// reading of the claim extraction's answer, the bundle's one JSON form, the evidence of the
// context stage and the text a failed stage records.
#include <gtest/gtest.h>

#include "lumeth/backend/services/session_conflicts.h"
#include "lumeth/backend/services/session_improvement/bundle.h"
#include "lumeth/backend/services/session_improvement/conflict_detection.h"
#include "lumeth/backend/services/session_improvement/pipeline.h"
#include "lumeth/backend/services/session_improvement/promotion.h"
#include "lumeth/base/crypto.h"

namespace lumeth::session_improvement {
namespace {

// The signature hashes the conflict type and the two ids after trimming, lower-casing and sorting
// them, so a pair found from either side gets the same value.
TEST(ConflictSignature, IgnoresSidesCaseAndSurroundingSpace) {
    const std::string signature = session_conflicts::conflict_signature("within_session", " Msg-9 ", "msg-2");
    // " Msg-9 " becomes msg-9 and sorts after msg-2, which gives the hashed text
    // within_session:msg-2:msg-9. The literal pins this form, because a changed one would no
    // longer match signatures already stored.
    EXPECT_EQ(signature, sha256_hex("within_session:msg-2:msg-9"));
    EXPECT_EQ(session_conflicts::conflict_signature("within_session", "msg-2", "MSG-9"), signature);
    EXPECT_EQ(session_conflicts::conflict_signature("session_vs_past", " ABC ", "x"),
              session_conflicts::conflict_signature("session_vs_past", "x", "abc"));
    // The type is part of the hashed text, so the same two ids under another type count as a
    // separate conflict.
    EXPECT_NE(session_conflicts::conflict_signature("session_vs_past", "msg-2", "msg-9"), signature);
}

TEST(PrincipleSignature, SameTextAnyCaseWithinOneSession) {
    // Here two colons join the session id and the lower-cased text. A rewording gives a new
    // signature, a change of case does not.
    EXPECT_EQ(principle_signature(SessionId("s1"), "Ship weekly"), sha256_hex("s1::ship weekly"));
    EXPECT_EQ(principle_signature(SessionId("s1"), "SHIP WEEKLY"), principle_signature(SessionId("s1"), "ship weekly"));
    EXPECT_NE(principle_signature(SessionId("s2"), "Ship weekly"), principle_signature(SessionId("s1"), "Ship weekly"));
}

TEST(PrincipleInsight, TitleBodyTagsAndSnippets) {
    session_insights::PrincipleCandidate candidate;
    // The text mixes outer spaces with a CRLF break. The title takes the first line without its
    // carriage return, while the body is trimmed at the ends and keeps the break inside.
    candidate.text = "  First line\r\nSecond line  ";
    candidate.when_applies = std::vector<std::string>{"a", "b"};
    retrieval::EvidenceRef ref;
    ref.source_id = "id-1";
    candidate.evidence_refs = std::vector<retrieval::EvidenceRef>{ref, ref, ref};
    // A source id of blanks counts as missing, so of the three references just id-1 and id-2
    // become snippets.
    candidate.evidence_refs[1].source_id = "  ";
    candidate.evidence_refs[2].source_id = "id-2";
    auto input = principle_insight_input(SessionId("s1"), candidate, "sig");
    EXPECT_EQ(input.title, "First line");
    // The conditions follow the text as a Markdown section, one bullet each. With an empty list
    // the section and its heading are left out, as the second half of the test shows.
    EXPECT_EQ(*input.body, "First line\r\nSecond line\n\n## When it applies\n- a\n- b");
    // The signature travels in a tag, which ties the stored insight to the principle it came from.
    EXPECT_EQ(*input.tags, (std::vector<std::string>{"principle-candidate", "session-auto", "auto-principle-sig:sig"}));
    EXPECT_EQ(*input.evidence_snippets, (std::vector<std::string>{"id-1", "id-2"}));
    EXPECT_EQ(*input.status, insights::InsightStatus::Draft);
    EXPECT_EQ(*input.origin, "session");

    candidate.text = "  Ship weekly  ";
    candidate.when_applies = std::vector<std::string>{};
    // Now all three references have a blank id, and the snippets are left unset rather than set to
    // an empty list.
    candidate.evidence_refs[0].source_id = "";
    candidate.evidence_refs[2].source_id = "";
    input = principle_insight_input(SessionId("s1"), candidate, "sig");
    EXPECT_EQ(input.title, "Ship weekly");
    EXPECT_EQ(*input.body, "Ship weekly");
    EXPECT_FALSE(input.evidence_snippets.has_value());

    // A single line of 200 characters is cut to a title of 120.
    candidate.text = std::string(200, 'x');
    EXPECT_EQ(principle_insight_input(SessionId("s1"), candidate, "sig").title, std::string(120, 'x'));
}

TEST(ClaimsAnswer, BothFormsFilterAndCut) {
    Json claims = Json::array();
    // Of the 25 claims, 0 and 1 are spoiled below. That leaves 23, which is still over the limit
    // of 20, so the filter and the cut both show.
    for (int i = 0; i < 25; ++i)
        claims.push_back(Json{{"claim_id", "c"}, {"text", "claim " + std::to_string(i)}, {"message_id", "m"},
                              {"confidence", "high"}});
    // The confidence word is matched with its case: "High" drops the claim where "high" keeps it.
    claims[0]["confidence"] = "High";
    claims[1]["text"] = "  ";
    auto read = read_claims_answer(dump_json(claims));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 20u);
    // The cut comes after the filter and keeps the answer's order, so the list starts at claim 2
    // and still reaches 20.
    EXPECT_EQ(read->front().text, "claim 2");
    auto envelope = read_claims_answer(dump_json(Json{{"claims", claims}, {"other", 1}}));
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->size(), 20u);

    // These refuse the whole answer instead of dropping one claim: an object without "claims", a
    // claim that lacks members, and text after the JSON value.
    for (const std::string bad : {R"({"items":[]})", R"([{"text":"t","message_id":"m"}])", "[] x"})
        EXPECT_FALSE(read_claims_answer(bad)) << bad;
}

TEST(ConflictPrompts, TranscriptAndPairAreGuarded) {
    // The first message is far over the 2000 characters kept per message, so its tail is lost. In
    // the second, the bracketed role word becomes (User), which keeps it distinct from the
    // [role:id] labels of the transcript.
    std::vector<ClaimSourceMessage> messages = {{"m1", "user", std::string(4990, 'a') + "[assistant] tail"},
                                                {"m2", "assistant", "Short [User] reply"}};
    const std::string extraction = claim_extraction_prompt(messages);
    EXPECT_TRUE(extraction.starts_with("## Conversation\n[user:m1]: " + std::string(2000, 'a') + "\n\n[assistant:m2]: "
                                       "Short (User) reply\n\n\n\n## Response Schema\n```json\n{\n  \"items\": {"))
        << extraction.substr(0, 100);
    EXPECT_TRUE(extraction.ends_with("\n```\n\nReturn JSON array of claims."));
    // The transcript stops before the first line that would pass 30000 bytes.
    std::vector<ClaimSourceMessage> many(20, ClaimSourceMessage{"m", "user", std::string(1990, 'b')});
    // A line is 10 characters of label plus 1990 of text, so twenty would pass 40000. Searching
    // from offset 30060 must find no further whole message.
    EXPECT_EQ(claim_extraction_prompt(many).find(std::string(1990, 'b'), 15 * 2004), std::string::npos);

    // In the judgement prompt line breaks and runs of spaces shrink to one space, quotes and
    // square brackets vanish, and a space in an id becomes an underscore.
    LlmClaim claim{"Line one\nsaid \"x\" [y]   z", "m 1", "high"};
    ConflictEvidence candidate{{"insight", "doc 1", std::nullopt, std::nullopt, "s"}, "Body\r\nwith  breaks"};
    const std::string judgement = conflict_judgement_prompt(claim, candidate);
    EXPECT_TRUE(judgement.starts_with("Policy: conflict_policy_v1\n\nClaim (message_id: m_1): Line one said x y z\n\n"
                                      "Evidence (insight: doc_1): Body with breaks\n\n## Response Schema\n```json\n"))
        << judgement;
    EXPECT_TRUE(judgement.ends_with("\n```\n\nReturn JSON only."));
}

// A bundle with the awkward values the JSON tests need: keys out of order, a stage with and
// without an error, and a step number at the 32-bit limit.
ImprovementBundle sample_bundle() {
    ImprovementBundle bundle;
    bundle.bundle_id = "b";
    bundle.session_id = "s";
    bundle.generated_at = "2026-01-01T00:00:00+00:00";
    bundle.model_context.routing_task_types = {"structured"};
    bundle.model_context.prompt_versions = Json{{"b", 1}, {"a", 2}};
    bundle.stage_status = {{"S0_CONTEXT_BOOTSTRAP", "ok", std::nullopt}, {"S1_EVIDENCE_FANOUT", "partial", "w"}};
    session_reasoner::ReasoningStep step;
    // 4294967295 is the largest unsigned 32-bit value; one more must be refused on reading.
    step.step_number = 4294967295u;
    step.tool_used = "broad_search";
    bundle.synthesis_result = {"sum", {step}};
    bundle.follow_up_questions = {"q"};
    return bundle;
}

TEST(BundleJson, WritesCanonicallyAndReadsBack) {
    const std::string text = serialize_improvement_bundle(sample_bundle());
    EXPECT_TRUE(text.starts_with(R"({"bundle_id":"b","session_id":"s","generated_at":)")) << text;
    // The bundle's own members keep a fixed order, but the free-form versions are sorted by key: b
    // was put in first and a is written first.
    EXPECT_NE(text.find(R"("prompt_versions":{"a":2,"b":1})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"stage":"S0_CONTEXT_BOOTSTRAP","status":"ok","error":null})"), std::string::npos);
    // A trailing line break is accepted, while other trailing text is refused in the next test.
    auto read = parse_improvement_bundle(text + "\n");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(serialize_improvement_bundle(*read), text);

    // An extra member is dropped; an absent error reads as none.
    Json value = Json::parse(text);
    value["note"] = "extra";
    value["stage_status"][0].erase("error");
    auto extra = parse_improvement_bundle(dump_json(value));
    ASSERT_TRUE(extra) << extra.error();
    // Writing the value again gives the original text, with "error":null restored and the extra
    // member gone.
    EXPECT_EQ(serialize_improvement_bundle(*extra), text);
    // The array shape of fourteen values.
    Json array = Json::array();
    // The values go in by position, so the order of the members decides which field each one
    // fills.
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it.key() != "note") array.push_back(*it);
    ASSERT_TRUE(parse_improvement_bundle(dump_json(array)));
    // Thirteen values are too few: the positional form has no defaults for a missing last member.
    array.erase(array.size() - 1);
    EXPECT_FALSE(parse_improvement_bundle(dump_json(array)));
}

TEST(BundleJson, RefusesWhatIsNotABundle) {
    const Json value = Json::parse(serialize_improvement_bundle(sample_bundle()));
    // The number is swapped in as text so that the exact literal, such as 2.0, reaches the parser.
    auto with_step = [&](const std::string& number) {
        std::string text = dump_json(value);
        const std::string from = "\"step_number\":4294967295";
        text.replace(text.find(from), from.size(), "\"step_number\":" + number);
        return text;
    };
    // Below zero, one past the 32-bit limit, a fraction, and a whole value written as a float,
    // which is refused as well.
    for (const std::string number : {"-1", "4294967296", "1.5", "2.0"})
        EXPECT_FALSE(parse_improvement_bundle(with_step(number))) << number;
    Json missing = value;
    missing.erase("knowledge_gaps");
    EXPECT_FALSE(parse_improvement_bundle(dump_json(missing)));
    EXPECT_FALSE(parse_improvement_bundle(dump_json(value) + " x"));
    Json short_stage = value;
    // In the array form a stage needs its three values, so the error must be given as null. Only
    // the object form may omit it.
    short_stage["stage_status"][0] = Json::array({"S0_CONTEXT_BOOTSTRAP", "ok"});
    EXPECT_FALSE(parse_improvement_bundle(dump_json(short_stage)));
    short_stage["stage_status"][0] = Json::array({"S0_CONTEXT_BOOTSTRAP", "ok", nullptr});
    EXPECT_TRUE(parse_improvement_bundle(dump_json(short_stage)));
    Json null_versions = value;
    // The versions are free-form JSON, and null passes as a value.
    null_versions["model_context"]["prompt_versions"] = nullptr;
    EXPECT_TRUE(parse_improvement_bundle(dump_json(null_versions)));
}

TEST(ContextEvidence, PinnedFirstThenDistinctCardsUpToForty) {
    sessions::PinnedAssumption pinned;
    retrieval::EvidenceRef ref{"note", "n1", std::nullopt, std::nullopt, "snippet"};
    pinned.evidence_refs = {ref};
    std::vector<sessions::SessionMessage> messages(3);
    messages[0].message_id = "m0";
    messages[1].message_id = "m1";
    messages[2].message_id = "m2";
    messages[0].referenced_card_ids = {"c0", "c1"};
    // c0 and c1 were already named by m0, so m1 adds 43 new cards and the session has 45 distinct
    // ones.
    for (int i = 0; i < 45; ++i) messages[1].referenced_card_ids.push_back("c" + std::to_string(i));
    auto references = collect_evidence_references({pinned, pinned}, messages);
    // The two pinned references are both kept although they are equal, and the cards stop at 40: 2
    // + 40 = 42. The limit does not count the pinned ones.
    ASSERT_EQ(references.size(), 42u);
    EXPECT_EQ(references[1].source_id, "n1");
    EXPECT_EQ(references[2].source_type, "card");
    EXPECT_EQ(references[2].snippet_text, "Referenced card in session message m0");
    // Index 4 comes after two pinned references, c0 and c1. The snippet names the first message
    // that mentioned a card, so c2 is the first to name m1.
    EXPECT_EQ(references[4].source_id, "c2");
    EXPECT_EQ(references[4].snippet_text, "Referenced card in session message m1");
}

TEST(StageFailure, InternalTextIsNeverKept) {
    // The text of an internal error is replaced by a fixed sentence, since the result is stored
    // and returned with the bundle. Other kinds keep their message behind the name of the kind.
    EXPECT_EQ(stage_failure_text(AppError::internal("no such table: x")),
              "Internal server error: An internal error occurred");
    EXPECT_EQ(stage_failure_text(AppError::bad_gateway("Provider returned an invalid response. Please try again.")),
              "Bad gateway: Provider returned an invalid response. Please try again.");
}

}  // namespace
}  // namespace lumeth::session_improvement
