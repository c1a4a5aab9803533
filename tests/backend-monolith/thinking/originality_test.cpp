// The originality engine: the evidence list and its rendering as tables, and candidate
// and draft requests over HTTP reading the session's triplet and reasoning snapshot, with
// the model's answers scripted on the fake provider.
#include "lumeth/backend/services/originality/engine.h"
#include "lumeth/backend/services/session_snapshot/snapshot.h"
#include "thinking_fixture.h"

namespace lumeth::thinking_test {
namespace {

using originality::EvidenceLineForm;
using session_snapshot::ExpansionEvidence;

TEST(OriginalityEvidence, ListsAndLines) {
    // The first item gathers what rendering has to change: a line break, double quotes, square
    // brackets and a space in the chunk id, along with an empty title. The second has an empty
    // document id and no chunk.
    const std::vector<ExpansionEvidence> items = {
        {"d1", "note", "", "line\n\"quoted\" [x]", std::string("c 1")},
        {"", "user_provided", "Evidence 2", "plain", std::nullopt},
    };
    // In the snippet a line break becomes a space, double quotes become single ones and square
    // brackets become round. The chunk id "c 1" turns into "c_1", and an absent one reads "none".
    // An empty title leaves two spaces, as nothing closes the gap.
    EXPECT_EQ(originality::render_evidence_block(items, EvidenceLineForm::Candidate),
              "[0] (note)  (doc_id: d1, chunk_id: c_1): line 'quoted' (x)\n"
              "[1] (user_provided) Evidence 2 (doc_id: , chunk_id: none): plain");
    // The number is the position in the list passed in. The same item was [1] in the block above
    // and is Evidence 0 here, where it stands alone. The draft form also uses a round-bracket
    // label.
    EXPECT_EQ(originality::render_evidence_block({items[1]}, EvidenceLineForm::Draft),
              "(Evidence 0) (user_provided) Evidence 2 (doc_id: , chunk_id: none): plain");
    EXPECT_EQ(originality::render_evidence_block({}, EvidenceLineForm::Draft), "");
    // A snippet of 500 characters is cut to 400, with no mark to show the cut.
    EXPECT_EQ(originality::render_evidence_block({{"d", "note", "t", chars("y", 500), std::nullopt}},
                                                 EvidenceLineForm::Candidate),
              "[0] (note) t (doc_id: d, chunk_id: none): " + chars("y", 400));

    // Titles count from 1 while rendered labels count from 0, so "Evidence 1" appears on the line
    // labelled (Evidence 0). An empty snippet keeps its place, so the numbering does not shift.
    auto users = originality::user_evidence_items({"a", ""});
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].title, "Evidence 1");
    EXPECT_EQ(users[1].snippet, "");

    // Five snapshot items and twelve search hits make 17, and the list stops at 12. The snapshot's
    // items go in first and fill places 0 to 4, then h0 to h6 fill places 5 to 11, and the last
    // five hits are dropped.
    session_snapshot::ReasoningSnapshot snapshot;
    for (int i = 0; i < 5; ++i) snapshot.top_evidence.push_back({"s" + std::to_string(i), "note", "t", "s", {}});
    std::vector<ExpansionEvidence> hits;
    for (int i = 0; i < 12; ++i) hits.push_back({"h" + std::to_string(i), "note", "t", "s", {}});
    auto list = originality::candidate_evidence(snapshot, hits);
    ASSERT_EQ(list.size(), 12u);
    EXPECT_EQ(list[4].doc_id, "s4");
    EXPECT_EQ(list[5].doc_id, "h0");
    EXPECT_EQ(list[11].doc_id, "h6");

    // The parser matches by exact case and gives no value for an unknown or absent name, which
    // leaves the choice of a default to its caller.
    EXPECT_EQ(originality::parse_thesis_source_type(std::string("principle_driven")), "principle_driven");
    EXPECT_FALSE(originality::parse_thesis_source_type(std::string("Principle_Driven")));
    EXPECT_FALSE(originality::parse_thesis_source_type(std::nullopt));
}

