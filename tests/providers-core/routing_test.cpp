// Routing: candidates per policy, preset and registry; fallback with the paused retry;
// streaming fallback; task resolution; availability; environment providers; stored
// connections; the embedding entry point.
#include <gtest/gtest.h>

#include <thread>

#include "lumeth/providers/local/local_provider.h"
#include "providers-core/routing_fixture.h"
#include "providers-core/test_providers.h"

namespace lumeth::llm {
namespace {

using std::string;
using test::Connection;
using Named = std::pair<string, std::optional<string>>;

// Reduces handles to name and model pairs, so that comparing two vectors checks order, duplicates
// and length together.
std::vector<Named> describe(const std::vector<ProviderHandle>& list) {
    std::vector<Named> out;
    for (const auto& p : list) out.emplace_back(p->name(), p->model());
    return out;
}

using test::prompt;

class Routing : public test::RoutingFixture {
protected:
    // The OpenAI row belongs to u1, while the Anthropic row belongs to another user and reaches u1
    // through its shared scope.
    void configure_openai_and_anthropic() {
        insert({.id = "c-openai", .provider = "openai", .secret_json = key_json("sk-openai")});
        insert({.id = "c-anthropic", .user = "other", .provider = "anthropic", .scope = "shared",
                .secret_json = key_json("sk-anthropic")});
    }
};

// Candidates come in the order policy, preset, registry default. Each case stores the same two
// connections and varies the policy, the preset, the Anthropic secret, the default or the task.
TEST_F(Routing, CandidatesFollowPolicyPresetAndRegistry) {
    // These two are what the balanced preset gives for chat with both connections stored, OpenAI
    // first.
    const Named sonnet{"anthropic", "claude-sonnet-4-6-20260217"};
    const Named openai_large{"openai", "gpt-5.4"};
    struct Case {
        string name;
        string setup_sql;
        // Stores plain text where an encrypted key is expected, so building the Anthropic client
        // fails.
        bool undecryptable_anthropic = false;
        bool registry_default = false;
        TaskType task = TaskType::Chat;
        std::vector<Named> expected;
    };
    // A duplicate means the same provider and the same model. A policy for claude-opus gives three
    // entries, because the preset's Anthropic entry has another model; a policy for gpt-5.4
    // matches the preset entry and leaves two. With priorities 5 and 9, the row with 9 puts o3 in
    // front and the row with 5 does not move Anthropic ahead of the preset. Privacy first gives an
    // empty list, not an error, and leaves out the registry default as well.
    const Case cases[] = {
        {"policy first, then the preset",
         "INSERT INTO routing_policy (policy_id, user_id, task_type, provider_name, model) VALUES "
         "('p', 'u1', 'chat', 'anthropic', 'claude-opus-4-6-20260205')",
         false, false, TaskType::Chat,
         {{"anthropic", "claude-opus-4-6-20260205"}, openai_large, sonnet}},
        {"a policy equal to a preset entry is listed once",
         "INSERT INTO routing_policy (policy_id, user_id, task_type, provider_name, model) VALUES "
         "('p', 'u1', 'chat', 'openai', 'gpt-5.4')",
         false, false, TaskType::Chat, {openai_large, sonnet}},
        {"the highest priority wins",
         "INSERT INTO routing_policy (policy_id, user_id, task_type, provider_name, model, priority) VALUES "
         "('p5', 'u1', 'chat', 'anthropic', NULL, 5), ('p9', 'u1', 'chat', 'openai', 'o3', 9)",
         false, false, TaskType::Chat, {{"openai", "o3"}, openai_large, sonnet}},
        {"privacy first without local providers", "INSERT INTO user_routing_preset VALUES ('u1', 'privacy_first', 'x')",
         false, true, TaskType::Chat, {}},
        {"an unknown preset reads as balanced", "INSERT INTO user_routing_preset VALUES ('u1', 'turbo', 'x')", false,
         false, TaskType::Chat, {openai_large, sonnet}},
        {"cost saver for summaries uses the large models", "INSERT INTO user_routing_preset VALUES ('u1', 'cost_saver', 'x')",
         false, false, TaskType::Summary, {openai_large, sonnet}},
        {"a candidate that cannot be built is passed over", "", true, false, TaskType::Chat, {openai_large}},
        {"embedding without a registry embedding provider", "", false, false, TaskType::Embedding,
         {{"openai", "text-embedding-3-small"}}},
        {"the registry default joins at the end", "", false, true, TaskType::Chat,
         {openai_large, sonnet, {"openai", "model-x"}}},
        {"insight asks for structured output", "", false, false, TaskType::Insight, {openai_large, sonnet}},
    };
    for (const auto& c : cases) {
        // The cases reuse the same primary keys, so rows left from the previous round would make
        // the inserts fail.
        sql("DELETE FROM provider_connection; DELETE FROM routing_policy; DELETE FROM user_routing_preset;");
        insert({.id = "c-openai", .provider = "openai", .secret_json = key_json("sk-openai")});
        insert({.id = "c-anthropic", .user = "other", .provider = "anthropic", .scope = "shared",
                .secret_json = c.undecryptable_anthropic ? dump_json(Json{{"api_key", "not-a-secret"}}) : key_json("sk-a")});
        if (!c.setup_sql.empty()) sql(c.setup_sql);
        ProviderRegistry registry;
        if (c.registry_default) {
            // This provider is also called openai but reports model-x, so it differs from the
            // stored gpt-5.4 entry and joins as a candidate of its own.
            registry.register_provider(test::scripted("openai"));
            ASSERT_TRUE(registry.set_default_provider("openai"));
        }
        set_registry(std::move(registry));
        auto candidates = router->resolve_provider_candidates(user, c.task);
        ASSERT_TRUE(candidates) << c.name << ": " << candidates.error().display();
        EXPECT_EQ(describe(*candidates), c.expected) << c.name;
    }
}

// Realtime and speech are bound to OpenAI. With no row and a blank environment the call fails with
// an error naming the task and the provider, where privacy first above returned an empty list.
// Once the row exists, speech gets exactly one candidate.
TEST_F(Routing, CoreTasksNeedTheCoreProvider) {
    auto result = router->resolve_provider_candidates(user, TaskType::Realtime);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), LlmError::provider("Capability-bound task 'realtime' requires 'openai' to be configured"));
    insert({.id = "c-openai", .provider = "openai", .secret_json = key_json("sk")});
    result = router->resolve_provider_candidates(user, TaskType::Speech);
    ASSERT_TRUE(result);
    EXPECT_EQ(describe(*result), (std::vector<Named>{{"openai", "gpt-5.4"}}));
}

