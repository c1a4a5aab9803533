// POST /api/v1/outputs/:id/retrieve-evidence over real HTTP on a vault whose notes the job
// workers indexed (keyword rows and vectors from a fake embedding service): the entries in
// retrieval's order with their JSON form, the sufficiency judgement on both sides of its
// bar, the limits, the search text, the output never citing itself, and the refusals.
#include <gtest/gtest.h>

#include "generation_fixture.h"

namespace lumeth::outputs_test {
namespace {

class Evidence : private BlankProviders, public OutputsFixture {
protected:
    Evidence() { server.state().providers->store(testing::fake_openai_registry(fake)); }

    std::string create_note(const std::string& title, const std::string& body) const {
        auto created = call("POST", "/api/v1/notes", Json{{"title", title}, {"body", body}});
        EXPECT_EQ(created.status, 201u) << created.body;
        return created.json().value("note_id", std::string());
    }
    // Waits until `n` IndexNote jobs of the vault have completed.
    void await_indexing(std::int64_t n) const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            ASSERT_EQ(count("SELECT COUNT(*) FROM job WHERE job_type = 'IndexNote' AND status = 'failed'"), 0);
            if (count("SELECT COUNT(*) FROM job WHERE job_type = 'IndexNote' AND status = 'completed'") >= n) return;
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "no " << n << " completed IndexNote jobs";
    }
    testing::HttpResponse evidence(const std::string& output_id, const Json& body, const std::string& token = {}) const {
        return call("POST", "/api/v1/outputs/" + output_id + "/retrieve-evidence", body, token);
    }

    fakes::FakeLlmServer fake;
};

TEST_F(Evidence, SufficientOnlyWhenThreeHitsAreFoundByTwoSearches) {
    for (const char* body : {"Solar panels on the roof cut the power bill.", "Roof solar panels need a south face.",
                             "Panels on a flat roof need frames.", "Solar power pays back in eight years."})
        create_note(std::string("Solar note: ") + body, body);
    create_note("Gardening", "Tomatoes need sun and water.");
    await_indexing(5);
    const std::string id = new_output("Solar panels", "standard");
    exec("UPDATE output SET goal = 'roof' WHERE doc_id = ?", id);

    // The title and goal are searched: notes found by the keyword and the semantic search.
    auto found = evidence(id, Json::object());
    ASSERT_EQ(found.status, 200u) << found.body;
    const Json strong = found.json();
    EXPECT_EQ(testing::members(strong), (std::vector<std::string>{"evidence", "has_sufficient_evidence", "warning"}));
    ASSERT_GE(strong["evidence"].size(), 3u);
    int above = 0;
    for (const auto& item : strong["evidence"]) {
        EXPECT_NE(item["doc_id"], id);
        const auto names = testing::members(item);
        ASSERT_GE(names.size(), 7u);
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 7),
                  (std::vector<std::string>{"doc_id", "doc_type", "title", "snippet", "score", "source", "anchor_id"}));
        EXPECT_TRUE(item["anchor_id"].is_null());
        if (item["score"].get<double>() > 0.03) ++above;
    }
    EXPECT_GE(above, 3);
    EXPECT_EQ(strong["has_sufficient_evidence"], true);
    EXPECT_TRUE(strong["warning"].is_null());

    // Words no note holds: only the semantic search finds anything, and that is not enough.
    auto weak = evidence(id, Json{{"query", "quixotic zeppelin"}});
    ASSERT_EQ(weak.status, 200u) << weak.body;
    const Json judged = weak.json();
    EXPECT_FALSE(judged["evidence"].empty());
    for (const auto& item : judged["evidence"]) EXPECT_LE(item["score"].get<double>(), 0.03) << item;
    EXPECT_EQ(judged["has_sufficient_evidence"], false);
    EXPECT_EQ(judged["warning"], "Limited evidence found. Consider adding more notes or sources about this topic.");
}

