// The records of think sessions and their readers: the stored summary and context, the
// origin's written form, the pain-signal body, the insight triplet, the concept-map
// records with their hidden items, the list preview and the suppression signature.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lumeth/backend/services/session_insights/triplet.h"
#include "lumeth/backend/services/sessions/graph.h"
#include "lumeth/backend/services/sessions/listing.h"
#include "lumeth/domain/sessions/context.h"

namespace lumeth::sessions {
namespace {

using session_insights::parse_session_triplet;
using session_insights::Provenance;
using session_insights::serialize_session_triplet;

std::string chars_of(char c, std::size_t n) { return std::string(n, c); }

// The five lists besides key_points, without enclosing braces, so a case can put its own
// key_points in front and add the closing brace. Cases that damage one of these lists have to
// spell out the whole object.
const std::string kLists =
    R"("decisions":["d"],"assumptions":[],"open_questions":[],"next_actions":[],"references":[])";

// The reader takes an object holding all six lists, or an array of exactly six lists by position.
// Unknown object members are ignored, but a missing, null, mistyped or repeated member refuses the
// whole text; nothing is repaired or defaulted.
TEST(SessionSummaryReader, AcceptsTheStoredFormsOnly) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // The refused arrays hold five and seven lists, one either side of the required six. After the
    // closing brace, spaces and a newline are accepted while " x" is refused, so the reader must
    // consume the text to its end.
    const Case cases[] = {
        {R"({"key_points":["k"],)" + kLists + "}", true},
        {R"({"key_points":["k"],"extra":5,)" + kLists + "}", true},
        {R"({"key_points":["k"],"decisions":[],"assumptions":[],"open_questions":[],"next_actions":[]})", false},
        {R"({"key_points":["k"],"decisions":null,"assumptions":[],"open_questions":[],"next_actions":[],"references":[]})",
         false},
        {R"({"key_points":[1],)" + kLists + "}", false},
        {R"({"key_points":["a"],"key_points":["b"],)" + kLists + "}", false},
        {R"([["k"],[],[],[],[],[]])", true},
        {R"([["k"],[],[],[],[]])", false},
        {R"([["k"],[],[],[],[],[],[]])", false},
        {R"({"key_points":["k"],)" + kLists + "} x", false},
        {R"({"key_points":["k"],)" + kLists + "}  \n", true},
        {"\"text\"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_session_summary(c.text).has_value(), c.accepted) << c.text;
}

TEST(SessionSummaryReader, WritesTheObjectInAlphabeticalOrder) {
    // Each value is the first letter of the list it belongs to, so the expected text also shows
    // how positions map to names: key_points, decisions, assumptions, open_questions,
    // next_actions, references. A swapped position would put a letter under the wrong name.
    auto summary = parse_session_summary(R"([["k"],["d"],["a"],["q"],["n"],["r"]])");
    ASSERT_TRUE(summary);
    EXPECT_EQ(dump_json(session_summary_object(*summary)),
              R"({"assumptions":["a"],"decisions":["d"],"key_points":["k"],"next_actions":["n"],)"
              R"("open_questions":["q"],"references":["r"]})");
}

// Reading never reports an error: text that is absent or refused yields mode "coaching" and no
// origin. Refusal covers the whole context, so a valid "organize" beside a malformed origin is
// lost too.
TEST(SessionContextReader, FallsBackToCoachingWithoutOrigin) {
    struct Case {
        std::optional<std::string> text;
        std::string mode;
        std::optional<std::string> origin;  // its written form
    };
    // The mode may be a string or an object such as {"organize":null}; the value 1 in place of
    // null is refused, and so is the capitalised "Organize". An origin needs its origin_type, and
    // a missing context_doc_ids becomes [] while a null one is refused. In array form the origin
    // has five positions, so ["note","n1"] fails where the five-value one reads, its null
    // positions being left out when written.
    const Case cases[] = {
        {std::nullopt, "coaching", std::nullopt},
        {R"({"session_mode":"organize","origin":null})", "organize", std::nullopt},
        {R"({"session_mode":{"organize":null}})", "organize", std::nullopt},
        {R"({"origin":{"origin_type":"note","origin_id":"n1"}})", "coaching",
         R"({"origin_type":"note","origin_id":"n1","context_doc_ids":[]})"},
        {R"({"session_mode":"Organize"})", "coaching", std::nullopt},
        {R"({"session_mode":null,"origin":{"origin_type":"note"}})", "coaching", std::nullopt},
        {R"({"origin":{"origin_id":"n1"}})", "coaching", std::nullopt},
        {R"({"session_mode":"organize","session_mode":"organize"})", "coaching", std::nullopt},
        {"[]", "coaching", std::nullopt},
        {R"(["organize"])", "coaching", std::nullopt},
        {R"(["organize",["note",null,"T",null,["d1"]]])", "organize",
         R"({"origin_type":"note","title":"T","context_doc_ids":["d1"]})"},
        {R"({"session_mode":"organize","origin":["note","n1"]})", "coaching", std::nullopt},
        {R"({"origin":{"origin_type":"note","context_doc_ids":null}})", "coaching", std::nullopt},
        {R"({"session_mode":{"organize":1}})", "coaching", std::nullopt},
        {"not json", "coaching", std::nullopt},
    };
    for (const auto& c : cases) {
        const SessionContext context = parse_session_context(c.text);
        EXPECT_EQ(context.session_mode, c.mode) << c.text.value_or("NULL");
        // A mismatch ends the test here, so the dereference below runs only when the context
        // really holds an origin.
        ASSERT_EQ(context.origin.has_value(), c.origin.has_value()) << c.text.value_or("NULL");
        if (c.origin) {
            EXPECT_EQ(dump_json(encode_json(*context.origin)), *c.origin);
        }
    }
}

// The writer is more forgiving than the reader: it trims and lowercases the mode, so " Organize "
// is stored as "organize", and it stores any unknown mode as "coaching". Text it produces
// therefore carries a mode that the reader accepts.
TEST(SessionContextWriter, WritesTheModeFirstAndOnlyThePresentOriginMembers) {
    EXPECT_EQ(serialize_session_context("coaching", std::nullopt), R"({"session_mode":"coaching"})");
    EXPECT_EQ(serialize_session_context(" Organize ", std::nullopt), R"({"session_mode":"organize"})");
    EXPECT_EQ(serialize_session_context("anything", std::nullopt), R"({"session_mode":"coaching"})");
    // The three optional members are unset and the document list is empty. The unset ones
    // disappear from the text, but context_doc_ids is still written as [].
    const SessionOriginContext bare{"note", std::nullopt, std::nullopt, std::nullopt, {}};
    const std::string text = serialize_session_context("organize", bare);
    EXPECT_EQ(text, R"({"session_mode":"organize","origin":{"origin_type":"note","context_doc_ids":[]}})");
    const SessionContext back = parse_session_context(text);
    ASSERT_TRUE(back.origin);
    // Members left out of the text must come back unset, not as empty strings.
    EXPECT_FALSE(back.origin->origin_id || back.origin->title || back.origin->seed);
}

TEST(PainSignalBody, ReadsAnObjectOrAOneValueArray) {
    struct Case {
        std::string body;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"text":"stuck","more":1})", true},
        {R"(["stuck"])", true},
        {"{}", false},
        {R"({"text":1})", false},
        {"[]", false},
        {R"({"text":"a","text":"b"})", false},
    };
    for (const auto& c : cases) {
        // Parsing and decoding are separate steps. The parser has to accept every body here, even
        // the one that repeats "text", so each refusal in the table comes from the decoder.
        auto doc = parse_json_document(c.body);
        ASSERT_TRUE(doc) << c.body;
        EXPECT_EQ(decode_json<UpdatePainSignalRequest>(*doc).has_value(), c.accepted) << c.body;
    }
}

// A complete item with its members in the order the writer uses, which lets the same text stand in
// both the input and the expected output.
const std::string kItem =
    R"({"id":"a1","kind":"assumption","text":"It works","confidence":"high","evidence_links":[]})";
// Inserts the given text between evidence_policy and the closing brace. Text that is not empty
// must start with a comma, or the result is not valid JSON.
std::string triplet_with(const std::string& rest) {
    return R"({"generated_at":"2024-05-01T10:00:00+00:00","assumptions":[)" + kItem +
           R"(],"tensions":[],"next_steps":[],"evidence_policy":"evidence_first_v1")" + rest + "}";
}

// Each accepted text is compared with its full written form, which pins down member order,
// filled-in defaults and dropped members together.
TEST(SessionTripletRecord, ReadsDefaultsAndWritesTheCanonicalForm) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> written;  // none: refused
    };
    // What the writer adds when the optional members are absent: null for most, but [] for
    // pain_signals. It follows directly on the comma that ends the head below.
    const std::string base_tail =
        R"("model_info":null,"evidence_policy":"evidence_first_v1","output_evidence_strength":null,)"
        R"("output_evidence_notes":null,"pain_signals":[],"principle_candidate":null})";
    const std::string head = R"({"generated_at":"2024-05-01T10:00:00+00:00","assumptions":[)" + kItem +
                             R"(],"tensions":[],"next_steps":[],)";
    // Absent and null differ for pain_signals: absent reads as [], null refuses the triplet. For
    // output_evidence_notes, null and [] are both kept as they are. A principle with only its text
    // gains empty lists and an empty status. In array form the first six positions are required,
    // the sixth being evidence_policy; the four after it take defaults. One item without its kind
    // refuses the whole triplet.
    const Case cases[] = {
        {"no pain signals", triplet_with(""), head + base_tail},
        {"null pain signals", triplet_with(R"(,"pain_signals":null)"), std::nullopt},
        {"plural candidates dropped", triplet_with(R"(,"principle_candidates":[{"text":"x"}],"extra":1)"),
         head + base_tail},
        {"item without kind",
         R"({"generated_at":"t","assumptions":[{"id":"a","text":"t","confidence":"c","evidence_links":[]}],)"
         R"("tensions":[],"next_steps":[],"evidence_policy":"p"})",
         std::nullopt},
        {"principle with text only", triplet_with(R"(,"principle_candidate":{"text":"Ship small"})"),
         head + R"("model_info":null,"evidence_policy":"evidence_first_v1","output_evidence_strength":null,)"
                R"("output_evidence_notes":null,"pain_signals":[],"principle_candidate":{"text":"Ship small",)"
                R"("when_applies":[],"evidence_refs":[],"status":""}})"},
        {"empty notes kept", triplet_with(R"(,"output_evidence_notes":[])"),
         head + R"("model_info":null,"evidence_policy":"evidence_first_v1","output_evidence_strength":null,)"
                R"("output_evidence_notes":[],"pain_signals":[],"principle_candidate":null})"},
        {"missing evidence policy", R"({"generated_at":"t","assumptions":[],"tensions":[],"next_steps":[]})",
         std::nullopt},
        {"array with five values", R"(["t",[],[],[],null])", std::nullopt},
        {"array with six values", R"(["t",[],[],[],null,"p"])",
         R"({"generated_at":"t","assumptions":[],"tensions":[],"next_steps":[],"model_info":null,)"
         R"("evidence_policy":"p","output_evidence_strength":null,"output_evidence_notes":null,"pain_signals":[],)"
         R"("principle_candidate":null})"},
        {"trailing text", triplet_with("") + " x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto triplet = parse_session_triplet(c.text);
        ASSERT_EQ(triplet.has_value(), c.written.has_value()) << c.name;
        if (!triplet) continue;
        const std::string written = serialize_session_triplet(*triplet);
        EXPECT_EQ(written, *c.written) << c.name;
        // What the writer produced reads back to the same text.
        auto again = parse_session_triplet(written);
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(serialize_session_triplet(*again), written) << c.name;
    }
}