// Timeouts, network errors, rate limits and overloads earn one more call to the same candidate;
// auth, invalid-request and content-filter errors move on at once. The errors are queued in
// scripted providers, which answer once their queue is empty, so the call counts show which path
// was taken.
TEST_F(Routing, FallbackWithOnePausedRetry) {
    struct Case {
        string name;
        // An empty inner list is a candidate that succeeds on its first call.
        std::vector<std::vector<LlmError>> failures;  // per candidate, in call order
        std::variant<string, LlmError> outcome;       // the answering provider, or the error
        std::vector<int> calls;
    };
    // Called without arguments it gives an empty queue.
    const auto E = [](auto... e) { return std::vector<LlmError>{e...}; };
    // Two timeouts on p0 use up its first call and its retry, then p1 answers, giving calls {2,
    // 1}. The retry is counted per candidate and not per kind of error: overloaded followed by
    // timeout still stops at two calls. When no candidate answers, the error returned is the one
    // from the last call made, so with three failing candidates and calls {2, 1, 1} the
    // content-filter error of p2 is reported.
    const Case cases[] = {
        {"no candidates", {}, LlmError::provider("No providers available for task"), {}},
        {"auth error moves on at once", {E(LlmError::auth("no")), E()}, string("p1"), {1, 1}},
        {"timeout twice, then the next", {E(LlmError::timeout(5), LlmError::timeout(5)), E()}, string("p1"), {2, 1}},
        {"rate limited, retried", {E(LlmError::rate_limited(3))}, string("p0"), {2}},
        {"overloaded then timeout: no third call",
         {E(LlmError::overloaded("busy"), LlmError::timeout(1)), E(LlmError::invalid_request("x"))},
         LlmError::invalid_request("x"), {2, 1}},
        {"the last failure wins",
         {E(LlmError::network("a"), LlmError::network("b")), E(LlmError::invalid_request("c")),
          E(LlmError::content_filtered())},
         LlmError::content_filtered(), {2, 1, 1}},
        {"success on the retry", {E(LlmError::network("a"))}, string("p0"), {2}},
    };
    for (const auto& c : cases) {
        // Both lists point to the same objects: `candidates` is what the router takes, and
        // `scripted` keeps the concrete type so the counters can be read afterwards.
        std::vector<std::shared_ptr<test::ScriptedProvider>> scripted;
        std::vector<ProviderHandle> candidates;
        for (std::size_t i = 0; i < c.failures.size(); ++i) {
            auto p = test::scripted("p" + std::to_string(i));
            for (const auto& e : c.failures[i]) p->fail_next(e);
            scripted.push_back(p);
            candidates.push_back(p);
        }
        auto result = router->generate_over(candidates, prompt("x"));
        if (std::holds_alternative<string>(c.outcome)) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().display();
            EXPECT_EQ(result->provider_name, std::get<string>(c.outcome)) << c.name;
            // A scripted provider answers with its own name, so the content proves which one was
            // really called, apart from the name the router reports.
            EXPECT_EQ(result->response.content, std::get<string>(c.outcome)) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), std::get<LlmError>(c.outcome)) << c.name;
        }
        // Runs over the expected counts, so the case without candidates checks nothing here.
        for (std::size_t i = 0; i < c.calls.size(); ++i)
            EXPECT_EQ(scripted[i]->complete_calls, c.calls[i]) << c.name << " candidate " << i;
    }
}

