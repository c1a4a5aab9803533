// The provider side of tests that run LLM routing against fakes: every provider variable of
// the environment blanked, so routing sees only the registry it is given, and registries
// of one provider. Test helpers; the environment is process-wide, so set it from one
// thread while nothing else reads it.
#pragma once

#include <memory>

#include "lumeth/providers/lib/provider.h"
#include "support/fakes/fake_providers.h"

namespace lumeth::testing {

// Every provider variable of the environment set blank, and cleared again.
void blank_provider_environment();
void restore_provider_environment();
// The two above as a scope: blank from construction until destruction.
struct BlankProviders {
    BlankProviders() { blank_provider_environment(); }
    ~BlankProviders() { restore_provider_environment(); }
};

// A registry whose one provider is the default and the embedding provider.
std::shared_ptr<const llm::ProviderRegistry> registry_of(llm::ProviderHandle provider);
// A registry whose one provider (OpenAI-style, named "openai") chats and embeds with the fake.
std::shared_ptr<const llm::ProviderRegistry> fake_openai_registry(const fakes::FakeLlmServer& fake);

}  // namespace lumeth::testing
