// The one provider both graph jobs call, chosen for the vault's owner (its first owner,
// else its earliest member): the owner's ChatGPT subscription with "gpt-5.4", else the
// owner's "api" connection with "gpt-5.3-codex-spark", else the owner's OpenAI key with
// "gpt-5.4", else the provider routing resolves for the owner's structured work, else the
// registry's default. Routing takes the app state's local-providers switch. No failure
// leaves it: each failed step leads on to the next, and the end of the chain is no
// provider. Thread-safe. GraphProviders keeps each vault's choice for a worker's batch of
// extraction jobs.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "lumeth/base/pool.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth::kg {

// A null handle when nothing is available.
llm::ProviderHandle resolve_graph_provider(const std::string& jwt_secret, const db::PoolHandle& pool,
                                           const std::shared_ptr<llm::RegistryCell>& registry,
                                           bool local_providers_enabled, const std::string& vault_id);

// The graph provider of each vault, chosen by resolve_graph_provider when a vault is first
// asked for and then kept as long as this object lives: one worker's batch of extraction
// jobs (milliseconds to a second) reads the owner's connections, routing policy and preset
// once per vault, and the next batch sees any change. Used by one thread at a time.
class GraphProviders {
public:
    GraphProviders(std::string jwt_secret, db::PoolHandle pool, std::shared_ptr<llm::RegistryCell> registry,
                   bool local_providers_enabled);

    // A null handle when nothing is available (kept too).
    const llm::ProviderHandle& for_vault(const std::string& vault_id);

private:
    std::string jwt_secret_;
    db::PoolHandle pool_;
    std::shared_ptr<llm::RegistryCell> registry_;
    bool local_providers_enabled_;
    std::unordered_map<std::string, llm::ProviderHandle> chosen_;
};

}  // namespace lumeth::kg
