// Routing policies and the routing preset over HTTP, the registry reload behind the
// settings routes, and the embedding entry point of a vault as readiness and capabilities
// see it.
#include <gtest/gtest.h>

#include "lumeth/providers/routing/router.h"
#include "backend-monolith/providers/providers_fixture.h"

namespace lumeth::provider_settings {
namespace {

using std::string;
using test::ProvidersApi;

// The user starts with openai, ollama and the local server connected. Anthropic is left out on
// purpose of the table below, which needs a provider that is not configured.
class RoutingSettings : public ProvidersApi {
protected:
    void SetUp() override {
        ProvidersApi::SetUp();
        // One plain fake plays both Ollama and the local model server, since both endpoints below
        // are its address. Its list holds an embedding model and a chat model, so a task can be
        // paired with a listed model of the wrong kind.
        local->set_local_models({"nomic-embed-text:latest", "llama3.2:latest"});
        ASSERT_EQ(call("POST", "/openai/configure", Json{{"api_key", "sk"}}).status, 200u);
        ASSERT_EQ(call("POST", "/ollama/configure", Json{{"endpoint_url", local->openai_base_url()}}).status, 200u);
        ASSERT_EQ(call("PUT", "/local", Json{{"endpoint_url", local->openai_base_url()}}).status, 200u);
    }

    // Built on the running server's own registry, pool and secret, so a test can put the same
    // question to routing directly that the readiness and capabilities routes answer over HTTP.
    llm::LlmRouter router() const {
        llm::LlmRouter r(server->state().providers, server->pool(), server->jwt_secret());
        r.local_providers_enabled = true;
        return r;
    }

