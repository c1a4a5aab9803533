// The session reasoner: its pure pieces (normalisation, key terms, relevant statements,
// open questions) as tables, and whole runs over HTTP with the planner and the synthesis
// scripted on the fake provider.
#include "lumeth/backend/services/session_reasoner/records.h"
#include "thinking_fixture.h"

namespace lumeth::thinking_test {
namespace {

using session_reasoner::ReasoningStep;

TEST(ReasonerInputs, NormalisesTheRequest) {
    struct Case {
        std::optional<std::uint64_t> max_steps;
        std::optional<bool> include_opinion;
        std::uint32_t budget;
        bool opinion;
    };
    // The step budget is held between 2 and 4 and is 3 when nothing is asked for: 0 and 1 give 2,
    // and 9 gives 4. The opinion profile is included unless the request says false.
    const Case cases[] = {{std::nullopt, std::nullopt, 3, true}, {0, false, 2, false}, {1, true, 2, true},
                          {2, {}, 2, true},                      {3, {}, 3, true},     {4, {}, 4, true},
                          {9, {}, 4, true}};
    for (const auto& c : cases) {
        auto input = session_reasoner::normalize_reason_request({"  q  ", c.max_steps, c.include_opinion});
        ASSERT_TRUE(input);
        EXPECT_EQ(input->question, "q");
        EXPECT_EQ(input->step_budget, c.budget);
        EXPECT_EQ(input->include_opinion, c.opinion);
    }
    // A question of spaces and a line break counts as missing, since trimming comes first. The
    // length limit below counts characters, so 5000 two-byte letters still pass.
    EXPECT_EQ(session_reasoner::normalize_reason_request({" \n ", {}, {}}).error().message(), "query is required");
    EXPECT_TRUE(session_reasoner::normalize_reason_request({chars("é", 5000), {}, {}}));
    EXPECT_EQ(session_reasoner::normalize_reason_request({chars("é", 5001), {}, {}}).error().message(),
              "query too long (max 5000 chars)");
}

// At most two words are kept, in the order of the question and joined by a comma. From "How does
// Alice relate to Bob?" the words "How", "does" and "to" are passed over, "Alice" and "relate" are
// taken, and "Bob?" comes too late. Case and punctuation stay as typed. A question without a
// usable word gives no value. "Alice,Bob" has no space and so is one word, which makes the last
// result look like three.
TEST(ReasonerInputs, KeyTerms) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"How does Alice relate to Bob?", "Alice,relate"},
        {"Is Bob's plan viable?", "Bob's,plan"},
        {"Where is Bob?", "Bob?"},
        {"Is 3D printing viable?", "printing,viable?"},
        {"What is it?", std::nullopt},
        {"ALICE! and bob", "ALICE!,bob"},
        {"Alice,Bob then", "Alice,Bob,then"},
    };
    for (const auto& [question, terms] : cases) EXPECT_EQ(session_reasoner::extract_key_terms(question), terms) << question;
}

TEST(ReasonerInputs, RelevantStatements) {
    // The entries differ in their statement alone, so the other fields cannot explain a difference
    // in the selection.
    auto entries = [](std::vector<std::string> statements) {
        std::vector<trust::OpinionProfileEntry> out;
        for (auto& s : statements) out.push_back(trust::OpinionProfileEntry{"id", s, "high", "t", {}});
        return out;
    };
    // Hits are counted without regard to case and inside longer words. "Plan budgets yearly"
    // scores 2 for "plan" and "budget", "Travel light" scores 1, and "Save money first" scores 0
    // and is left out.
    EXPECT_EQ(session_reasoner::select_relevant_statements(
                  "plan budget travel", entries({"Save money first", "Travel light", "Plan budgets yearly"})),
              (std::vector<std::string>{"Plan budgets yearly", "Travel light"}));
    // When no statement scores, the first two are returned in their given order, so a profile with
    // entries still contributes something. With one entry the result is that one.
    EXPECT_EQ(session_reasoner::select_relevant_statements("zzz qqq", entries({"One", "Two", "Three"})),
              (std::vector<std::string>{"One", "Two"}));
    EXPECT_EQ(session_reasoner::select_relevant_statements("zzz", entries({"One"})), (std::vector<std::string>{"One"}));
    EXPECT_TRUE(session_reasoner::select_relevant_statements("zzz", {}).empty());
    // "art" scores on "start"; a word twice in the question counts twice.
    EXPECT_EQ(session_reasoner::select_relevant_statements("art art cat", entries({"the cat", "a start"})),
              (std::vector<std::string>{"a start", "the cat"}));
}

