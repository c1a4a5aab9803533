// The one provider both graph jobs call, chosen for the vault's owner (its first owner,
// else its earliest member): the owner's ChatGPT subscription with "gpt-5.4", else the
// owner's "api" connection with "gpt-5.3-codex-spark", else the owner's OpenAI key with
// "gpt-5.4", else the provider routing resolves for the owner's structured work, else the
// registry's default. Routing takes the app state's local-providers switch. No failure
// leaves it: each failed step leads on to the next, and the end of the chain is no
// provider. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "lumeth/base/pool.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth::kg {

// A null handle when nothing is available.
llm::ProviderHandle resolve_graph_provider(const std::string& jwt_secret, const db::PoolHandle& pool,
                                           const std::shared_ptr<llm::RegistryCell>& registry,
                                           bool local_providers_enabled, const std::string& vault_id);

}  // namespace lumeth::kg