    // Sends its own request because call() always adds an Authorization header, and the answer
    // without one is part of what is tested.
    Json capabilities(bool with_token) {
        testing::HeaderList headers;
        if (with_token) headers.emplace_back("Authorization", "Bearer " + user.token);
        return testing::http_request(server->port(), "GET", "/api/v1/system/capabilities", {}, headers).json();
    }
};

// The rows share one user and run in order, so the policies of the accepted rows pile up. The
// listing at the end holds just those five, which also shows that a refused row stored nothing.
TEST_F(RoutingSettings, PolicyChecksAndAnswers) {
    struct Case {
        string task;
        Json body;
        bool switch_on;
        unsigned status;
        string answer;  // the body, or the error message
    };
    // The rows also fix the order of the checks. Anthropic is not configured, yet "realtime" is
    // refused for its capability and "gpt-5.4" for its model; only a request that passes both gets
    // the "Configure it first" text. For ollama a model the server does not list is accepted,
    // while the listed "nomic-embed-text:latest" is refused for chat because it is known to be the
    // wrong kind. Task names are case-sensitive, as "Chat" shows.
    const Case cases[] = {
        {"Chat", Json{{"provider", "openai"}}, true, 400, "Bad request: Invalid task type: Chat"},
        {"realtime", Json{{"provider", "anthropic"}}, true, 400,
         "Bad request: Provider 'anthropic' does not support the 'realtime' capability required for task 'realtime'"},
        {"realtime", Json{{"provider", "local"}}, false, 403, "Forbidden: Local providers are disabled"},
        {"embedding", Json{{"provider", "openrouter"}}, true, 400,
         "Bad request: Provider 'openrouter' does not support the 'embedding' capability required for task 'embedding'"},
        {"insight", Json{{"provider", "lumeth_cloud"}}, true, 400,
         "Bad request: Provider 'lumeth_cloud' does not support the 'structured' capability required for task 'insight'"},
        {"graph_extraction", Json{{"provider", "openai"}, {"model", "text-embedding-3-small"}}, true, 400,
         "Bad request: Model 'text-embedding-3-small' is not compatible with task 'graph_extraction'"},
        {"embedding", Json{{"provider", "openai"}, {"model", "gpt-5.4"}}, true, 400,
         "Bad request: Model 'gpt-5.4' is not compatible with task 'embedding'"},
        {"chat", Json{{"provider", "anthropic"}, {"model", "gpt-5.4"}}, true, 400,
         "Bad request: Model 'gpt-5.4' is not available for provider 'anthropic'"},
        {"chat", Json{{"provider", "ollama"}, {"model", "nomic-embed-text:latest"}}, true, 400,
         "Bad request: Model 'nomic-embed-text:latest' is not compatible with task 'chat'"},
        // Neither configured nor registered.
        {"chat", Json{{"provider", "anthropic"}}, true, 400,
         "Bad request: Provider 'anthropic' not available. Configure it first in Settings."},
        {"embedding", Json{{"provider", "openai"}, {"model", "text-embedding-3-small"}}, true, 200,
         R"({"task_type":"embedding","provider":"openai","model":"text-embedding-3-small"})"},
        {"chat", Json{{"provider", "ollama"}, {"model", "not-listed"}}, true, 200,
         R"({"task_type":"chat","provider":"ollama","model":"not-listed"})"},
        // A blank model is none: the provider's own default.
        {"summary", Json{{"provider", "local"}, {"model", ""}}, true, 200,
         R"({"task_type":"summary","provider":"local","model":null})"},
        {"insight", Json{{"provider", "local"}}, true, 200, R"({"task_type":"insight","provider":"local","model":null})"},
        {"realtime", Json{{"provider", "openai"}, {"model", nullptr}}, true, 200,
         R"({"task_type":"realtime","provider":"openai","model":null})"},
    };
    for (const auto& c : cases) {
        auto answer = call("PUT", "/routing/" + c.task, c.body, {}, c.switch_on);
        EXPECT_EQ(answer.status, c.status) << c.task << " " << c.body << ": " << answer.body;
        // A success is compared as the whole body, byte for byte, so the order of members counts.
        // A refusal is compared by message only.
        EXPECT_EQ(answer.status == 200 ? answer.body : error_message(answer), c.answer) << c.task << " " << c.body;
    }
    // Listed by task name, not by time of writing: the embedding policy was written before the
    // chat one but comes second.
    EXPECT_EQ(call("GET", "/routing").body,
              R"([{"task_type":"chat","provider":"ollama","model":"not-listed"},)"
              R"({"task_type":"embedding","provider":"openai","model":"text-embedding-3-small"},)"
              R"({"task_type":"insight","provider":"local","model":null},)"
              R"({"task_type":"realtime","provider":"openai","model":null},)"
              R"({"task_type":"summary","provider":"local","model":null}])");
    // Another user sees none of them.
    EXPECT_EQ(call("GET", "/routing", {}, server->create_account().token).body, "[]");
}

TEST_F(RoutingSettings, PolicyRowsAreReplacedAndRemoved) {
    const string chat = " FROM routing_policy WHERE task_type = 'chat'";
    ASSERT_EQ(call("PUT", "/routing/chat", Json{{"provider", "openai"}, {"model", "gpt-5-mini"}}).status, 200u);
    // Joins the id and the creation time into one text, so a single comparison after the next
    // write shows that the row was updated in place rather than deleted and inserted again.
    const auto identity = query_text("SELECT policy_id || created_at" + chat);
    // Leaving the model out clears it. The earlier "gpt-5-mini" must not survive under another
    // provider.
    EXPECT_EQ(call("PUT", "/routing/chat", Json{{"provider", "ollama"}}).body,
              R"({"task_type":"chat","provider":"ollama","model":null})");
    EXPECT_EQ(query_text("SELECT policy_id || created_at" + chat), identity);
    // Reads as one row, provider ollama, no model. The ifnull is needed because joining a NULL
    // with || would turn the whole text into NULL.
    EXPECT_EQ(query_text("SELECT count(*) || provider_name || ifnull(model, '-')" + chat), "1ollama-");

    // A row above priority 0 is what routing reads, so it is what the write answers.
    sql("INSERT INTO routing_policy (policy_id, user_id, task_type, provider_name, model, priority) VALUES ('p5', '" +
        user.user_id + "', 'chat', 'local', 'm5', 5)");
    // The write goes to the row the route manages, which now names openai, but the answer shows
    // the priority 5 row. The listing below has both, the higher priority first.
    EXPECT_EQ(call("PUT", "/routing/chat", Json{{"provider", "openai"}}).body,
              R"({"task_type":"chat","provider":"local","model":"m5"})");
    EXPECT_EQ(call("GET", "/routing").body,
              R"([{"task_type":"chat","provider":"local","model":"m5"},{"task_type":"chat","provider":"openai","model":null}])");

    struct Removal {
        string task;
        unsigned status;
        string answer;
    };
    // Removing a policy is repeatable: the second "chat" finds nothing and "embedding" never had a
    // row, yet both succeed. Only an unknown task name is refused.
    const Removal removals[] = {
        {"chat", 200, R"({"success":true})"},
        {"chat", 200, R"({"success":true})"},
        {"embedding", 200, R"({"success":true})"},
        {"Chat", 400, R"({"error":{"code":"BAD_REQUEST","message":"Bad request: Invalid task type: Chat"}})"},
    };
    for (const auto& r : removals) {
        auto answer = call("DELETE", "/routing/" + r.task);
        EXPECT_EQ(answer.status, r.status) << r.task;
        EXPECT_EQ(answer.body, r.answer) << r.task;
    }
    // Zero rows means the first DELETE took the inserted priority 5 row as well as the one written
    // through the route.
    EXPECT_EQ(query_text("SELECT count(*) FROM routing_policy"), "0");
}

TEST_F(RoutingSettings, Preset) {
    const string balanced = R"({"preset":"balanced","description":"High-quality models for Think Sessions and all tasks"})";
    EXPECT_EQ(call("GET", "/routing/preset").body, balanced);
    // Reading the default must not store it; a row appears only after a PUT.
    EXPECT_EQ(query_text("SELECT count(*) FROM user_routing_preset"), "0");

    struct Case {
        string sent;
        unsigned status;
        string answer;  // the preset answered and stored, or the error message
    };
    // Upper and lower case are treated alike and several aliases lead to one stored name, so
    // "PRIVACYFIRST" and "local_only" both become "privacy_first". Blanks are not trimmed, and the
    // error repeats the text as sent, which is why the last message has two spaces.
    const Case cases[] = {
        {"Privacy_First", 200, "privacy_first"}, {"PRIVACYFIRST", 200, "privacy_first"},
        {"local_only", 200, "privacy_first"},    {"fast", 200, "performance"},
        {"low_latency", 200, "performance"},     {"costsaver", 200, "cost_saver"},
        {"balanced", 200, "balanced"},           {"privacy", 400, "Bad request: Invalid preset: privacy"},
        {" balanced", 400, "Bad request: Invalid preset:  balanced"},
    };
    // Holds the last accepted name across rows. After a refused row the table and the GET must
    // still give that earlier value.
    string stored = "balanced";
    for (const auto& c : cases) {
        auto answer = call("PUT", "/routing/preset", Json{{"preset", c.sent}});
        ASSERT_EQ(answer.status, c.status) << c.sent;
        if (c.status != 200) {
            EXPECT_EQ(error_message(answer), c.answer);
        } else {
            stored = c.answer;
            EXPECT_EQ(answer.json()["preset"], c.answer) << c.sent;
        }
        // No user is named in the query, since only the fixture's user sets a preset in this fresh
        // database.
        EXPECT_EQ(query_text("SELECT preset FROM user_routing_preset"), stored) << c.sent;
        EXPECT_EQ(call("GET", "/routing/preset").json()["preset"], stored) << c.sent;
    }
    EXPECT_EQ(call("PUT", "/routing/preset", Json{{"preset", "cost_saver"}}).body,
              R"({"preset":"cost_saver","description":"Mid-tier models for most tasks, top-tier for summaries only"})");
    // The stored time carries a numeric UTC offset, not a "Z".
    EXPECT_TRUE(query_text("SELECT updated_at FROM user_routing_preset")->ends_with("+00:00"));
    // Local-only mode may be chosen while local providers are switched off.
    EXPECT_EQ(call("PUT", "/routing/preset", Json{{"preset", "privacy_first"}}, {}, false).body,
              R"({"preset":"privacy_first","description":"Local-only mode - all tasks use local provider"})");
    // Puts a name into the table that the route would refuse. Reading it falls back to the
    // balanced preset instead of failing.
    sql("UPDATE user_routing_preset SET preset = 'turbo'");
    EXPECT_EQ(call("GET", "/routing/preset").body, balanced);
    // A body without the member is 422, unlike an unknown name, which is 400.
    EXPECT_EQ(call("PUT", "/routing/preset", Json::object()).status, 422u);
}

TEST_F(RoutingSettings, ReloadPicksUpTheEnvironmentAndSharedConnections) {
    // Loads the registry afresh on every call, so a check made after a rebuild does not look at
    // the earlier one.
    auto registered = [&](const string& name) { return server->state().providers->load()->get(name) != nullptr; };
    set_setting("ANTHROPIC_API_KEY", "k");
    insert_shared("s-or", "openrouter", "api_key", R"({"endpoint_url":"https://openrouter.ai/api/v1"})");
    // Neither the new setting nor the inserted row has any effect by itself. These two checks
    // prove that the rebuild below is what brings the providers in.
    EXPECT_FALSE(registered("anthropic"));
    EXPECT_FALSE(registered("openrouter"));
    // Any change through the settings routes rebuilds the registry.
    ASSERT_EQ(call("DELETE", "/claude_max").status, 200u);
    EXPECT_TRUE(registered("anthropic"));
    EXPECT_TRUE(registered("openrouter"));
    // The caller's own connections stay out of it: routing finds them per call.
    EXPECT_FALSE(registered("openai"));
    EXPECT_FALSE(registered("ollama"));
}

TEST_F(RoutingSettings, ReadinessAndCapabilitiesReportTheProviderThatEmbeds) {
    // The base setup connected openai. It is removed and an API-compatible endpoint connected
    // instead, so the "api" step below has a provider of its own to switch to.
    ASSERT_EQ(call("DELETE", "/openai").status, 200u);
    ASSERT_EQ(call("POST", "/api/configure", Json{{"api_key", "k"}, {"endpoint_url", "https://llm.fake.test/v1"}}).status, 200u);
    auto ready = [&] { return call("GET", "/readiness").json()["embeddings_ready"].get<bool>(); };
    const UserId owner(user.user_id);

    // Configured, but routing (balanced preset, no policy) embeds with none of them.
    EXPECT_FALSE(ready());
    EXPECT_EQ(capabilities(true)["indexes"]["embeddings_available"], false);
    // Asks routing itself, so the two "not available" answers above are matched by an embedding
    // call that really fails.
    EXPECT_FALSE(router().route_embedding(owner, {{"a"}, std::nullopt}));

    struct Step {
        string what;
        std::optional<string> policy;  // the provider of the embedding policy; none: no policy
        std::optional<string> preset;
        std::size_t dims;
        string provider;
        string model;
    };
    // The steps build on each other. The second replaces the policy of the first, and the third
    // removes it, so that the preset alone decides.
    const Step steps[] = {
        {"a local policy", "local", std::nullopt, 768, "local", "nomic-embed-text"},
        {"switched to the API-compatible endpoint", "api", std::nullopt, 1536, "api", "text-embedding-3-small"},
        {"local-only mode without a policy: Ollama before the local server", std::nullopt, "privacy_first", 384,
         "ollama", "nomic-embed-text"},
    };
    for (const auto& s : steps) {
        if (s.policy) {
            ASSERT_EQ(call("PUT", "/routing/embedding", Json{{"provider", *s.policy}}).status, 200u) << s.what;
        } else {
            ASSERT_EQ(call("DELETE", "/routing/embedding").status, 200u);
        }
        if (s.preset) {
            ASSERT_EQ(call("PUT", "/routing/preset", Json{{"preset", *s.preset}}).status, 200u);
        }
        // Sets the width of the plain fake only. The "api" step is answered by the TLS fake behind
        // llm.fake.test, which this does not touch, so its 1536 is the width that fake has by
        // default.
        local->set_embedding_dimensions(s.dims);
        EXPECT_TRUE(ready()) << s.what;
        EXPECT_EQ(capabilities(true)["indexes"]["embeddings_available"], true) << s.what;
        // Without a token only what every user shares counts.
        EXPECT_EQ(capabilities(false)["indexes"]["embeddings_available"], false) << s.what;

        // Two inputs, because checking the second vector against "beta" below also shows that the
        // vectors come back in the order of the texts.
        auto routed = router().route_embedding(owner, {{"alpha", "beta"}, std::nullopt});
        ASSERT_TRUE(routed) << s.what << ": " << routed.error().display();
        EXPECT_EQ(routed->provider_name, s.provider) << s.what;
        EXPECT_EQ(routed->model, s.model) << s.what;
        EXPECT_EQ(routed->dimensions, s.dims) << s.what;
        ASSERT_EQ(routed->vectors.size(), 2u);
        // A vector narrower than llm::kVectorWidth is filled up with zeros. For 384 dimensions,
        // elements 0 to 383 must equal the fake's embedding, everything from index 384 on must be
        // 0.0, and "dimensions" still reports 384 rather than the padded size.
        const auto real = fakes::fake_embedding("beta", s.dims);
        EXPECT_TRUE(std::equal(real.begin(), real.end(), routed->vectors[1].begin())) << s.what;
        EXPECT_EQ(routed->vectors[1].size(), llm::kVectorWidth) << s.what;
        EXPECT_TRUE(std::all_of(routed->vectors[1].begin() + static_cast<std::ptrdiff_t>(s.dims), routed->vectors[1].end(),
                                [](float x) { return x == 0.0f; }))
            << s.what;
    }
}

// Uses the plain fixture, since it only asks SQLite's catalogue which tables a newly created
// database has.
TEST_F(ProvidersApi, NoOlderProviderTablesInTheSchema) {
    EXPECT_EQ(query_text("SELECT count(*) FROM sqlite_master WHERE name IN ('provider_setting', 'api_provider_setting', "
                         "'local_provider_setting', 'subscription_auth')"),
              "0");
}

}  // namespace
}  // namespace lumeth::provider_settings