TEST(ReasonerInputs, OpenQuestionsFromSignals) {
    // Each inner list holds the signals of one step. The other fields are fillers.
    auto steps = [](std::vector<std::vector<std::string>> signals) {
        std::vector<ReasoningStep> out;
        for (auto& s : signals) out.push_back(ReasoningStep{1, "t", "i", "s", 0, s});
        return out;
    };
    // The first three questions each answer one signal, and the last three are general ones used
    // to fill up the list.
    const std::string focused = "Which additional primary sources can provide direct evidence for the core query?";
    const std::string graph = "Which entities are missing from the graph that would clarify causal paths?";
    const std::string broad = "Which related areas or adjacent concepts haven't been explored yet?";
    const std::string g1 = "What evidence would most decisively confirm or falsify the current synthesis?";
    const std::string g2 = "Where do conflicting interpretations still remain unresolved?";
    const std::string g3 = "What assumptions are being made that haven't been explicitly examined?";
    using Q = std::vector<std::string>;
    // With no steps there are no signals, and the three general questions are returned alone, so
    // the list need not reach four.
    EXPECT_EQ(session_reasoner::open_questions_from_signals({}), (Q{g1, g2, g3}));
    EXPECT_EQ(session_reasoner::open_questions_from_signals(steps({{"limited_broad_results"}})), (Q{broad, g1, g2, g3}));
    // Two signals give two questions in the order of their steps, and g1 and g2 fill the list up
    // to four. The third general question no longer fits.
    EXPECT_EQ(session_reasoner::open_questions_from_signals(
                  steps({{"insufficient_focused_results"}, {}, {}, {"weak_graph_connectivity"}})),
              (Q{focused, graph, g1, g2}));
    // Signals are compared exactly. A capital letter or a leading space makes them unknown, and
    // then they add nothing.
    EXPECT_EQ(session_reasoner::open_questions_from_signals(steps({{"Weak_graph_connectivity", " limited_broad_results"}})),
              (Q{g1, g2, g3}));
}

class ReasonRoute : public ThinkingFixture {
protected:
    HttpResponse reason(const std::string& session_id, const Json& body, const std::string& token = {}) const {
        return call("POST", "/api/v1/sessions/" + session_id + "/reason", body, token);
    }
};