// An unset model_id is left out altogether, unlike the triplet's own optional members, which are
// written as null.
TEST(SessionTripletRecord, ProvenanceLeavesOutAnUnknownModel) {
    EXPECT_EQ(dump_json(encode_json(Provenance{"openai", std::nullopt})), R"({"provider_name":"openai"})");
    EXPECT_EQ(dump_json(encode_json(Provenance{"openai", std::string("gpt")})),
              R"({"provider_name":"openai","model_id":"gpt"})");
}

TEST(SessionMapRecords, ReadArraysWriteObjectsAndHideByTrimmedKeys) {
    // The array stops after the three required values; the remaining three fields stay unset and
    // are written as null.
    auto nodes = parse_session_map_nodes(R"([["n1","Name","concept"]])");
    ASSERT_TRUE(nodes);
    EXPECT_EQ(dump_json(encode_json(*nodes)),
              R"([{"entity_id":"n1","canonical_name":"Name","entity_type":"concept","confidence":null,)"
              R"("rationale":null,"source_message_id":null}])");
    EXPECT_FALSE(parse_session_map_nodes(R"([{"entity_id":"n1"}])"));
    EXPECT_FALSE(parse_session_map_edges("[] x"));

    // The key trims each part before joining with "|", so " a ", "b\t" and " rel " give "a|b|rel".
    // Without trimming, this edge would miss its hidden key below.
    const SessionMapEdge padded{" a ", "b\t", " rel ", 0.8f, std::nullopt, std::nullopt};
    EXPECT_EQ(edge_hide_key(padded), "a|b|rel");

    std::vector<SessionMapNode> map_nodes = {
        {"a", "A", "concept", {}, {}, {}}, {"b", "B", "concept", {}, {}, {}}, {"c", "C", "concept", {}, {}, {}}};
    std::vector<SessionMapEdge> map_edges = {
        {"a", "b", "rel", {}, {}, {}}, {"b", "c", "rel", {}, {}, {}}, {"c", "a", "rel", {}, {}, {}}, padded};
    // Both vectors are edited in place. Hiding b must also remove edges that end at it: b-c has no
    // hidden key of its own, so only its endpoint removes it. The edge c-a has two visible ends,
    // so only its key does.
    retain_visible_graph_items(map_nodes, map_edges, {"b"}, {"c|a|rel", "a|b|rel"});
    ASSERT_EQ(map_nodes.size(), 2u);
    EXPECT_EQ(map_nodes[1].entity_id, "c");
    EXPECT_TRUE(map_edges.empty());  // a-b and b-c touch b; c-a and the padded edge have hidden keys
}