// A parse failure on `a` moves on to `b`. As `b` has no model, the result must have none either; a
// value here would mean the model was taken from the failed candidate.
TEST_F(Routing, StructuredFallbackCarriesTheModel) {
    auto a = test::scripted("a");
    a->fail_next(LlmError::parse("bad"));
    auto b = test::scripted("b");
    b->model_name.reset();
    auto result = router->structured_over({a, b}, prompt("x"), "{}");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->provider_name, "b");
    EXPECT_FALSE(result->model);
    EXPECT_EQ(result->value, (Json{{"from", "b"}}));
}

// The reported model is that of the candidate whose stream started, not of the first one tried.
// Clearing it on `b` and streaming again shows that an absent model is passed on as absent.
TEST_F(Routing, StreamingFallbackCarriesTheModel) {
    auto a = test::scripted("a");
    a->fail_next(LlmError::auth("no"));
    auto b = test::scripted("b");
    b->model_name = "b-large";
    auto started = router->stream_over({a, b}, prompt("x"));
    ASSERT_TRUE(started);
    EXPECT_EQ(started->provider_name, "b");
    EXPECT_EQ(started->model, "b-large");
    b->model_name.reset();
    started = router->stream_over({b}, prompt("x"));
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->model);
}

// Streaming differs from generate_over in two ways: a candidate that cannot stream is skipped
// without being called, and a failed start is not tried again on the same candidate.
TEST_F(Routing, StreamingFallback) {
    struct Case {
        string name;
        // The flag says whether the provider can stream; the error, if present, fails its first
        // call.
        std::vector<std::pair<bool, std::optional<LlmError>>> candidates;  // streams?, failure
        std::variant<string, LlmError> outcome;
        std::vector<int> calls;
    };
    // The timeout on p0 would earn a second call in generate_over, but here the counts are {1, 1}
    // and the auth error of p1 is returned. A list holding only non-streaming providers ends with
    // the same error as an empty list, and its provider has a count of 0.
    const Case cases[] = {
        {"skips providers that cannot stream", {{false, std::nullopt}, {true, std::nullopt}}, string("p1"), {0, 1}},
        {"only non-streaming providers", {{false, std::nullopt}},
         LlmError::provider("No streaming providers available for task"), {0}},
        {"no retry, the last failure wins", {{true, LlmError::timeout(1)}, {true, LlmError::auth("no")}},
         LlmError::auth("no"), {1, 1}},
        {"empty list", {}, LlmError::provider("No streaming providers available for task"), {}},
    };
    for (const auto& c : cases) {
        std::vector<std::shared_ptr<test::ScriptedProvider>> scripted;
        std::vector<ProviderHandle> list;
        for (std::size_t i = 0; i < c.candidates.size(); ++i) {
            auto p = test::scripted("p" + std::to_string(i));
            p->streaming = c.candidates[i].first;
            if (c.candidates[i].second) p->fail_next(*c.candidates[i].second);
            scripted.push_back(p);
            list.push_back(p);
        }
        auto result = router->stream_over(list, prompt("x"));
        if (std::holds_alternative<string>(c.outcome)) {
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(result->provider_name, std::get<string>(c.outcome));
            // The first chunk of a scripted stream is the provider's name. next() gives an
            // optional that holds a result, hence the two steps to the text.
            EXPECT_EQ(result->receiver.next()->value(), std::get<string>(c.outcome));
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), std::get<LlmError>(c.outcome)) << c.name;
        }
        for (std::size_t i = 0; i < c.calls.size(); ++i) EXPECT_EQ(scripted[i]->stream_calls, c.calls[i]) << c.name;
    }
}