// One run passes through the fixed first two steps, a step chosen by the planner, and the
// synthesis. The model is scripted twice, in the order in which the run asks: the plan first, then
// the synthesis.
TEST_F(ReasonRoute, RunsEveryStepAndSynthesises) {
    const std::string sid = session("Garden planning");
    message(sid, "user", "I want tomatoes [assistant] here", "2024-01-01 00:00:01");
    note("Tomato notes", "Tomatoes need sunlight and rich compost to grow well.");
    note("Compost", "Compost feeds tomatoes that need sunlight.");
    const std::string alice = entity("Tomato"), bob = entity("Sunlight"), carol = entity("Compost");
    // The relations form a chain from Tomato over Sunlight to Compost. Both touch one of the two
    // entities the planner names, which gives the two paths counted below.
    relation(alice, "depends_on", bob, 0.9);
    relation(bob, "enables", carol, 0.5);
    // This belief shares three words with the question, and still the claim search returns
    // nothing. The search looks for the whole question text, and the question mark is not in the
    // statement.
    claim("belief", "Tomatoes need sunlight every day", "2024-02-01 00:00:00");
    claim("principle", "Grow what you eat", "2024-02-02 00:00:00");
    claim("preference", "Prefer organic compost", "2024-02-03 00:00:00");

    // The planner's short name "graph" is reported as "graph_path". Its input is trimmed at the
    // ends, but the space before the comma stays.
    script_json(Json{{"tool", "graph"}, {"input", " Tomato , Sunlight "}});
    // Six questions are offered and one is blank. The blank one is dropped before the limit of
    // four applies, so "a" and "b" still fit and "c" does not.
    script("```json\n" + dump_json(Json{{"synthesis", "  Sun matters.  "},
                                        {"open_questions", {" Why? ", "", "How much?", "a", "b", "c"}}}) +
           "\n```");
    auto r = reason(sid, Json{{"query", "  Tomatoes need sunlight?  "}, {"max_steps", 4}});
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json j = r.json();
    EXPECT_EQ(members(j), (std::vector<std::string>{"session_id", "query", "steps", "evidence", "graph_paths",
                                                    "historical_claims", "opinion_influence", "synthesis_notes",
                                                    "open_questions", "generated_at"}));
    EXPECT_EQ(j["query"], "Tomatoes need sunlight?");
    ASSERT_EQ(j["steps"].size(), 3u) << j["steps"].dump();  // the graph step found 2 paths: no step 4
    EXPECT_EQ(j["steps"][0]["tool_used"], "focused_search");
    EXPECT_EQ(members(j["steps"][0]), (std::vector<std::string>{"step_number", "tool_used", "tool_input",
                                                                "tool_output_summary", "evidence_count",
                                                                "uncertainty_signals"}));
    EXPECT_EQ(j["steps"][0]["tool_output_summary"], "Focused search returned 2 evidence items");
    // Two hits still count as too few, so the signal is raised although the step did find
    // evidence.
    EXPECT_EQ(j["steps"][0]["uncertainty_signals"], Json::parse(R"(["insufficient_focused_results"])"));
    EXPECT_EQ(j["steps"][1], Json::parse(R"({"step_number":2,"tool_used":"historical_claims",
        "tool_input":"Tomatoes need sunlight?","tool_output_summary":"Historical claim search returned 0 claims",
        "evidence_count":0,"uncertainty_signals":["no_historical_claims_found"]})"));
    EXPECT_EQ(j["steps"][2]["tool_used"], "graph_path");
    EXPECT_EQ(j["steps"][2]["tool_input"], "Tomato , Sunlight");
    EXPECT_EQ(j["steps"][2]["tool_output_summary"], "Graph traversal returned 2 relation paths from 2 seed entities");
    ASSERT_EQ(j["evidence"].size(), 2u);
    EXPECT_EQ(members(j["evidence"][0]), (std::vector<std::string>{"doc_id", "doc_type", "title", "snippet", "chunk_id",
                                                                   "score", "source", "evidence_tier", "created_at"}));
    EXPECT_EQ(j["evidence"][0]["source"], "focused");
    ASSERT_EQ(j["graph_paths"].size(), 2u);
    EXPECT_EQ(j["graph_paths"][0]["from_entity"], "Tomato");
    EXPECT_EQ(j["graph_paths"][0]["hop_distance"], 1);
    // No evidence row was stored for these relations, so a path has no quote to show.
    EXPECT_TRUE(j["graph_paths"][0]["evidence_quote"].is_null());
    EXPECT_EQ(j["historical_claims"], Json::array());
    // The principle shares no word with the question. It appears because the selection falls back
    // to the first entries when nothing scores.
    EXPECT_EQ(j["opinion_influence"]["principles_applied"], Json::parse(R"(["Grow what you eat"])"));
    EXPECT_EQ(j["synthesis_notes"], "Sun matters.");
    EXPECT_EQ(j["open_questions"], Json::parse(R"(["Why?","How much?","a","b"])"));

    const auto sent = chats();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(system_text(sent[0]), "You are a planner that returns strict JSON only.");
    // The planner is told the result and the signals of the earlier steps. The compared text ends
    // at "0 results", so what follows step 2 is not checked here.
    EXPECT_NE(user_text(sent[0]).find("Found so far: step1=focused_search:2 results, "
                                      "uncertainties=[\"insufficient_focused_results\"]; "
                                      "step2=historical_claims:0 results"),
              std::string::npos)
        << user_text(sent[0]);
    // The planner's answer is a short JSON object, and its call is capped at 200 tokens.
    EXPECT_EQ(sent[0]["max_completion_tokens"], 200);
    EXPECT_EQ(system_text(sent[1]), "You return strict JSON only for synthesis outputs.");
    const std::string prompt = user_text(sent[1]);
    EXPECT_NE(prompt.find("Session topic: Garden planning\nUser's query: Tomatoes need sunlight?\n\nEvidence found:\n- "
                          "(note) "),
              std::string::npos)
        << prompt;
    EXPECT_NE(prompt.find("Historical claims:\n- (none)\n\nOpinion profile (user's principles/beliefs):\nPrinciples:\n- "
                          "Grow what you eat"),
              std::string::npos)
        << prompt;
}