class SynthesizeRoute : public ThinkingFixture {
protected:
    HttpResponse synthesize(const std::string& session_id, const Json& body) const {
        return call("POST", "/api/v1/think-sessions/" + session_id + "/synthesize", body);
    }
    // The payload is stored as plain text without a check, so a test can also store something that
    // is not JSON. The other columns hold filler values.
    void triplet(const std::string& session_id, const std::string& payload) const {
        exec("INSERT INTO session_insight_triplet (session_id, json_payload, generated_at, evidence_policy, updated_at) "
             "VALUES (?, ?, 't', 'p', 't')",
             session_id, payload);
    }
    // The message count decides whether the snapshot is used: it has to agree with the number of
    // messages the session has when the request comes in.
    void snapshot(const std::string& session_id, std::int32_t messages) const {
        session_snapshot::ReasoningSnapshot s;
        s.session_id = session_id;
        s.top_evidence.push_back({"snap-doc", "note", "Snap", "from the snapshot", std::string("snap-chunk")});
        s.tensions = {"Tension [one]"};
        s.candidate_thesis_hints = {"hint a", "hint b"};
        s.message_count = messages;
        s.generated_at = "2024-01-01T00:00:00+00:00";
        // In a helper a failed ASSERT returns from the helper alone. The failure is recorded, but
        // the calling test goes on.
        ASSERT_TRUE(session_snapshot::save_reasoning_snapshot(*server.pool(), s));
    }
};

// The first request sees a snapshot that matches the session, the second one that has gone stale.
// Both replies come from scripted answers, and the recorded prompts show what was read from the
// database.
TEST_F(SynthesizeRoute, CandidatesReadTheTripletAndTheSnapshot) {
    const std::string sid = session("Urban farming");
    message(sid, "user", "Rooftops [user] could feed cities", "2024-01-01 00:00:01");
    // The note shares "urban" and "farming" with the session's topic, so the search can find it
    // even though the request names no topic.
    note("Rooftop farms", "Urban rooftop farming feeds neighbourhoods.");
    triplet(sid, R"({"tensions":["cost"],"assumptions":[],"next_steps":{}})");
    // The session has one message at this point, and the snapshot says 1, so it counts as current.
    snapshot(sid, 1);
    claim("principle", "Local first", "2024-01-01 00:00:00");

    // Three cases in one answer: a good thesis with untidy text, a blank one that must disappear,
    // and one whose source type and confidence are unknown words.
    script_json(Json{{"theses",
                      {{{"thesis", "  Roofs are farms  "}, {"source_type", "TENSION_RESOLUTION"},
                        {"supporting_evidence_indices", {1, 0, 1, 2}}, {"confidence", " High"}},
                       {{"thesis", "   "}, {"source_type", "x"}, {"confidence", "low"}},
                       {{"thesis", "Second"}, {"source_type", "analogy"}, {"confidence", "certain"}}}}});
    auto r = synthesize(sid, Json::object());
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json j = r.json();
    EXPECT_EQ(members(j), (std::vector<std::string>{"session_id", "candidate_theses", "draft", "generated_at"}));
    EXPECT_TRUE(j["draft"].is_null());
    ASSERT_EQ(j["candidate_theses"].size(), 2u);
    const Json first = j["candidate_theses"][0];
    EXPECT_EQ(members(first),
              (std::vector<std::string>{"id", "thesis", "source_type", "supporting_evidence", "confidence"}));
    EXPECT_EQ(first["thesis"], "Roofs are farms");
    EXPECT_EQ(first["source_type"], "tension_resolution");
    EXPECT_EQ(first["confidence"], "high");
    // Indices 1, 0, 1, 2 give the note, the snapshot item and the note again. The model's order is
    // kept and a repeated index is not removed.
    ASSERT_EQ(first["supporting_evidence"].size(), 3u);  // index 2 is past the two items
    EXPECT_EQ(first["supporting_evidence"][0]["title"], "Rooftop farms");
    EXPECT_EQ(first["supporting_evidence"][1]["doc_id"], "snap-doc");
    // Unknown words fall back to fixed defaults: "analogy" becomes "pattern_synthesis" and
    // "certain" becomes "medium". The thesis itself is kept.
    EXPECT_EQ(j["candidate_theses"][1]["source_type"], "pattern_synthesis");
    EXPECT_EQ(j["candidate_theses"][1]["confidence"], "medium");

    const std::string prompt = user_text(chats().at(0));
    // The brackets inside the message become round, so "[user]" in square brackets is left to the
    // role label in front of it.
    EXPECT_NE(prompt.find("Conversation (recent):\n[user] Rooftops (user) could feed cities\n\nOpinion profile:\n"
                          "Principles:\n- Local first"),
              std::string::npos)
        << prompt;
    // Snapshot items come before search hits. The numbers [0] and [1] are the ones the model's
    // supporting indices refer to, so a change in this order would attach different evidence to a
    // thesis.
    EXPECT_NE(prompt.find("Evidence:\n[0] (note) Snap (doc_id: snap-doc, chunk_id: snap-chunk): from the snapshot\n"
                          "[1] (note) Rooftop farms (doc_id: "),
              std::string::npos)
        << prompt;
    // The triplet is not copied as stored. It was saved with "tensions" first and appears with its
    // keys sorted and indented, so it has been parsed and written out again.
    EXPECT_NE(prompt.find("Existing insight triplet (if any):\n{\n  \"assumptions\": [],\n  \"next_steps\": {},\n"
                          "  \"tensions\": [\n    \"cost\"\n  ]\n}"),
              std::string::npos)
        << prompt;
    // Here the square brackets are removed, not replaced: "Tension [one]" becomes "Tension one",
    // while evidence and messages get round brackets.
    EXPECT_NE(prompt.find("Session reasoning snapshot context (if any):\nSnapshot tensions:\n- Tension one\n"
                          "Candidate thesis hints:\n- hint a\n- hint b\n\nGenerate candidate theses as JSON only."),
              std::string::npos)
        << prompt;
    // The length in bytes stands in for the whole system text, so a change of wording that alters
    // the length fails here and the number has to be updated with it.
    EXPECT_EQ(system_text(chats().at(0)).size(), 1013u);

    // One more message makes the snapshot stale; max_theses 1 keeps the first candidate.
    message(sid, "assistant", "Indeed", "2024-01-01 00:00:02");
    script_json(Json{{"theses", {{{"thesis", "A"}, {"source_type", "x"}, {"confidence", "low"}},
                                 {{"thesis", "B"}, {"source_type", "x"}, {"confidence", "low"}}}}});
    // A limit of 0 is raised to 1, so one of the two theses remains. A blank topic is accepted as
    // well.
    auto one = synthesize(sid, Json{{"max_theses", 0}, {"topic", "  "}});
    ASSERT_EQ(one.status, 200u) << one.body;
    EXPECT_EQ(one.json()["candidate_theses"].size(), 1u);
    EXPECT_NE(user_text(chats().at(1)).find("Session reasoning snapshot context (if any):\n(none)"), std::string::npos);
}