TEST(SessionListPreview, CleansMarkupAndCuts) {
    struct Case {
        std::string text;
        std::optional<std::string> preview;
    };
    // The cut is at 120 characters, with the ellipsis added on top: 200 become 120 plus the
    // ellipsis, and exactly 120 stay unchanged. With 119 letters and " bcd" the cut falls just
    // after the space, which is trimmed, leaving 119 and the ellipsis. Text made up of markup
    // alone gives no preview instead of an empty one.
    const Case cases[] = {
        {"**Goal:** ship `beta` (soon)", "Goal: ship beta soon"},
        {"###", std::nullopt},
        {"", std::nullopt},
        {"see [the page](https://example.com/x)", "see the page https example.com/x"},
        {"  many   spaces\n\tand lines ", "many spaces and lines"},
        {chars_of('a', 200), chars_of('a', 120) + "\u2026"},
        {chars_of('a', 119) + " bcd", chars_of('a', 119) + "\u2026"},
        {chars_of('a', 120), chars_of('a', 120)},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_preview(c.text), c.preview) << c.text;
}

// Both spellings in the first check reduce to "a|b|rel" before the signature is taken. The "Ärger"
// pair shows that case folding reaches beyond ASCII; the signature has 64 characters even for this
// short text.
TEST(SessionGraphSuppression, SignatureIgnoresCaseAndSurroundingSpace) {
    EXPECT_EQ(suppression_signature("a|B|Rel"), suppression_signature(" A|b|REL "));
    EXPECT_EQ(suppression_signature("Ärger").size(), 64u);
    EXPECT_EQ(suppression_signature("Ärger"), suppression_signature("ärger"));
    EXPECT_NE(suppression_signature("a|b|rel"), suppression_signature("a|b|rel2"));
}

}  // namespace
}  // namespace lumeth::sessions