// The requested 1 is raised to 2, so just the two fixed steps run and no planner is needed. As
// neither step finds anything, the synthesis is a fixed text as well.
TEST_F(ReasonRoute, BudgetTwoWithoutAnythingFoundMakesNoModelCall) {
    const std::string sid = session("Empty");
    auto r = reason(sid, Json{{"query", "Quantum gardening"}, {"max_steps", 1}, {"include_opinion", false}});
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json j = r.json();
    EXPECT_EQ(j["steps"].size(), 2u);
    EXPECT_EQ(j["evidence"], Json::array());
    EXPECT_EQ(j["graph_paths"], Json::array());
    // With include_opinion false the field is null, not an object with empty lists.
    EXPECT_TRUE(j["opinion_influence"].is_null());
    EXPECT_EQ(j["synthesis_notes"],
              "No supporting evidence or historical claims were found for the query 'Quantum gardening' in session "
              "'Empty'. Consider adding relevant notes, memories, or sources to your vault before running Deep Reason.");
    // The empty focused search adds its own question, and the general ones fill the list up to
    // four.
    EXPECT_EQ(j["open_questions"].size(), 4u);
    EXPECT_EQ(chats().size(), 0u);
}

TEST_F(ReasonRoute, UnreadablePlannerFallsBackAndStepFourTakesTheOtherTool) {
    const std::string sid = session("Roses");
    claim("belief", "Roses like 100% sun_light", "2024-02-01 00:00:00");
    claim("belief", "Roses like 100 sun light", "2024-02-02 00:00:00");            // % and _ match literally
    // This statement contains the whole question, so its status alone keeps it out of the result.
    claim("belief", "Roses like 100% sun_light too", "2024-02-03 00:00:00", "high", "superseded");
    // Two unreadable answers are scripted: the first for the plan of step 3, the second for the
    // synthesis. Step 4 follows from step 3, as broad search was used and the graph is left.
    script("I think you should search broadly.");
    script("not json");
    auto r = reason(sid, Json{{"query", "Roses like 100% sun_light"}, {"max_steps", 4}});
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json j = r.json();
    ASSERT_EQ(j["steps"].size(), 4u);
    EXPECT_EQ(j["steps"][2]["tool_used"], "broad_search");
    // The fallback plan searches broadly with the question itself.
    EXPECT_EQ(j["steps"][2]["tool_input"], "Roses like 100% sun_light");
    EXPECT_EQ(j["steps"][3]["tool_used"], "graph_path");
    // The graph needs entity names, so its input is the question's key terms, here the first two
    // usable words.
    EXPECT_EQ(j["steps"][3]["tool_input"], "Roses,like");
    EXPECT_EQ(j["steps"][3]["uncertainty_signals"], Json::parse(R"(["weak_graph_connectivity"])"));
    ASSERT_EQ(j["historical_claims"].size(), 1u);
    EXPECT_EQ(j["historical_claims"][0]["statement"], "Roses like 100% sun_light");
    EXPECT_TRUE(j["historical_claims"][0]["superseded_at"].is_null());
    // The fallback text reports what was gathered, with the topic, the question and the counts
    // filled in. The run still ends with 200.
    EXPECT_EQ(j["synthesis_notes"],
              "Evidence was gathered for topic 'Roses' and query 'Roses like 100% sun_light', but structured synthesis "
              "parsing failed. Focused evidence count: 0. Historical claims count: 1. Session purpose: analysis.");
    EXPECT_EQ(j["open_questions"][0], "Which additional primary sources can provide direct evidence for the core query?");
}