// Runs the public entry points from stored rows through to the fake services, where the tests
// above hand over ready candidates.
TEST_F(Routing, EndToEndFallbackAcrossServices) {
    configure_openai_and_anthropic();
    // The 401 counts as an auth error, so OpenAI gets one request and no retry before Anthropic
    // answers. The request count below confirms it.
    fixed->script("POST", "/v1/chat/completions", fakes::Reply::json(401, fakes::openai_error("revoked")));
    auto routed = router->generate_with_fallback(user, TaskType::Chat, prompt("Hi"));
    ASSERT_TRUE(routed) << routed.error().display();
    EXPECT_EQ(routed->provider_name, "anthropic");
    EXPECT_EQ(routed->response.content, "Hello from the fake");
    EXPECT_EQ(fixed->request_count("/v1/chat/completions"), 1u);

    // OpenAI is tried first again and now answers: the failure of the previous call does not
    // remove it from later ones.
    auto stream = router->route_stream_generation(user, TaskType::Chat, prompt("Hi"));
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->provider_name, "openai");
    EXPECT_EQ(stream->receiver.collect(), "Hello");

    fixed->set_structured_answer(Json{{"ok", 1}});
    // The structured entry point returns a pair, with the provider's name second.
    auto structured = router->route_structured_generation(user, TaskType::GraphExtraction, prompt("x"), "{}");
    ASSERT_TRUE(structured) << structured.error().display();
    EXPECT_EQ(structured->second, "openai");
}

// resolve_task_provider returns a single provider instead of a list, and gives an error where no
// source can serve the task. The outcome is either the name and model chosen or the exact error.
TEST_F(Routing, TaskProviderResolution) {
    struct Case {
        string name;
        std::vector<Connection> rows;
        string setup_sql;
        string registry_default;  // a scripted provider of that name, made the default
        TaskType task;
        std::variant<Named, LlmError> outcome;
    };
    const Connection openai{.id = "c1", .provider = "openai", .secret_json = key_json("sk")};
    // The stored model is null, so the provider falls back to its own default, llama3.2 in the
    // case below.
    const Connection ollama{.id = "c2", .provider = "ollama", .auth = "local_endpoint",
                            .config_json = R"({"endpoint_url":"http://localhost:11434/v1","model":null})"};
    // The secret is valid JSON, but the key inside was never encrypted, so reading it fails when
    // the client is built.
    const Connection broken_openai{.id = "c3", .provider = "openai",
                                   .secret_json = dump_json(Json{{"api_key", "not-a-secret"}})};
    const string privacy = "INSERT INTO user_routing_preset VALUES ('u1', 'privacy_first', 'x')";
    // An unusable choice is passed over while another source remains: the Anthropic policy cannot
    // embed, so the stored OpenAI row serves with its embedding model, and an unreadable key gives
    // way to the registry default. Local-only mode is the exception. With privacy first and no
    // local connection the registered default `custom` is not used, and the call fails. Insight
    // needs the structured capability, so a default without it is refused by that name.
    const Case cases[] = {
        {"a policy provider that cannot serve the task is passed over", {openai},
         "INSERT INTO routing_policy (policy_id, user_id, task_type, provider_name) VALUES ('p', 'u1', 'embedding', 'anthropic')",
         "", TaskType::Embedding, Named{"openai", "text-embedding-3-small"}},
        {"privacy first with ollama", {ollama}, privacy, "", TaskType::Summary, Named{"ollama", "llama3.2"}},
        {"privacy first without local providers", {}, privacy, "custom", TaskType::Summary,
         LlmError::provider("Local-only mode is enabled but no local-compatible provider is configured. Configure "
                            "Ollama or a local provider in Settings.")},
        {"insight with a default that cannot do structured output", {}, "", "custom", TaskType::Insight,
         LlmError::provider("Default provider lacks 'structured' capability")},
        {"embedding without an embedding provider", {}, "", "", TaskType::Embedding,
         LlmError::provider("Embedding provider '' not found")},
        {"no default provider", {}, "", "", TaskType::Chat, LlmError::provider("No default provider configured")},
        {"a stored key that cannot be read is passed over for the registry default", {broken_openai}, "", "anthropic",
         TaskType::Chat, Named{"anthropic", "model-x"}},
        {"speech goes to the core provider", {openai}, "", "", TaskType::Speech, Named{"openai", "gpt-5.4"}},
    };
    for (const auto& c : cases) {
        // Connection ids and the policy id repeat between cases, so the tables are emptied before
        // the next rows go in.
        sql("DELETE FROM provider_connection; DELETE FROM routing_policy; DELETE FROM user_routing_preset;");
        for (const auto& row : c.rows) insert(row);
        if (!c.setup_sql.empty()) sql(c.setup_sql);
        ProviderRegistry registry;
        // Without a name the registry stays empty, which is what the cases about missing providers
        // need.
        if (!c.registry_default.empty()) {
            registry.register_provider(test::scripted(c.registry_default));
            ASSERT_TRUE(registry.set_default_provider(c.registry_default));
        }
        set_registry(std::move(registry));
        auto result = router->resolve_task_provider(user, c.task);
        if (std::holds_alternative<Named>(c.outcome)) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().display();
            EXPECT_EQ(Named((*result)->name(), (*result)->model()), std::get<Named>(c.outcome)) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), std::get<LlmError>(c.outcome)) << c.name;
        }
    }
}

