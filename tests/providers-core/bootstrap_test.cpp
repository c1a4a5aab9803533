// The start-up registry: environment providers, stored shared connections, the default
// and embedding choices, the two endpoint-check modes, and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "lumeth/backend/providers/lumeth_cloud.h"
#include "lumeth/providers/bootstrap/bootstrap.h"
#include "lumeth/providers/local/local_provider.h"
#include "providers-core/routing_fixture.h"

namespace lumeth::llm {
namespace {

using std::string;
using test::Connection;

// Takes the vector by value, so it sorts a copy and the caller's list stays as it was. The tests
// sort both sides, since the order in which names() lists providers is not what they check.
std::vector<string> sorted(std::vector<string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Adds one helper to the routing fixture, which supplies the pool, the settings and the rows of
// provider_connection that the tests below set up before they build a registry.
class Bootstrap : public test::RoutingFixture {
protected:
    // Runs the start-up path with the given options. A failure is recorded without ending the
    // test, and an empty registry comes back, so the caller's own checks still run and fail with
    // their case name. The result is moved out, so nothing of it stays behind here. A test that
    // expects the start-up itself to fail has to call bootstrap_providers directly.
    ProviderRegistry build(BootstrapOptions options = {}) {
        auto registry = bootstrap_providers(pool, "jwt-secret", options);
        EXPECT_TRUE(registry) << registry.error().display();
        return registry ? std::move(*registry) : ProviderRegistry{};
    }
};

TEST_F(Bootstrap, EnvironmentAndStoredProviders) {
    // One start-up: the settings and stored rows that go in, and the registry that must come out.
    // An empty default_name stands for no default provider, and a null embedding_name for none
    // that can embed. The last two lists have initialisers, so a case names only the models or
    // embedding flags it wants to check.
    struct Case {
        string name;
        std::vector<std::pair<string, string>> vars;
        std::vector<Connection> rows;
        std::vector<string> names;
        string default_name;
        std::optional<string> embedding_name;
        std::vector<std::pair<string, std::optional<string>>> models = {};
        std::vector<std::pair<string, bool>> embeddings = {};
    };
    // The default and the embedding provider are chosen separately: with Ollama and OpenAI both
    // set, the default is openai while ollama embeds. A stored row that can be used wins over the
    // environment as a whole, so the model is o3 and not gpt-5-mini. When the newest row has an
    // unusable key, the model stays gpt-5-mini, which shows that neither that row nor the older o3
    // row was taken. Of the two embedding switches tried, " FALSE " turns embeddings off despite
    // its blanks and capitals, while "no" leaves them on.
    const Case cases[] = {
        {"nothing configured", {}, {}, {}, "", std::nullopt},
        {"a stored key replaces the environment's", {{"OPENAI_API_KEY", "env"}, {"OPENAI_MODEL", "gpt-5-mini"}},
         {{.id = "s1", .provider = "openai", .scope = "shared", .secret_json = key_json("stored"), .config_json = R"({"model":"o3"})"}},
         {"openai"}, "openai", "openai", {{"openai", "o3"}}},
        {"an unusable newest row leaves the environment's; older rows are not tried",
         {{"OPENAI_API_KEY", "env"}, {"OPENAI_MODEL", "gpt-5-mini"}},
         {{.id = "new", .provider = "openai", .scope = "shared", .secret_json = R"({"api_key":"garbage"})",
           .updated = "2025-06-01 00:00:00"},
          {.id = "old", .user = "u2", .provider = "openai", .scope = "shared", .secret_json = key_json("old"),
           .config_json = R"({"model":"o3"})"}},
         {"openai"}, "openai", "openai", {{"openai", "gpt-5-mini"}}},
        {"an OpenRouter URL without a key registers nothing", {{"OPENROUTER_BASE_URL", "https://openrouter.ai/api/v1"}}, {},
         {}, "", std::nullopt},
        {"stored OpenRouter and Ollama rows without URLs use the defaults; api without URL is skipped",
         {{"LUMETH_LOCAL_PROVIDERS_ENABLED", "true"}},
         {{.id = "or", .provider = "openrouter", .scope = "shared", .secret_json = key_json("k"), .config_json = R"({"endpoint_url":" "})"},
          {.id = "ol", .provider = "ollama", .auth = "local_endpoint", .scope = "shared", .config_json = R"({"model":"qwen3"})"},
          {.id = "ap", .provider = "api", .scope = "shared", .secret_json = key_json("k"), .config_json = R"({"model":"x"})"}},
         {"ollama", "openrouter"}, "openrouter", "ollama", {{"ollama", "qwen3"}}, {{"openrouter", false}}},
        {"embeddings switches", {{"API_PROVIDER_BASE_URL", "https://llm.fake.test/v1"}, {"API_PROVIDER_API_KEY", "k"},
                                 {"API_PROVIDER_EMBEDDINGS", " FALSE "}, {"OPENAI_API_KEY", "k"}},
         {}, {"api", "openai"}, "api", "openai", {}, {{"api", false}, {"openai", true}}},
        {"'no' leaves embeddings on", {{"API_PROVIDER_BASE_URL", "https://llm.fake.test/v1"}, {"API_PROVIDER_API_KEY", "k"},
                                       {"API_PROVIDER_EMBEDDINGS", "no"}},
         {}, {"api"}, "api", "api"},
        {"a stored embeddings flag of false", {},
         {{.id = "ap", .provider = "api", .scope = "shared", .secret_json = key_json("k"),
           .config_json = R"({"endpoint_url":"https://llm.fake.test/v1","embeddings_enabled":false})"}},
         {"api"}, "api", std::nullopt},
        {"ollama embeds before openai",
         {{"LUMETH_LOCAL_PROVIDERS_ENABLED", "1"}, {"OLLAMA_BASE_URL", "http://localhost:11434/v1"}, {"OPENAI_API_KEY", "k"}},
         {}, {"ollama", "openai"}, "openai", "ollama"},
        {"only anthropic", {{"ANTHROPIC_API_KEY", "k"}}, {}, {"anthropic"}, "anthropic", std::nullopt},
        {"local providers off", {{"LOCAL_PROVIDER_BASE_URL", "http://localhost:8080/v1"}},
         {{.id = "lo", .provider = "local", .auth = "local_endpoint", .scope = "shared",
           .config_json = R"({"endpoint_url":"http://localhost:8080/v1"})"}},
         {}, "", std::nullopt},
        {"subscriptions from the environment", {{"CHATGPT_ACCESS_TOKEN", "t"}, {"CLAUDE_MAX_ACCESS_TOKEN", "t"}}, {},
         {"chatgpt_subscription", "claude_max"}, "chatgpt_subscription", std::nullopt},
        {"a private remote endpoint is refused at start-up too",
         {{"API_PROVIDER_BASE_URL", "https://10.1.2.3/v1"}, {"API_PROVIDER_API_KEY", "k"}}, {}, {}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        // The cases share one database and one environment, so both are emptied first. Otherwise a
        // key or row from an earlier case would register a provider that this one does not expect.
        sql("DELETE FROM provider_connection");
        test::blank_environment();
        for (const auto& [name, value] : c.vars) set_setting(name, value);
        for (const auto& row : c.rows) insert(row);
        ProviderRegistry registry = build();
        EXPECT_EQ(sorted(registry.names()), sorted(c.names)) << c.name;
        EXPECT_EQ(registry.default_provider_name(), c.default_name) << c.name;
        EXPECT_EQ(registry.embedding_provider_name(), c.embedding_name) << c.name;
        // The provider is dereferenced without a check, so a case may list a model or an embedding
        // flag only for a provider that is also in its names.
        for (const auto& [name, model] : c.models) EXPECT_EQ(registry.get(name)->model(), model) << c.name << " " << name;
        for (const auto& [name, on] : c.embeddings)
            EXPECT_EQ(registry.get(name)->supports_embeddings(), on) << c.name << " " << name;
    }
    sql("DELETE FROM provider_connection");
    // Stored local rows count only while this switch is on, as the "local providers off" case
    // shows. It has to be set again because the last round of the loop blanked the environment.
    set_setting("LUMETH_LOCAL_PROVIDERS_ENABLED", "true");
    insert({.id = "ol", .provider = "ollama", .auth = "local_endpoint", .scope = "shared", .config_json = "{}"});
    // The base URL is read through LocalProvider, hence the cast. The registry is a temporary that
    // ends with this statement, and the shared pointer keeps the provider alive after it.
    auto ollama = std::dynamic_pointer_cast<LocalProvider>(build().get("ollama"));
    ASSERT_TRUE(ollama);
    EXPECT_EQ(ollama->base_url(), "http://localhost:11434/v1");
}

TEST_F(Bootstrap, EndpointCheckModes) {
    set_setting("API_PROVIDER_BASE_URL", "https://slow.fake.test/v1");
    set_setting("API_PROVIDER_API_KEY", "k");
    // Answers with a public address, but only after 400 ms, so a refusal below can come from the
    // time limit alone and not from the address.
    net::test_seams::set_resolver([](const string&, std::uint16_t) -> Result<std::vector<net::IpAddress>, string> {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return std::vector<net::IpAddress>{net::IpAddress::v4(93, 184, 216, 34)};
    });
    EXPECT_TRUE(build().get("api"));  // start-up: no resolution
    // The limit of 30 ms is far below the resolver's 400 ms, so the check runs out of time on any
    // ordinary machine.
    BootstrapOptions reload{EndpointCheck::Resolving, std::chrono::milliseconds(30)};
    EXPECT_FALSE(build(reload).get("api"));  // reload: the slow name is skipped
    set_setting("API_PROVIDER_BASE_URL", "https://private.fake.test/v1");
    // This resolver answers at once with a private address, so here the address is the reason for
    // the refusal and time plays no part.
    net::test_seams::set_resolver([](const string&, std::uint16_t) -> Result<std::vector<net::IpAddress>, string> {
        return std::vector<net::IpAddress>{net::IpAddress::v4(10, 0, 0, 7)};
    });
    EXPECT_FALSE(build(BootstrapOptions{EndpointCheck::Resolving}).get("api"));
    // Registered at start-up without resolution, the client still refuses the private address.
    auto api = build().get("api");
    ASSERT_TRUE(api);
    LlmRequest request;
    request.prompt = "Hi";
    auto refused = api->complete(request);
    ASSERT_FALSE(refused);
    // The whole error is compared, kind and text, so a plain connection failure would not pass for
    // the address check.
    EXPECT_EQ(refused.error(), LlmError::network("endpoint_url cannot resolve to private or loopback addresses"));
}

TEST_F(Bootstrap, DatabaseFailures) {
    insert({.id = "ok", .provider = "openai", .scope = "shared", .secret_json = key_json("k")});
    // The openai row is good, yet the broken config_json of this one fails the whole start-up.
    // That differs from an unusable key, which only makes its own row drop out.
    insert({.id = "bad", .provider = "api", .scope = "shared", .secret_json = key_json("k"), .config_json = "{not json"});
    auto registry = bootstrap_providers(pool, "jwt-secret");
    ASSERT_FALSE(registry);
    EXPECT_EQ(registry.error().kind(), LlmError::Kind::ProviderError);
    // Only the opening words are fixed. What follows them is printed on a failure but not
    // compared.
    EXPECT_TRUE(registry.error().text().starts_with("Failed to load API provider settings: ")) << registry.error().text();
}

TEST_F(Bootstrap, CapabilitiesSeeTheEnvironmentProviders) {
    set_setting("OPENAI_API_KEY", "k");
    set_setting("ANTHROPIC_API_KEY", "k");
    set_setting("LUMETH_CLOUD_TOKEN", "t");
    auto built = build_provider_registry(pool, "jwt-secret");
    ASSERT_TRUE(built);
    // The first star opens the Result and the second the shared pointer, so this copies the
    // registry. The copy is what can be moved into the cell further down.
    ProviderRegistry registry = **built;
    EXPECT_EQ(sorted(registry.names()), (std::vector<string>{"anthropic", "lumeth_cloud", "openai"}));
    // Anthropic is registered but missing here, since it offers no embeddings.
    EXPECT_EQ(sorted(registry.embedding_provider_names()), (std::vector<string>{"lumeth_cloud", "openai"}));
    EXPECT_EQ(registry.default_provider_name(), "openai");
    // The local registry is moved from here and must not be read afterwards. Later checks go
    // through the cell.
    RegistryCell cell(std::make_shared<const ProviderRegistry>(std::move(registry)));
    EXPECT_TRUE(cell.load()->get("anthropic")->supports_streaming());
}

}  // namespace
}  // namespace lumeth::llm