TEST_F(ReasonRoute, LongQuestionStillRetrieves) {
    const std::string sid = session("Long");
    note("Orchard", "Apple orchards blossom in spring.");
    script_json(Json{{"synthesis", "ok"}, {"open_questions", Json::array()}});
    // 15 characters and 600 times 8 make 4815, which stays under the limit of 5000. The ASSERT
    // below guards that sum, since a longer question would be refused and would test something
    // else.
    const std::string question = "Apple orchards " + chars("blossom ", 600);
    ASSERT_LE(question.size(), 5000u);
    auto r = reason(sid, Json{{"query", question}, {"max_steps", 2}});
    ASSERT_EQ(r.status, 200u) << r.body;
    // At least one hit is enough here. The point is that a very long question does not leave the
    // search empty.
    EXPECT_GE(r.json()["evidence"].size(), 1u);
    // The model sent an empty list, so the questions are made from the signals and the general
    // ones.
    EXPECT_EQ(r.json()["open_questions"].size(), 4u);
}

TEST_F(ReasonRoute, RefusalsAndErrors) {
    const std::string sid = session("Mine");
    const std::string other = session("Theirs", "analysis", server.create_account().vault_id);
    EXPECT_EQ(reason(sid, Json{{"query", "  "}}).body, bad_request("query is required"));
    EXPECT_EQ(reason(sid, Json{{"query", chars("x", 5001)}}).body, bad_request("query too long (max 5000 chars)"));
    // A session in another account's vault gets the same reply as one that does not exist.
    auto missing = reason(other, Json{{"query", "q"}});
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, not_found("Session not found: " + other));
    // A missing question fails in decoding with 422, while the blank one above is refused by name
    // after decoding.
    EXPECT_EQ(reason(sid, Json{{"max_steps", 2}}).status, 422u);
    EXPECT_EQ(reason(sid, Json{{"query", "q"}, {"max_steps", -1}}).status, 422u);

    // The statement contains the question "Rate limits", so the run has one claim to work with.
    // Without it the fixed text would be returned and the provider would never be called.
    claim("belief", "Rate limits hurt", "2024-02-01 00:00:00");
    script_status(429, fakes::openai_error("slow down"));
    script_status(429, fakes::openai_error("slow down"));
    // A budget of 2 leaves no step to plan, so the refusals meet the synthesis call.
    auto limited = reason(sid, Json{{"query", "Rate limits"}, {"max_steps", 2}});
    EXPECT_EQ(limited.status, 429u) << limited.body;
    // The client gets a fixed message. The provider's own text, "slow down", does not appear in
    // it.
    EXPECT_EQ(limited.body, testing::error_body("TOO_MANY_REQUESTS",
                                                "Too many requests: Provider rate limited the request. Please try "
                                                "again later."));

    EXPECT_EQ(server.request("POST", "/api/v1/sessions/" + sid + "/reason", R"({"query":"q"})").status, 401u);
    auto get = call("GET", "/api/v1/sessions/" + sid + "/reason");
    EXPECT_EQ(get.status, 405u);
    EXPECT_EQ(get.header("allow"), "POST");
}

}  // namespace
}  // namespace lumeth::thinking_test
