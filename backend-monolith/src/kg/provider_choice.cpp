/*
 * Chooses the language model provider for a vault's graph work and remembers the choice. A vault
 * is first mapped to one of its members, whose own access decides which of the preferred providers
 * can be resolved; after those come the router's choice for structured tasks and last the
 * registry's default. Failures along the way only move the search to the next step, and the result
 * may be null.
 */
#include "lumeth/backend/kg/provider_choice.h"

#include <optional>
#include <string_view>
#include <utility>

#include "lumeth/backend/services/vault_access.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::kg {
namespace {

struct Preference {
    std::string_view provider_id;
    std::string_view model;
};

// Order is priority: entries are tried from the top and the first that resolves for the user wins.
constexpr Preference kPreferences[] = {
    {"chatgpt_subscription", "gpt-5.4"},
    {"api", "gpt-5.3-codex-spark"},
    {"openai", "gpt-5.4"},
};

llm::ProviderHandle registry_default(const std::shared_ptr<llm::RegistryCell>& registry) {
    // Both the cell and the registry loaded from it can be absent, and either case gives a null
    // provider.
    if (!registry) return nullptr;
    const auto current = registry->load();
    if (!current) return nullptr;
    return current->get(current->default_provider_name());
}

}  // namespace

llm::ProviderHandle resolve_graph_provider(const std::string& jwt_secret, const db::PoolHandle& pool,
                                           const std::shared_ptr<llm::RegistryCell>& registry,
                                           bool local_providers_enabled, const std::string& vault_id) {
    if (!registry) return nullptr;
    // The owner, else the earliest member; a failed read counts as no member.
    std::optional<std::string> owner;
    if (auto member = first_vault_member(*pool, vault_id)) owner = std::move(*member);
    if (!owner) return registry_default(registry);

    llm::LlmRouter router(registry, pool, jwt_secret);
    router.local_providers_enabled = local_providers_enabled;
    const UserId user(*owner);
    for (const auto& preference : kPreferences) {
        auto provider = router.resolve_named_provider(user, preference.provider_id, std::string(preference.model));
        // The first test rules out a failed lookup and the second a lookup that succeeded with a
        // null handle; both lead on to the next preference.
        if (provider && *provider) return *provider;
    }
    if (auto provider = router.resolve_task_provider(user, llm::TaskType::Structured); provider && *provider)
        return *provider;
    return registry_default(registry);
}

GraphProviders::GraphProviders(std::string jwt_secret, db::PoolHandle pool, std::shared_ptr<llm::RegistryCell> registry,
                               bool local_providers_enabled)
    : jwt_secret_(std::move(jwt_secret)),
      pool_(std::move(pool)),
      registry_(std::move(registry)),
      local_providers_enabled_(local_providers_enabled) {}

// The choice is made on the first request for a vault and kept, even when it is null, so later
// changes to members or registry do not reach this object for that vault. The reference points
// into chosen_ and must not outlive the object.
const llm::ProviderHandle& GraphProviders::for_vault(const std::string& vault_id) {
    auto it = chosen_.find(vault_id);
    if (it == chosen_.end())
        it = chosen_
                 .emplace(vault_id,
                          resolve_graph_provider(jwt_secret_, pool_, registry_, local_providers_enabled_, vault_id))
                 .first;
    return it->second;
}

}  // namespace lumeth::kg