// Availability is asked for u1, who owns only the disabled Anthropic row. The other two rows
// belong to another user and are shared.
TEST_F(Routing, ProviderAvailability) {
    insert({.id = "shared-oauth", .user = "other", .provider = "claude_max", .auth = "oauth", .scope = "shared",
            .secret_json = dump_json(Json{{"access_token", enc("t")}})});
    insert({.id = "shared-openai", .user = "other", .provider = "openai", .scope = "shared", .secret_json = key_json("k")});
    insert({.id = "off", .provider = "anthropic", .status = "disabled", .secret_json = key_json("k")});
    // Sharing an OAuth connection does not make it available to other users, while the shared API
    // key just below does count.
    EXPECT_EQ(router->provider_available(user, "claude_max"), false);
    EXPECT_EQ(router->provider_available(user, "openai"), true);
    EXPECT_EQ(router->provider_available(user, "anthropic"), false);
    // An environment key makes the provider available even though the user's stored row is
    // disabled.
    set_setting("ANTHROPIC_API_KEY", "env-key");
    EXPECT_EQ(router->provider_available(user, "anthropic"), true);
    EXPECT_EQ(router->provider_available(user, ""), false);
}

// Providers built from environment variables alone, with no stored rows. A case without an
// expected value must give no provider.
TEST_F(Routing, EnvironmentFallbackProviders) {
    struct Case {
        string name;
        std::vector<std::pair<string, string>> vars;
        bool local_enabled = true;
        string provider_id;
        std::optional<string> caller_model;
        std::optional<Named> expected;
        // Left empty where the case does not check embedding support.
        std::optional<bool> embeddings;
    };
    // Local embeddings are switched off by "FALSE" and by " 0 ", so letter case and surrounding
    // spaces do not matter; "off" is not recognised and leaves them on. A key made only of spaces
    // counts as missing. The caller's gpt-4o wins over o3 from OPENAI_MODEL. Plain HTTP is
    // accepted for the local and ollama providers but refused for `api`, whose HTTPS twin
    // succeeds. OpenRouter reports no embeddings even with API_PROVIDER_EMBEDDINGS set to 1.
    const Case cases[] = {
        {"ollama needs its base URL", {}, true, "ollama", {}, std::nullopt, {}},
        {"ollama needs local providers", {{"OLLAMA_BASE_URL", "http://localhost:11434/v1"}}, false, "ollama", {}, std::nullopt, {}},
        {"ollama", {{"OLLAMA_BASE_URL", "http://localhost:11434/v1"}}, true, "ollama", {}, Named{"ollama", "llama3.2"}, true},
        {"api without base URL takes the placeholder, which fails its check", {{"API_PROVIDER_API_KEY", "k"}}, true, "api",
         {}, std::nullopt, {}},
        {"api", {{"API_PROVIDER_API_KEY", "k"}, {"API_PROVIDER_BASE_URL", "https://llm.fake.test/v1"}, {"API_PROVIDER_MODEL", "m1"}},
         true, "api", {}, Named{"api", "m1"}, true},
        {"api over plain HTTP", {{"API_PROVIDER_API_KEY", "k"}, {"API_PROVIDER_BASE_URL", "http://llm.fake.test/v1"}}, true,
         "api", {}, std::nullopt, {}},
        {"local embeddings FALSE", {{"LOCAL_PROVIDER_BASE_URL", "http://127.0.0.1:9/v1"}, {"LOCAL_PROVIDER_EMBEDDINGS", "FALSE"}},
         true, "local", {}, Named{"local", "llama3.2"}, false},
        {"local embeddings off means on", {{"LOCAL_PROVIDER_BASE_URL", "http://127.0.0.1:9/v1"}, {"LOCAL_PROVIDER_EMBEDDINGS", "off"}},
         true, "local", {}, Named{"local", "llama3.2"}, true},
        {"local embeddings 0 with spaces", {{"LOCAL_PROVIDER_BASE_URL", "http://127.0.0.1:9/v1"}, {"LOCAL_PROVIDER_EMBEDDINGS", " 0 "}},
         true, "local", {}, Named{"local", "llama3.2"}, false},
        {"blank OpenAI key", {{"OPENAI_API_KEY", "   "}}, true, "openai", {}, std::nullopt, {}},
        {"caller model beats OPENAI_MODEL", {{"OPENAI_API_KEY", "k"}, {"OPENAI_MODEL", "o3"}}, true, "openai", "gpt-4o",
         Named{"openai", "gpt-4o"}, {}},
        {"anthropic", {{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_MODEL", "claude-haiku-4-5-20251001"}}, true, "anthropic", {},
         Named{"anthropic", "claude-haiku-4-5-20251001"}, false},
        {"chatgpt without account", {{"CHATGPT_ACCESS_TOKEN", "t"}}, true, "chatgpt_subscription", {},
         Named{"chatgpt_subscription", "gpt-5.4"}, {}},
        {"openrouter keeps embeddings off", {{"OPENROUTER_API_KEY", "k"}, {"API_PROVIDER_EMBEDDINGS", "1"}}, true, "openrouter",
         {}, Named{"openrouter", "gpt-5.4"}, false},
        {"no environment client for the hosted service", {{"LUMETH_CLOUD_TOKEN", "t"}}, true, "lumeth_cloud", {}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // Blanks the variables again in each round, so that a key set by one case cannot satisfy a
        // later one.
        test::blank_environment();
        for (const auto& [name, value] : c.vars) set_setting(name, value);
        router->local_providers_enabled = c.local_enabled;
        auto provider = router->env_fallback_provider(c.provider_id, c.caller_model);
        if (!c.expected) {
            EXPECT_FALSE(provider) << c.name;
            // The checks below dereference the provider, so a case that expects none ends here.
            continue;
        }
        ASSERT_TRUE(provider) << c.name;
        EXPECT_EQ(Named(provider->name(), provider->model()), *c.expected) << c.name;
        if (c.embeddings) {
            EXPECT_EQ(provider->supports_embeddings(), *c.embeddings) << c.name;
        }
    }
}

// The steps build on each other: rows, settings and the local switch set earlier still hold
// further down, so their order matters.
TEST_F(Routing, StoredEndpointConnections) {
    // A blank stored URL uses the preset's default.
    insert({.id = "o", .provider = "ollama", .auth = "local_endpoint", .config_json = R"({"endpoint_url":"   "})"});
    // Two layers are checked here: the result can hold an error, and a successful result can hold
    // a null handle, which means no provider came from the connection.
    auto ollama = router->resolve_provider_connection(user, "ollama", std::nullopt);
    ASSERT_TRUE(ollama && *ollama);
    // The base URL is not part of the common provider interface used here, so the handle is cast
    // to the concrete type.
    EXPECT_EQ(std::dynamic_pointer_cast<LocalProvider>(*ollama)->base_url(), "http://localhost:11434/v1");
    router->local_providers_enabled = false;
    set_setting("OLLAMA_BASE_URL", "http://localhost:11434/v1");
    // With the local switch off the stored row yields a null handle and no error, even though
    // OLLAMA_BASE_URL is set.
    EXPECT_EQ(*router->resolve_provider_connection(user, "ollama", std::nullopt), nullptr);
    router->local_providers_enabled = true;

    // The user's own row wins over a newer shared one; the caller's model replaces the stored one.
    insert({.id = "a-own", .provider = "api", .secret_json = key_json("k-own"),
            .config_json = R"({"endpoint_url":"https://llm.fake.test/v1","model":"own","embeddings_enabled":false})"});
    // Updated in June against the default of January for the own row, so choosing by date alone
    // would pick this one.
    insert({.id = "a-shared", .user = "other", .provider = "api", .scope = "shared", .secret_json = key_json("k-shared"),
            .config_json = R"({"endpoint_url":"https://llm.fake.test/v1","model":"shared"})", .updated = "2025-06-01 00:00:00"});
    auto api = router->resolve_provider_connection(user, "api", std::nullopt);
    ASSERT_TRUE(api && *api) << (api ? "" : api.error().display());
    EXPECT_EQ((*api)->model(), "own");
    EXPECT_FALSE((*api)->supports_embeddings());
    // The row is the same as before, but a model passed by the caller takes the place of "own".
    EXPECT_EQ((*router->resolve_provider_connection(user, "api", "policy-model"))->model(), "policy-model");
    // It reaches the service through the vetted, pinned address.
    auto answer = (*api)->complete(prompt("Hi"));
    ASSERT_TRUE(answer) << answer.error().display();
    // The bearer value shows that the own row's key was decrypted and sent, and that the HTTPS
    // endpoint was reached through the redirected connection.
    EXPECT_EQ(fixed->last_request("/v1/chat/completions")->header("Authorization"), "Bearer k-own");

    // Refusals.
    insert({.id = "or", .provider = "openrouter", .config_json = R"({"model":"x"})"});
    // A row without a secret is an error that names the provider, not a null handle.
    EXPECT_EQ(router->resolve_provider_connection(user, "openrouter", std::nullopt).error(),
              LlmError::provider("Provider 'openrouter' requires an API key"));
    insert({.id = "cloud", .provider = "lumeth_cloud", .secret_json = key_json("k")});
    set_setting("LUMETH_CLOUD_TOKEN", "t");
    // Neither the stored key nor the token in the environment yields a client for this provider;
    // the call succeeds with a null handle.
    EXPECT_EQ(*router->resolve_provider_connection(user, "lumeth_cloud", std::nullopt), nullptr);
    // Points the own row at a name that resolves to 10.0.0.7. The refusal is returned as an error;
    // the shared row, whose endpoint worked above, does not step in.
    sql("UPDATE provider_connection SET config_json = '{\"endpoint_url\":\"https://private.fake.test/v1\"}' WHERE connection_id = 'a-own'");
    EXPECT_EQ(router->resolve_provider_connection(user, "api", std::nullopt).error(),
              LlmError::provider("endpoint_url cannot resolve to private or loopback addresses"));
    // The lookup takes 400 ms against a deadline of 30 ms, so the check runs out of time first.
    // The address it would give is public, which keeps the address rule from being the cause of
    // the failure.
    net::test_seams::set_resolver([](const string&, std::uint16_t) -> Result<std::vector<net::IpAddress>, string> {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return std::vector<net::IpAddress>{net::IpAddress::v4(1, 1, 1, 1)};
    });
    router->timings.endpoint_check_deadline = std::chrono::milliseconds(30);
    EXPECT_EQ(router->resolve_provider_connection(user, "api", std::nullopt).error(),
              LlmError::provider("endpoint_url validation timed out"));
}

// The routers of one registry cell resolve a stored connection to one client, and its calls
// share its open connection to the service, until what the client is built from changes or
// the registry is reloaded.
TEST_F(Routing, CallsOfAStoredConnectionShareOneClient) {
    insert({.id = "loc", .provider = "local", .auth = "local_endpoint",
            .config_json = dump_json(Json{{"endpoint_url", plain->openai_base_url()}, {"model", "llama3.2"}})});
    insert({.id = "c-openai", .provider = "openai", .secret_json = key_json("sk-openai")});
    // A second router on the same cell and pool. The local switch is set per router, so it has to
    // be turned on here too.
    LlmRouter other(cell, pool, "jwt-secret");
    other.local_providers_enabled = true;

    const auto first = *router->resolve_provider_connection(user, "local", std::nullopt);
    ASSERT_TRUE(first);
    // Comparing handles compares pointers, so equality means the very same client object and not
    // just one with equal settings.
    EXPECT_EQ(*other.resolve_provider_connection(user, "local", std::nullopt), first);
    // Taken after resolving and before the first request. Three calls may add only one connection:
    // the first opens it and the other two reuse it.
    const auto accepted = plain->connections_accepted();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE((*router->resolve_provider_connection(user, "local", std::nullopt))->complete(prompt("Hi")));
    EXPECT_EQ(plain->connections_accepted(), accepted + 1);
    const auto openai = *router->resolve_provider_connection(user, "openai", std::nullopt);
    EXPECT_EQ(*other.resolve_provider_connection(user, "openai", std::nullopt), openai);

    // Another model (the caller's or the stored one) is another client.
    const auto named = *router->resolve_provider_connection(user, "local", std::string("qwen3"));
    EXPECT_NE(named, first);
    EXPECT_EQ(named->model(), "qwen3");
    // json_set changes only the model inside the stored configuration and leaves the endpoint as
    // it was, so the model alone must be enough to give a new client.
    sql("UPDATE provider_connection SET config_json = json_set(config_json, '$.model', 'mistral') WHERE "
        "connection_id = 'loc'");
    const auto changed = *router->resolve_provider_connection(user, "local", std::nullopt);
    // `first` is still held here, so the new client cannot have landed at the same address and the
    // inequality is meaningful.
    EXPECT_NE(changed, first);
    EXPECT_EQ(changed->model(), "mistral");
    // The same rule holds for a connection with an API key: a model named by the caller gets its
    // own client.
    EXPECT_NE(*router->resolve_provider_connection(user, "openai", std::string("gpt-5-mini")), openai);

    // A reload starts over.
    cell->store(std::make_shared<const ProviderRegistry>());
    // The rows have not changed since the last resolve and the new registry is as empty as the old
    // one, so storing it in the cell is by itself what ends the sharing.
    EXPECT_NE(*router->resolve_provider_connection(user, "local", std::nullopt), changed);
    EXPECT_NE(*router->resolve_provider_connection(user, "openai", std::nullopt), openai);
}

// Vectors shorter than the index width are filled up with zeros, and wider ones are refused
// instead of being cut. The fake's width is changed between the calls to reach both sides.
TEST_F(Routing, EmbeddingEntryPointPadsToTheIndexWidth) {
    plain->set_embedding_dimensions(768);
    insert({.id = "loc", .provider = "local", .auth = "local_endpoint",
            .config_json = dump_json(Json{{"endpoint_url", plain->openai_base_url()}, {"model", "llama3.2"}})});
    // This preset limits routing to local providers, which selects the stored local row and later
    // decides the error once that row is gone.
    sql("INSERT INTO user_routing_preset VALUES ('u1', 'privacy_first', 'x')");
    auto routed = router->route_embedding(user, {{"a", "b"}, std::nullopt});
    ASSERT_TRUE(routed) << routed.error().display();
    EXPECT_EQ(routed->provider_name, "local");
    // Reports the width the service returned, 768, and not the padded length of the vectors.
    EXPECT_EQ(routed->dimensions, 768u);
    ASSERT_EQ(routed->vectors.size(), 2u);
    EXPECT_EQ(routed->vectors[0].size(), kVectorWidth);
    const auto real = fakes::fake_embedding("a", 768);
    // The first 768 values must be exactly those of the service, so padding goes at the end and
    // nothing is rescaled.
    EXPECT_TRUE(std::equal(real.begin(), real.end(), routed->vectors[0].begin()));
    // Index 1000 lies past the 768 real values, inside the padding.
    EXPECT_EQ(routed->vectors[0][1000], 0.0f);

    // 2048 is wider than kVectorWidth, so the request fails as a provider error.
    plain->set_embedding_dimensions(2048);
    auto too_wide = router->route_embedding(user, {{"a"}, std::nullopt});
    ASSERT_FALSE(too_wide);
    EXPECT_EQ(too_wide.error().kind(), LlmError::Kind::ProviderError);

    // The preset row is still there, so with no local connection left the call ends with the
    // local-only error and does not look for a remote provider.
    sql("DELETE FROM provider_connection");
    auto none = router->route_embedding(user, {{"a"}, std::nullopt});
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().text().starts_with("Local-only mode is enabled"));
}

}  // namespace
}  // namespace lumeth::llm
