// Extracting a session's concept map from one message over HTTP, against a fake
// OpenAI-style provider: the reasons of an empty answer, what is stored and when, and a
// store that fails answered as an error.
#include <mutex>

#include "sessions_fixture.h"
#include "support/fakes/fake_providers.h"
#include "support/provider_environment.h"

namespace lumeth::sessions_test {
namespace {

using testing::BlankProviders;

class ExtractGraph : private BlankProviders, public SessionsFixture {
protected:
    static constexpr const char* kChatPath = "/v1/chat/completions";

    ExtractGraph() {
        server.state().providers->store(testing::fake_openai_registry(fake));
        fake.route("POST", kChatPath, [this](const fakes::RecordedRequest&) {
            std::lock_guard lock(mutex_);
            if (status != 200) return fakes::Reply::json(status, Json{{"error", {{"message", "down"}}}});
            return fakes::Reply::json(200, fakes::openai_chat_completion(answer));
        });
    }

    fakes::FakeLlmServer fake;
    std::mutex mutex_;
    int status = 200;
    std::string answer = kAnswer;
    std::string session = new_session();

    static constexpr const char* kAnswer =
        R"({"nodes":[{"entity_id":"growth","canonical_name":"Growth","entity_type":"concept"},)"
        R"({"entity_id":"team","canonical_name":"Team","entity_type":"concept"}],)"
        R"("edges":[{"from_entity_id":"growth","to_entity_id":"team","relation_type":"needs"}]})";

    HttpResponse extract(const Json& body) const { return call("POST", path(session, "/extract-graph"), body); }
    std::size_t llm_calls() const { return fake.requests_to(kChatPath).size(); }
    std::string last_user_prompt() const {
        auto requests = fake.requests_to(kChatPath);
        return requests.back().json()["messages"][1]["content"].get<std::string>();
    }
    std::string stored_nodes() const {
        return text("SELECT nodes_json FROM session_graph WHERE session_id = ?", session).value_or("");
    }
};

TEST_F(ExtractGraph, EmptyAnswersCarryTheirReason) {
    // A blank message answers at once, even for an unknown session, with no model call.
    auto r = call("POST", path("no-such-session", "/extract-graph"), Json{{"message", " \n\t "}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"nodes":[],"edges":[],"reason":"low_signal"})");
    // No stored message and the message said to be stored: nothing to extract from.
    r = extract(Json{{"message", "Growth"}, {"message_already_persisted", true}});
    EXPECT_EQ(r.body, R"({"nodes":[],"edges":[],"reason":"low_signal"})");
    EXPECT_EQ(llm_calls(), 0u);
    // A provider outage is a reason, not an error status.
    status = 503;
    r = extract(Json{{"message", "Growth"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"nodes":[],"edges":[],"reason":"extraction_failed"})");
    status = 200;
    // Everything the model gave is hidden.
    exec("INSERT INTO session_graph (session_id, vault_id, nodes_json, edges_json, hidden_node_ids_json, "
         "hidden_edge_keys_json) VALUES (?, ?, '[]', '[]', '[\"growth\",\"team\"]', '[]')",
         session, account.vault_id);
    r = extract(Json{{"message", "Growth"}});
    EXPECT_EQ(r.body, R"({"nodes":[],"edges":[],"reason":"low_signal"})");
    // An unreadable stored map stops before the model.
    exec("UPDATE session_graph SET hidden_node_ids_json = 'not json' WHERE session_id = ?", session);
    const auto calls = llm_calls();
    r = extract(Json{{"message", "Growth"}});
    EXPECT_EQ(r.body, R"({"nodes":[],"edges":[],"reason":"hidden_load_failed"})");
    EXPECT_EQ(llm_calls(), calls);
}

TEST_F(ExtractGraph, AMessageNotYetStoredIsAnsweredButNotStored) {
    // The array form of the body; a role other than exactly "assistant" is the user's.
    auto r = extract(Json::array({"  Growth needs a team  ", "Assistant"}));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"nodes":[{"entity_id":"growth","canonical_name":"Growth","entity_type":"concept"},)"
                      R"({"entity_id":"team","canonical_name":"Team","entity_type":"concept"}],)"
                      R"("edges":[{"from_entity_id":"growth","to_entity_id":"team","relation_type":"needs"}]})");
    EXPECT_NE(last_user_prompt().find("user: Growth needs a team"), std::string::npos) << last_user_prompt();
    extract(Json{{"message", "Growth"}, {"role", "assistant"}});
    EXPECT_NE(last_user_prompt().find("assistant: Growth"), std::string::npos) << last_user_prompt();
    EXPECT_EQ(stored_nodes(), "");
}

TEST_F(ExtractGraph, AStoredMessageMergesIntoTheMapOnce) {
    post_message(session, "Growth needs a team");
    auto r = extract(Json{{"message", "Growth needs a team"}, {"message_already_persisted", true}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["nodes"].size(), 2u);
    EXPECT_EQ(r.json()["edges"].size(), 1u);
    EXPECT_NE(stored_nodes().find("growth"), std::string::npos);
    // The same items again: nothing new, and no reason.
    r = extract(Json{{"message", "Growth needs a team"}, {"message_already_persisted", true}});
    EXPECT_EQ(r.body, R"({"nodes":[],"edges":[]})");
}

TEST_F(ExtractGraph, AFailedStoreIsAnError) {
    post_message(session, "Growth needs a team");
    exec("CREATE TRIGGER refuse_graph_insert BEFORE INSERT ON session_graph BEGIN SELECT RAISE(ABORT, 'full'); END");
    auto r = extract(Json{{"message", "Growth needs a team"}, {"message_already_persisted", true}});
    EXPECT_EQ(r.status, 500u) << r.body;
    EXPECT_EQ(stored_nodes(), "");
}

TEST_F(ExtractGraph, TheFlagAndTheListMayNotBeNull) {
    for (const Json& body : {Json{{"message", "m"}, {"message_already_persisted", nullptr}},
                             Json{{"message", "m"}, {"existing_node_ids", nullptr}},
                             Json::array({"m", nullptr, false, nullptr})})
        EXPECT_EQ(extract(body).status, 422u) << body.dump();
    EXPECT_EQ(llm_calls(), 0u);
}

}  // namespace
}  // namespace lumeth::sessions_test