TEST_F(Evidence, LimitsSearchTextAndRefusals) {
    for (int i = 0; i < 22; ++i) create_note("Harbor log " + std::to_string(i), "Boats in the harbor, entry " + std::to_string(i));
    await_indexing(22);
    const std::string id = new_output("Harbor");
    struct Case {
        Json body;
        std::size_t entries;
    };
    const Case cases[] = {
        {Json::object(), 20u},
        {Json{{"limit", nullptr}}, 20u},
        {Json{{"limit", 0}}, 1u},
        {Json{{"limit", 3}}, 3u},
        {Json{{"limit", 500}}, 22u},
        {Json{{"query", "   "}, {"limit", 2}}, 2u},
    };
    for (const auto& c : cases) {
        auto r = evidence(id, c.body);
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.json()["evidence"].size(), c.entries) << c.body;
    }
    EXPECT_EQ(evidence(id, Json{{"limit", -1}}).status, 422u);

    // A viewer reads evidence; another vault's output and a missing one are not found.
    EXPECT_EQ(evidence(id, Json::object(), add_member("viewer").token).status, 200u);
    const auto other = server.create_account();
    const std::string theirs = new_output("Theirs", "standard", other.token);
    for (const std::string& missing : {theirs, std::string("missing")}) {
        auto r = evidence(missing, Json::object());
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, not_found("Output not found: " + missing));
    }
    // The title and goal together may exceed what a search takes.
    const std::string wordy = new_output(chars("a", 500));
    exec("UPDATE output SET goal = ? WHERE doc_id = ?", chars("b", 1600), wordy);
    auto too_long = evidence(wordy, Json::object());
    EXPECT_EQ(too_long.status, 400u);
    EXPECT_EQ(too_long.body, bad_request("Query text too long (max 2000 bytes)"));
}

// Without picked documents the outline and the draft take the retrieved entries: 20 for an
// outline, 30 for a draft, 15 for a draft that carries a session's context.
TEST_F(Evidence, GenerationsRetrieveTheirOwnNumberOfEntries) {
    for (int i = 0; i < 32; ++i) create_note("Harbor log " + std::to_string(i), "Boats in the harbor, entry " + std::to_string(i));
    await_indexing(32);
    const std::string id = new_output("Harbor boats");
    const std::string session = insert_session(account.vault_id, "Harbor");
    const Json outline = Json::array({Json{{"id", "s"}, {"title", "Boats"}, {"level", 1}}});
    struct Case {
        const char* route;
        Json body;
        std::size_t blocks;
    };
    const Case cases[] = {
        {"generate-outline", Json::object(), 20u},
        {"generate-draft", Json{{"outline", outline}}, 30u},
        {"generate-draft", Json{{"outline", outline}, {"session_id", session}}, 15u},
        {"generate-draft", Json{{"outline", outline}, {"session_id", "gone"}}, 30u},
    };
    for (const auto& c : cases) {
        StreamClient client(server.port(), "/api/v1/outputs/" + id + "/" + c.route, dump_json(c.body), account.token);
        ASSERT_TRUE(client.read_to_end(20s));
        // The notes' entity extraction jobs call the same service meanwhile: the generation's own request is
        // the last one whose system prompt speaks of quoted content.
        std::optional<Json> sent;
        for (const auto& request : fake.requests()) {
            if (request.path() != "/v1/chat/completions") continue;
            Json body = request.json();
            if (body["messages"][0].value("content", std::string()).find("QUOTED_CONTENT_START") != std::string::npos)
                sent = std::move(body);
        }
        ASSERT_TRUE(sent) << c.route;
        const std::string evidence = (*sent)["messages"][1]["content"];
        std::size_t blocks = 0;
        for (auto at = evidence.find("[QUOTED_CONTENT_START"); at != std::string::npos;
             at = evidence.find("[QUOTED_CONTENT_START", at + 1))
            ++blocks;
        EXPECT_EQ(blocks, c.blocks) << c.route << " " << c.body;
        EXPECT_EQ(evidence.find(id), std::string::npos);
    }
}

}  // namespace
}  // namespace lumeth::outputs_test
