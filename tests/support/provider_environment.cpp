/*
 * Controls which LLM providers a test can see. One half overwrites and later clears a fixed list
 * of process settings; the other wraps a single provider in a registry that serves both chat and
 * embeddings, with a shortcut that points an OpenAI-style provider at a fake server.
 */
#include "support/provider_environment.h"

#include "lumeth/base/settings.h"
#include "lumeth/providers/openai/openai_provider.h"

namespace lumeth::testing {
namespace {

// Blanking and restoring both walk this list, so a provider variable missing here stays visible to
// routing during tests.
const char* const kProviderVariables[] = {
    "API_PROVIDER_BASE_URL", "API_PROVIDER_API_KEY", "API_PROVIDER_MODEL", "API_PROVIDER_EMBEDDINGS",
    "OPENROUTER_API_KEY", "OPENROUTER_BASE_URL", "OPENROUTER_MODEL", "OPENAI_API_KEY", "OPENAI_MODEL",
    "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL", "LOCAL_PROVIDER_BASE_URL", "LOCAL_PROVIDER_MODEL",
    "LOCAL_PROVIDER_EMBEDDINGS", "OLLAMA_BASE_URL", "OLLAMA_MODEL", "OLLAMA_EMBEDDINGS", "CHATGPT_ACCESS_TOKEN",
    "CHATGPT_ACCOUNT_ID", "CHATGPT_MODEL", "CLAUDE_MAX_ACCESS_TOKEN", "CLAUDE_MAX_MODEL", "LUMETH_CLOUD_TOKEN",
};

}  // namespace

void blank_provider_environment() {
    for (const char* name : kProviderVariables) set_setting(name, "");
}

void restore_provider_environment() {
    // No earlier values are saved, so an inner scope that ends clears the names for an outer one
    // too.
    for (const char* name : kProviderVariables) clear_setting(name);
}

std::shared_ptr<const llm::ProviderRegistry> registry_of(llm::ProviderHandle provider) {
    llm::ProviderRegistry registry;
    // Copied before the move below, which leaves `provider` empty; the handle must not be null.
    const std::string name = provider->name();
    registry.register_provider(std::move(provider));
    (void)registry.set_default_provider(name);
    (void)registry.set_embedding_provider(name);
    return std::make_shared<const llm::ProviderRegistry>(std::move(registry));
}

std::shared_ptr<const llm::ProviderRegistry> fake_openai_registry(const fakes::FakeLlmServer& fake) {
    return registry_of(std::make_shared<llm::OpenAiCompatibleProvider>(
        llm::OpenAiCompatibleProvider("test-key").with_base_url(fake.openai_base_url())));
}

}  // namespace lumeth::testing