// A draft request takes another path than the candidates: the thesis comes from the request, the
// model writes the sections, and the single candidate in the response is built from what was sent.
TEST_F(SynthesizeRoute, UnreadableTripletIsAbsentAndDraftsAThesis) {
    const std::string sid = session("Drafting", std::nullopt);
    // A stored triplet that cannot be parsed must not fail the request, which is expected to end
    // with 200.
    triplet(sid, "not json {");
    claim("principle", "Say \"no\" often", "2024-01-01 00:00:00");
    // The sections cover a grounding in mixed case, a blank content and an unknown grounding. The
    // answer has no "principles_applied" at all.
    script_json(Json{{"title", "On roofs"},
                     {"sections",
                      {{{"content", " Roofs grow food [Evidence 0] "}, {"grounding", "Cited_Fact"}},
                       {{"content", "  "}, {"grounding", "synthesis"}},
                       {{"content", "Maybe"}, {"grounding", "fact"}}}}});
    auto r = synthesize(sid, Json{{"draft_thesis",
                                   {{"thesis", "  Roofs feed cities  "},
                                    {"source_type", "Principle_Driven"},
                                    {"supporting_evidence_snippets", {"Line [one]\nsecond"}}}}});
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json j = r.json();
    ASSERT_EQ(j["candidate_theses"].size(), 1u);
    const Json c = j["candidate_theses"][0];
    // The response returns the thesis with its outer spaces, while the prompt checked below has it
    // trimmed.
    EXPECT_EQ(c["thesis"], "  Roofs feed cities  ");
    // "Principle_Driven" differs in case from the known name, so the default replaces it. The
    // model's own source type was lowered first in the candidates test, but a request's is not.
    EXPECT_EQ(c["source_type"], "pattern_synthesis");
    EXPECT_EQ(c["confidence"], "medium");
    // The snippet comes back untouched, with its brackets and line break. The clean-up seen in the
    // prompt applies to the prompt alone. Without a chunk the "chunk_id" key is left out, not set
    // to null.
    EXPECT_EQ(c["supporting_evidence"],
              Json::parse(R"([{"doc_id":"","doc_type":"user_provided","title":"Evidence 1","snippet":"Line [one]\nsecond"}])"));
    // The blank section is gone and "Cited_Fact" is lowered, while the unknown "fact" becomes
    // "synthesis". Content keeps its outer spaces, and the missing list of principles turns into
    // an empty one.
    EXPECT_EQ(j["draft"], Json::parse(R"({"title":"On roofs","sections":[
        {"content":" Roofs grow food [Evidence 0] ","grounding":"cited_fact"},
        {"content":"Maybe","grounding":"synthesis"}],"principles_applied":[]})"));
    // A principle loses its double quotes altogether, whereas the evidence lines turn them into
    // single ones.
    const auto sent = chats().at(0);
    EXPECT_NE(system_text(sent).find("influence framing:\n- Say no often\n\nReturn JSON: {"), std::string::npos)
        << system_text(sent);
    // The whole prompt is compared. The session has no purpose and no messages, so those places
    // stay empty, and the evidence is just the snippet from the request.
    EXPECT_EQ(user_text(sent), "Session topic: Drafting\nSession purpose: \n\nThesis:\nRoofs feed cities\n\n"
                               "Recent conversation:\n\n\nEvidence:\n(Evidence 0) (user_provided) Evidence 1 (doc_id: , "
                               "chunk_id: none): Line (one) second\n\nReturn JSON only.");
    EXPECT_EQ(sent["temperature"], 0.35);
}

