// A person whose only provider is a local model server set up in the settings, over HTTP
// against the real backend and its job workers: readiness says what routing lacks while
// the preset never reaches the local server; with the Local-only preset (what the settings
// page and onboarding's local path set) a streamed turn, graph extraction and meaning
// search all reach it. The local-providers switch comes from the backend's own settings,
// as the desktop sets it, not from the environment.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lumeth/backend/services/provider_settings.h"
#include "backend-monolith/providers/providers_fixture.h"

namespace lumeth::provider_settings {
namespace {

using std::string;
using test::ProvidersApi;

class LocalOnly : public ProvidersApi {
protected:
    void SetUp() override {
        ProvidersApi::SetUp();
        // The server's switch is on; the environment's says nothing of it.
        set_setting("LUMETH_LOCAL_PROVIDERS_ENABLED", "false");
    }

    std::vector<string> missing() {
        auto r = call("GET", "/readiness");
        EXPECT_EQ(r.status, 200u) << r.body;
        const Json body = r.json();
        std::vector<string> out;
        for (const auto& text : body["missing_for_full_experience"]) out.push_back(text.get<string>());
        return out;
    }
    bool flag(const string& name) { return call("GET", "/readiness").json()[name].get<bool>(); }

    // Waits until the job of `type` on the document has completed; a failed one ends the
    // wait. (The session's own documents have jobs of the same types.)
    void await_job(const string& type, const string& doc_id) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const string where = " FROM job WHERE vault_id = '" + user.vault_id + "' AND job_type = '" + type +
                             "' AND json_extract(payload, '$.data.doc_id') = '" + doc_id + "'";
        while (std::chrono::steady_clock::now() < deadline) {
            const auto failed = query_text("SELECT error_message" + where + " AND status = 'failed' LIMIT 1");
            ASSERT_FALSE(failed) << type << " failed: " << failed.value_or("");
            if (query_text("SELECT 1" + where + " AND status = 'completed' LIMIT 1")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "no completed " << type << " job";
    }

    testing::HttpResponse turn(const string& session_id) {
        return server->post("/api/v1/think-sessions/" + session_id + "/generate",
                            Json{{"message", "Where do herons wait?"}}, user.token);
    }

    std::size_t streamed_calls() {
        std::size_t n = 0;
        for (const auto& r : local->requests_to("/v1/chat/completions"))
            if (r.json().value("stream", false)) ++n;
        return n;
    }
};

TEST_F(LocalOnly, ALocalProviderAloneServesTurnsGraphAndMeaningSearchOnceRoutingReachesIt) {
    ASSERT_EQ(call("PUT", "/local", Json{{"endpoint_url", local->openai_base_url()}, {"model", "llama3.2"}}).status,
              200u);
    auto session = server->post("/api/v1/think-sessions", Json{{"topic", "Herons"}}, user.token);
    ASSERT_EQ(session.status, 201u) << session.body;
    const string session_id = session.json()["session_id"];

    // The balanced preset proposes no local kind: nothing can chat, embed or extract, and
    // readiness says so instead of calling chat ready; no turn reaches another provider.
    EXPECT_FALSE(flag("chat_ready"));
    EXPECT_FALSE(flag("embeddings_ready"));
    EXPECT_EQ(missing(), (std::vector<string>{string(kMissingCoreText), string(kMissingChatRouteText),
                                              string(kMissingEmbeddingRouteText), string(kMissingGraphRouteText)}));
    EXPECT_NE(turn(session_id).status, 200u);
    EXPECT_EQ(streamed_calls(), 0u);

    // The Local-only preset: every task goes to the local server.
    ASSERT_EQ(call("PUT", "/routing/preset", Json{{"preset", "privacy_first"}}).status, 200u);
    EXPECT_TRUE(flag("chat_ready"));
    EXPECT_TRUE(flag("embeddings_ready"));
    EXPECT_EQ(missing(), std::vector<string>{string(kMissingCoreText)});

    local->set_stream_pieces({"By the ", "water."});
    auto answered = turn(session_id);
    ASSERT_EQ(answered.status, 200u) << answered.body;
    EXPECT_NE(answered.body.find("data: By the "), string::npos) << answered.body;
    EXPECT_NE(answered.body.find("data: water."), string::npos) << answered.body;
    ASSERT_EQ(streamed_calls(), 1u);
    for (const auto& r : local->requests_to("/v1/chat/completions")) {
        if (r.json().value("stream", false)) {
            EXPECT_EQ(r.json()["model"], "llama3.2");
        }
    }

    // A note: its vectors come from the local server, and its graph too.
    local->set_structured_answer(Json{{"entities", Json::array({Json{{"canonical_name", "Grey heron"},
                                                                     {"entity_type", "concept"},
                                                                     {"language_code", nullptr},
                                                                     {"aliases", Json::array()},
                                                                     {"confidence", 0.9}}})},
                                      {"relations", Json::array()},
                                      {"warnings", Json::array()}});
    auto note = server->post("/api/v1/notes",
                             Json{{"title", "Herons"}, {"body", "The grey heron waits in the shallows."}}, user.token);
    ASSERT_EQ(note.status, 201u) << note.body;
    const string note_id = note.json()["note_id"];
    await_job("IndexNote", note_id);
    await_job("ExtractEntities", note_id);
    EXPECT_GE(local->request_count("/v1/embeddings"), 1u);
    EXPECT_NE(query_text("SELECT COUNT(*) FROM entity WHERE vault_id = '" + user.vault_id + "'"), "0");

    auto found = server->post("/api/v1/retrieval/search",
                              Json{{"query", "The grey heron waits in the shallows."},
                                   {"mode", "semantic"},
                                   {"skip_query_rewrite", true}},
                              user.token);
    ASSERT_EQ(found.status, 200u) << found.body;
    ASSERT_FALSE(found.json()["cards"].empty()) << found.body;
    EXPECT_EQ(found.json()["cards"][0]["source"], "semantic");
}

}  // namespace
}  // namespace lumeth::provider_settings
