// The capabilities answer over the registry that start-up builds from the environment.
#include <gtest/gtest.h>

#include "lumeth/backend/providers/lumeth_cloud.h"
#include "lumeth/backend/routes/system.h"
#include "providers-core/routing_fixture.h"

namespace lumeth::llm {
namespace {

class Capabilities : public test::RoutingFixture {};

TEST_F(Capabilities, ReflectTheEnvironmentProviders) {
    // Each case gives the settings to start from and the answer expected, with the providers
    // written as one string. "anthropic:0:1" means no embeddings, but streaming.
    struct Case {
        std::vector<std::pair<std::string, std::string>> vars;
        std::string providers;  // name:embeddings:streaming, sorted
        bool embeddings_available;
    };
    // embeddings_available needs a provider that can embed, not just any provider: Anthropic alone
    // gives false, and so does Ollama with its embeddings switched off.
    const Case cases[] = {
        {{}, "", false},
        {{{"ANTHROPIC_API_KEY", "k"}}, "anthropic:0:1", false},
        {{{"OPENAI_API_KEY", "k"}, {"ANTHROPIC_API_KEY", "k"}, {"LUMETH_CLOUD_TOKEN", "t"}},
         "anthropic:0:1 lumeth_cloud:1:1 openai:1:1", true},
        {{{"LUMETH_LOCAL_PROVIDERS_ENABLED", "true"}, {"OLLAMA_BASE_URL", "http://localhost:11434/v1"},
          {"OLLAMA_EMBEDDINGS", "false"}},
         "ollama:0:1", false},
    };
    for (const auto& c : cases) {
        // Blanks what the previous case set, so its keys cannot add providers to this one.
        test::blank_environment();
        for (const auto& [name, value] : c.vars) set_setting(name, value);
        auto registry = build_provider_registry(pool, "jwt-secret");
        ASSERT_TRUE(registry) << registry.error().display();
        AppState state;
        // The handler reads the registry through the cell in the state, so this must be filled
        // before the call.
        state.providers = std::make_shared<RegistryCell>(*registry);
        const Json body = capabilities_json(state);
        std::string providers;
        // The entries are joined in the order of the answer and not sorted here, so the comparison
        // also fixes that the answer lists providers by name.
        for (const auto& p : body["providers"])
            providers += (providers.empty() ? "" : " ") + p["name"].get<std::string>() + ":" +
                         (p["supports_embeddings"].get<bool>() ? "1" : "0") + ":" +
                         (p["supports_streaming"].get<bool>() ? "1" : "0");
        EXPECT_EQ(providers, c.providers);
        EXPECT_EQ(body["indexes"]["embeddings_available"], c.embeddings_available);
    }
}

}  // namespace
}  // namespace lumeth::llm