TEST_F(SynthesizeRoute, RefusalsAndErrors) {
    const std::string sid = session("Mine");
    const std::string other = session("Theirs", "analysis", server.create_account().vault_id);
    // The thesis is both blank and longer than 5000 characters, and it is sent to two sessions to
    // show which check answers first.
    const Json blank = Json{{"draft_thesis", {{"thesis", chars(" ", 6000)}}}};
    // The session belongs to another account's vault. It is reported as not found, and that comes
    // before the thesis is checked.
    EXPECT_EQ(synthesize(other, blank).body, not_found("Session not found: " + other));
    // Trimming comes before the length check: 6000 spaces leave nothing, so the thesis is empty
    // and not too long.
    EXPECT_EQ(synthesize(sid, blank).body, bad_request("draft_thesis.thesis cannot be empty"));
    EXPECT_EQ(synthesize(sid, Json{{"draft_thesis", {{"thesis", chars("é", 5001)}}}}).body,
              bad_request("draft_thesis.thesis too long (max 5000 chars)"));
    // Negative and fractional limits fail while the body is decoded, unlike 0, which is accepted
    // and raised.
    EXPECT_EQ(synthesize(sid, Json{{"max_theses", -1}}).status, 422u);
    EXPECT_EQ(synthesize(sid, Json{{"max_theses", 2.5}}).status, 422u);
    EXPECT_EQ(synthesize(sid, Json{{"draft_thesis", Json::object()}}).status, 422u);

    // A null limit is accepted, for otherwise the reply would be 422. The request then fails
    // because the model offered no thesis at all.
    script_json(Json{{"theses", Json::array()}});
    EXPECT_EQ(synthesize(sid, Json{{"max_theses", nullptr}}).body, testing::kInternal);
    // A confidence of the wrong type fails the whole answer, while an unknown word would just get
    // the default.
    script_json(Json{{"theses", {{{"thesis", "t"}, {"source_type", "x"}, {"confidence", 3}}}}});
    EXPECT_EQ(synthesize(sid, Json::object()).body, testing::kInternal);
    // A section without "grounding" is an error, although an unknown grounding is not. The thesis
    // has exactly 5000 characters in 10000 bytes, so it passes the length check and reaches the
    // model.
    script_json(Json{{"title", "t"}, {"sections", {{{"content", "c"}}}}});
    EXPECT_EQ(synthesize(sid, Json{{"draft_thesis", {{"thesis", chars("é", 5000)}}}}).body, testing::kInternal);

    EXPECT_EQ(server.request("POST", "/api/v1/think-sessions/" + sid + "/synthesize", "{}").status, 401u);
    auto get = call("GET", "/api/v1/think-sessions/" + sid + "/synthesize");
    EXPECT_EQ(get.status, 405u);
    EXPECT_EQ(get.header("allow"), "POST");
}

}  // namespace
}  // namespace lumeth::thinking_test
