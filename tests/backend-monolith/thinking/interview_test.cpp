// The perspective interview: the anchor's JSON form as a table, and interviews over HTTP
// for each kind of anchor with the model's answer scripted on the fake provider.
#include "lumeth/backend/services/perspective_interview/interview.h"
#include "thinking_fixture.h"

namespace lumeth::thinking_test {
namespace {

using perspective_interview::InterviewRequest;
using perspective_interview::PerspectiveAnchor;

// The anchor text becomes the "perspective" member of a request body with a fixed question, so a
// table row passes through the request's own decoding. A failure in parsing and one in decoding
// both come back as the error text, and the table does not tell them apart.
Result<InterviewRequest, std::string> read_request(const std::string& anchor) {
    auto doc = parse_json_document(R"({"question":"q","perspective":)" + anchor + "}");
    if (!doc) return std::unexpected(doc.error());
    return decode_json<InterviewRequest>(*doc);
}

TEST(InterviewAnchor, ReadingRules) {
    // The defaults describe an opinion profile with an empty value. Rows that must be refused can
    // leave kind and value out, since these are compared just for accepted rows.
    struct Case {
        const char* json;
        bool ok;
        PerspectiveAnchor::Kind kind = PerspectiveAnchor::Kind::OpinionProfile;
        const char* value = "";
    };
    // The rows fix these rules: type names match by exact case, key order is free, unknown keys
    // are ignored, and a repeated key is refused both in the anchor and inside its data. An entity
    // name may be empty but not missing. The opinion profile takes no data or null, yet an empty
    // object is refused.
    const Case cases[] = {
        {R"({"type":"opinion_profile"})", true},
        {R"({"type":"opinion_profile","data":null})", true},
        {R"({"type":"opinion_profile","data":{}})", false},
        {R"({"data":{"entity_id":"e1"},"type":"entity","extra":1})", true, PerspectiveAnchor::Kind::Entity, "e1"},
        {R"({"type":"Entity","data":{"entity_id":"e1"}})", false},
        {R"({"type":"entity_by_name","data":{}})", false},
        {R"({"type":"entity_by_name","data":{"name":""}})", true, PerspectiveAnchor::Kind::EntityByName, ""},
        {R"({"type":"claim_cluster","data":{"claim_kind":"belief","x":2}})", true, PerspectiveAnchor::Kind::ClaimCluster,
         "belief"},
        {R"({"type":"claim_cluster","data":{"claim_kind":5}})", false},
        {R"({"type":"entity","type":"entity","data":{"entity_id":"e"}})", false},
        {R"({"type":"entity","data":{"entity_id":"a","entity_id":"b"}})", false},
        {R"({"data":{"entity_id":"e"}})", false},
    };
    for (const auto& c : cases) {
        auto request = read_request(c.json);
        EXPECT_EQ(request.has_value(), c.ok) << c.json;
        // A row whose outcome differs from the table has already been reported above. The guard
        // keeps the field checks from reading a request that was refused, or from comparing
        // default values for a row that should have failed.
        if (request && c.ok) {
            EXPECT_EQ(request->perspective.kind, c.kind) << c.json;
            EXPECT_EQ(request->perspective.value, c.value) << c.json;
        }
    }
}

class InterviewRoute : public ThinkingFixture {
protected:
    HttpResponse interview(const std::string& session_id, const Json& body) const {
        return call("POST", "/api/v1/sessions/" + session_id + "/interview", body);
    }
    // Without a field the anchor has no "data" key at all, which is the form the opinion profile
    // needs, because an object there is refused. With a field, the inner braces hold one key and
    // value pair, which Json turns into an object such as {"entity_id": "e1"}.
    static Json view(const std::string& type, const std::string& field = {}, const std::string& value = {}) {
        if (field.empty()) return Json{{"type", type}};
        return Json{{"type", type}, {"data", {{field, value}}}};
    }
};

// Five rows are stored about the bee and four come back: two mentions first, then two relations,
// with the newer of each pair ahead. The rejected relation is left out.
TEST_F(InterviewRoute, EntityAnchorGathersMentionsAndRelations) {
    const std::string sid = session("Bees");
    const std::string bee = entity("Honey Bee"), flower = entity("Clover"), hive = entity("Hive");
    // The dates matter. The mention on the older note is added first, so an answer in insertion
    // order would fail the checks on evidence 0 and 1.
    const auto older = note("Pollination", "Bees carry pollen between clover flowers.", "2024-01-01 00:00:00");
    const auto newer = note("Hives", "A hive holds thousands of bees.", "2024-03-01 00:00:00");
    mention(bee, older);                                       // no anchor: the chunk's text
    // The anchor's quote is padded with spaces and is expected back trimmed, as "thousands of
    // bees".
    mention(bee, newer, anchor(newer, "  thousands of bees  "));  // anchored, newest first
    // This relation gets an evidence row and so is reported as "relation". The bare one below has
    // none and becomes "relation_inferred". The bare one also has the lower confidence, 0.5
    // against 0.9, but the later date, and it is expected first, so confidence does not set the
    // order.
    const std::string quoted = relation(bee, "pollinates", flower, 0.9, "inferred", "2024-02-01 00:00:00");
    evidence(quoted, anchor(older, "carry pollen"));
    const std::string bare = relation(hive, "houses", bee, 0.5, "edited", "2024-04-01 00:00:00");
    relation(bee, "stings", hive, 0.5, "rejected");

    // The scripted answer is untidy in three ways: it sits in a code fence, its confidence is
    // padded and in capitals, and it has no caveats. The checks below expect the fence gone,
    // "high", and an empty list.
    script("```json\n{\"answer\":\"Bees pollinate [1].\",\"confidence\":\" HIGH \"}\n```");
    auto r = interview(sid, Json{{"question", "  What do bees do?  "}, {"perspective", view("entity", "entity_id", bee)}});
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json j = r.json();
    // Comparing lists fixes the order of the response's fields as well as their names, so moving a
    // field breaks this check too.
    EXPECT_EQ(members(j), (std::vector<std::string>{"session_id", "question", "perspective_label", "answer", "evidence",
                                                    "confidence", "caveats", "generated_at"}));
    EXPECT_EQ(j["question"], "What do bees do?");
    EXPECT_EQ(j["perspective_label"], "From 'Honey Bee' perspective (KG entity)");
    EXPECT_EQ(j["answer"], "Bees pollinate [1].");
    EXPECT_EQ(j["confidence"], "high");
    EXPECT_EQ(j["caveats"], Json::array());
    // An ASSERT is needed here because the lines below read elements 0 to 3 by index. With a
    // shorter list the test must stop before it reaches them.
    ASSERT_EQ(j["evidence"].size(), 4u) << j["evidence"].dump();
    EXPECT_EQ(j["evidence"][0]["source_type"], "entity_mention");
    EXPECT_EQ(j["evidence"][0]["quoted_text"], "thousands of bees");
    EXPECT_EQ(j["evidence"][0]["doc_title"], "Hives");
    EXPECT_EQ(j["evidence"][0]["relevance_note"],
              "This quote mentions 'Honey Bee' in note document " + newer.doc_id);
    EXPECT_EQ(j["evidence"][1]["source_type"], "mention_chunk");
    EXPECT_EQ(j["evidence"][1]["quoted_text"], "Bees carry pollen between clover flowers.");
    // Without a quote to show, the text is built from the names at both ends and the relation's
    // verb. The source is then the relation's own id, and there is no document title.
    EXPECT_EQ(j["evidence"][2], (Json{{"source_type", "relation_inferred"}, {"source_id", bare},
                                      {"quoted_text", "[Relation] Hive houses Honey Bee"}, {"doc_title", nullptr},
                                      {"relevance_note",
                                       "Inferred from knowledge graph edge \u2014 no direct quote available"}}));
    EXPECT_EQ(j["evidence"][3]["source_type"], "relation");
    EXPECT_EQ(j["evidence"][3]["relevance_note"], "This relation connects 'Honey Bee' and 'Clover' via 'pollinates'");

    const auto sent = chats();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(system_text(sent[0]), "You are synthesizing a perspective-based answer for a knowledge query.");
    const std::string prompt = user_text(sent[0]);
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    // It ends at "source_id=", since the id that follows differs from run to run.
    EXPECT_EQ(prompt.rfind("Perspective: From 'Honey Bee' perspective (KG entity)\nQuestion: What do bees do?\n\n"
                           "Available evidence from the knowledge base:\n[1] source_type=entity_mention; source_id=",
                           0),
              0u)
        << prompt;
    EXPECT_NE(prompt.find("; title=Hives\nQUOTE: \"thousands of bees\"\nRELEVANCE: This quote mentions"),
              std::string::npos);
    // The response above shows "[Relation]" while the prompt has "(Relation)". Evidence text loses
    // its square brackets on the way to the model, where [1] and the like number the items. A
    // missing title is written as "(untitled)".
    EXPECT_NE(prompt.find("title=(untitled)\nQUOTE: \"(Relation) Hive houses Honey Bee\""), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("Respond with JSON:\n{\n  \"answer\": \"...\",\n  \"confidence\": "
                          "\"high|medium|low|insufficient_evidence\",\n  \"caveats\": [\"...\", \"...\"]\n}"),
              std::string::npos);

    // Limit 1: the newest mention only.
    script(R"({"answer":"a","confidence":"certain","caveats":["c"]})");
    // The limit of 0 is raised to 1 and does not empty the list. The name " bee " still finds
    // "Honey Bee", so the lookup ignores outer spaces and case and accepts part of a name.
    auto one = interview(sid, Json{{"question", "q"}, {"perspective", view("entity_by_name", "name", " bee ")},
                                   {"max_evidence", 0}});
    ASSERT_EQ(one.status, 200u) << one.body;
    EXPECT_EQ(one.json()["evidence"].size(), 1u);
    // "certain" is not among the four levels the prompt offers, so it is replaced by "low" and the
    // request still succeeds.
    EXPECT_EQ(one.json()["confidence"], "low");
    EXPECT_EQ(one.json()["caveats"], Json::parse(R"(["c"])"));
}

TEST_F(InterviewRoute, ClaimClustersAndTheOpinionProfile) {
    const std::string sid = session("Money");
    // Insertion order is low, high, medium, and newest first would give low, medium, high. The
    // expected order is high, medium, low, so neither of those two can pass.
    claim("belief", "Low one", "2024-01-03 00:00:00", "low");
    const std::string high = claim("belief", "High one", "2024-01-01 00:00:00", "high");
    claim("belief", "Medium one", "2024-01-02 00:00:00", "medium");
    // One claim gets an evidence row. Its entry must then carry the row's source type, source id
    // and snippet, while the two claims without a row quote their own statement under the type
    // "claim".
    exec("INSERT INTO claim_evidence (evidence_id, claim_id, source_type, source_id, snippet_text, ordinal) "
         "VALUES ('ev1', ?, 'note', 'n-1', 'From the note', 0)",
         high);
    script(R"({"answer":"ok","confidence":"medium"})");
    auto r = interview(sid, Json{{"question", "Why save?"}, {"perspective", view("claim_cluster", "claim_kind", "belief")}});
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json j = r.json();
    EXPECT_EQ(j["perspective_label"], "From your belief claims");
    ASSERT_EQ(j["evidence"].size(), 3u);
    EXPECT_EQ(j["evidence"][0], (Json{{"source_type", "note"}, {"source_id", "n-1"}, {"quoted_text", "From the note"},
                                      {"doc_title", nullptr},
                                      {"relevance_note", "This belief claim contributes to the requested cluster"}}));
    EXPECT_EQ(j["evidence"][1]["quoted_text"], "Medium one");
    EXPECT_EQ(j["evidence"][1]["source_type"], "claim");
    EXPECT_EQ(j["evidence"][2]["quoted_text"], "Low one");

    // A kind without claims: the fixed answer and no model call.
    auto none = interview(sid, Json{{"question", "q"}, {"perspective", view("claim_cluster", "claim_kind", "fact")}});
    ASSERT_EQ(none.status, 200u);
    EXPECT_EQ(none.json()["answer"], "No relevant evidence found in the knowledge base for this perspective.");
    EXPECT_EQ(none.json()["confidence"], "insufficient_evidence");
    EXPECT_EQ(none.json()["perspective_label"], "From your fact claims");
    // chats() holds the calls of the whole test, so the 1 is the first interview's call, and the
    // interview without claims has added nothing.
    EXPECT_EQ(chats().size(), 1u);

    // The profile: principles first, then beliefs, at most the limit; a prose answer falls back.
    claim("principle", "Pay yourself first", "2024-01-04 00:00:00");
    script("I cannot answer in JSON, sorry.");
    // One principle and three beliefs are stored, and the limit of 2 keeps the principle and one
    // belief. The principle was added last, so its first place comes from its kind and not from
    // insertion.
    auto profile = interview(sid, Json{{"question", "q"}, {"perspective", view("opinion_profile")}, {"max_evidence", 2}});
    ASSERT_EQ(profile.status, 200u) << profile.body;
    const Json p = profile.json();
    EXPECT_EQ(p["perspective_label"], "From your opinion profile (principles + beliefs + preferences)");
    ASSERT_EQ(p["evidence"].size(), 2u);
    EXPECT_EQ(p["evidence"][0]["quoted_text"], "Pay yourself first");
    EXPECT_EQ(p["evidence"][0]["relevance_note"], "From your opinion profile item");
    // An answer that cannot be parsed is not an error for the client: the status stays 200, the
    // evidence is returned, and fixed texts take the place of the answer and the caveats.
    EXPECT_EQ(p["answer"],
              "Unable to synthesize a structured answer from the available evidence. Please review the evidence "
              "directly.");
    EXPECT_EQ(p["confidence"], "insufficient_evidence");
    EXPECT_EQ(p["caveats"],
              Json::parse(R"(["LLM response could not be parsed as structured JSON. Raw evidence is still provided."])"));
}

TEST_F(InterviewRoute, RefusalsAndErrors) {
    const std::string sid = session("Mine");
    const Json profile = view("opinion_profile");
    // Both the session and the question are wrong here. The reply is about the question, which
    // shows that it is checked before the session is looked up.
    EXPECT_EQ(interview("missing", Json{{"question", "  "}, {"perspective", profile}}).body,
              bad_request("question is required"));
    // In UTF-8 "é" takes two bytes, so this question has 2000 characters in 4000 bytes and passes:
    // the limit counts characters. No claim has the kind "x", so the fixed answer comes back and
    // no model reply has to be scripted.
    EXPECT_EQ(interview(sid, Json{{"question", chars("é", 2000)}, {"perspective", view("claim_cluster", "claim_kind", "x")}})
                  .status,
              200u);
    EXPECT_EQ(interview(sid, Json{{"question", chars("é", 2001)}, {"perspective", profile}}).body,
              bad_request("question too long (max 2000 chars)"));
    // A note's id exists as a document, but it does not name a session and must be answered like
    // an unknown id.
    const std::string note_id = note("A note", "text").doc_id;
    EXPECT_EQ(interview(note_id, Json{{"question", "q"}, {"perspective", profile}}).body,
              not_found("Session not found: " + note_id));
    EXPECT_EQ(interview(sid, Json{{"question", "q"}, {"perspective", view("entity", "entity_id", "nope")}}).body,
              not_found("Entity 'nope' not found"));
    // The message repeats the name as it was sent, with its outer spaces.
    EXPECT_EQ(interview(sid, Json{{"question", "q"}, {"perspective", view("entity_by_name", "name", " zz ")}}).body,
              not_found("No entity found matching name ' zz '"));
    // A type in the wrong case fails while the body is decoded and gives 422, before an entity
    // could be looked up.
    EXPECT_EQ(interview(sid, Json{{"question", "q"}, {"perspective", view("Entity", "entity_id", "e")}}).status, 422u);
    EXPECT_EQ(interview(sid, Json{{"question", "q"}}).status, 422u);

    // The profile needs at least one claim here. Without evidence the interview would return its
    // fixed answer and never reach the provider.
    claim("principle", "Rest", "2024-01-01 00:00:00");
    // Two refusals are queued for one interview, so a second attempt would meet the same 429 as
    // the first, and the status has to reach the client.
    script_status(429, fakes::openai_error("slow"));
    script_status(429, fakes::openai_error("slow"));
    auto limited = interview(sid, Json{{"question", "q"}, {"perspective", profile}});
    EXPECT_EQ(limited.status, 429u) << limited.body;

    // This request goes straight to the server without a token, unlike those sent through call(),
    // and must be turned away with 401.
    EXPECT_EQ(server.request("POST", "/api/v1/sessions/" + sid + "/interview", "{}").status, 401u);
    auto get = call("GET", "/api/v1/sessions/" + sid + "/interview");
    EXPECT_EQ(get.status, 405u);
    EXPECT_EQ(get.header("allow"), "POST");
}

}  // namespace
}  // namespace lumeth::thinking_test
