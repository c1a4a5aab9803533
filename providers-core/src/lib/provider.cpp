/*
 * Keeps the table of providers by name, picks the default and embedding providers from it, and
 * reads a few settings. Names are checked when they are chosen and looked up again when they are
 * used, so a provider registered later under the same name takes effect. RegistryCell publishes a
 * whole registry at once and keeps a small, mutex-guarded cache of clients keyed by digest, which
 * is emptied whenever a new registry is stored.
 */
#include "lumeth/providers/lib/provider.h"

#include "lumeth/base/settings.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/catalogue.h"

namespace lumeth::llm {

// An unknown provider name gives false, the same answer as a known kind that does not serve the
// task.
bool kind_supports_task(std::string_view provider_name, TaskType task) {
    const ProviderKindInfo* info = provider_kind_info(provider_name);
    return info && info->serves(task);
}

bool fixed_rule_supports_task(TaskType task) {
    // 497 is binary 111110001, so bits 0 and 4 to 8 are set: value 4 gives 497 >> 4 = 31, which is
    // odd and true, while value 1 gives 248 and false. The mask depends on the numeric values of
    // TaskType, so reordering that enum changes the answers.
    constexpr unsigned kMask = 497;  // chat, structured, summary, translation, extraction, graph_extraction
    return (kMask >> static_cast<unsigned>(task)) & 1U;
}

void ProviderRegistry::register_provider(ProviderHandle provider) {
    if (!provider) return;
    // The name is taken before the handle is moved into the map. A provider with the same name is
    // replaced, and a null handle is ignored.
    std::string name = provider->name();
    providers_.insert_or_assign(std::move(name), std::move(provider));
}

ProviderHandle ProviderRegistry::get(std::string_view name) const {
    if (providers_.empty()) return nullptr;
    auto it = providers_.find(std::string(name));
    return it == providers_.end() ? nullptr : it->second;
}

Result<void, LlmError> ProviderRegistry::set_default_provider(std::string_view name) {
    // A failed call leaves the earlier choice in place.
    if (!get(name)) return std::unexpected(LlmError::provider("Provider '" + std::string(name) + "' not registered"));
    default_provider_name_ = std::string(name);
    return {};
}

Result<void, LlmError> ProviderRegistry::set_embedding_provider(std::string_view name) {
    auto provider = get(name);
    if (!provider) return std::unexpected(LlmError::provider("Provider '" + std::string(name) + "' not registered"));
    if (!provider->supports_embeddings())
        return std::unexpected(LlmError::provider("Provider '" + std::string(name) + "' does not support embeddings"));
    embedding_provider_name_ = std::string(name);
    return {};
}

Result<ProviderHandle, LlmError> ProviderRegistry::default_provider() const {
    auto provider = get(default_provider_name_);
    if (!provider) return std::unexpected(LlmError::provider("No default provider configured"));
    return provider;
}

Result<ProviderHandle, LlmError> ProviderRegistry::embedding_provider() const {
    // Without an explicit embedding provider the default one is used. set_default_provider does
    // not check for embeddings, so the support test has to be repeated below.
    const std::string& name = embedding_provider_name_ ? *embedding_provider_name_ : default_provider_name_;
    auto provider = get(name);
    if (!provider) return std::unexpected(LlmError::provider("Embedding provider '" + name + "' not found"));
    if (!provider->supports_embeddings())
        return std::unexpected(LlmError::provider("Provider '" + name + "' does not support embeddings"));
    return provider;
}

std::vector<std::string> ProviderRegistry::names() const {
    std::vector<std::string> out;
    out.reserve(providers_.size());
    for (const auto& [name, provider] : providers_) out.push_back(name);
    return out;
}

std::vector<std::string> ProviderRegistry::embedding_provider_names() const {
    std::vector<std::string> out;
    for (const auto& [name, provider] : providers_)
        if (provider->supports_embeddings()) out.push_back(name);
    return out;
}

void RegistryCell::store(std::shared_ptr<const ProviderRegistry> next) {
    current_.store(std::move(next));
    // Locals are destroyed in reverse order, so this must stay declared above the lock; otherwise
    // the old clients would be destroyed while the mutex is held.
    std::vector<std::pair<std::string, ProviderHandle>> dropped;  // released outside the lock
    std::lock_guard lock(clients_mutex_);
    dropped.swap(clients_);
}

ProviderHandle RegistryCell::shared_client(const std::string& digest, const std::function<ProviderHandle()>& build) {
    {
        std::lock_guard lock(clients_mutex_);
        for (const auto& [key, client] : clients_)
            if (key == digest) return client;
    }
    // The build runs without the lock so that a slow one does not block other callers. Two threads
    // may thus build for the same digest; the later one finds the first client in the second
    // search and discards its own.
    ProviderHandle built = build();
    // A failed build is not cached, so the next call with this digest tries again.
    if (!built) return built;
    ProviderHandle dropped;  // released outside the lock
    std::lock_guard lock(clients_mutex_);
    for (const auto& [key, client] : clients_)
        if (key == digest) return client;  // another call built it first
    if (clients_.size() >= kMaxSharedClients) {
        // The front entry is the one added longest ago, not the least used, since a hit does not
        // move its entry.
        dropped = std::move(clients_.front().second);
        clients_.erase(clients_.begin());
    }
    clients_.emplace_back(digest, built);
    return built;
}

// Unset and blank settings both come back as nullopt, so callers need not tell them apart.
std::optional<std::string> env_trimmed(std::string_view name) {
    auto value = setting(name);
    if (!value) return std::nullopt;
    std::string_view trimmed = trim_white_space(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> named_model(std::optional<std::string> model) {
    // A blank name counts as no name; other names pass through untrimmed.
    if (model && is_blank(*model)) return std::nullopt;
    return model;
}

bool local_providers_enabled_from_env() {
    auto value = env_trimmed("LUMETH_LOCAL_PROVIDERS_ENABLED");
    if (!value) return false;
    // Any other text, like a missing setting, leaves local providers off.
    return *value == "1" || ascii_iequals(*value, "on") || ascii_iequals(*value, "yes") || ascii_iequals(*value, "true");
}

bool embeddings_switch_off(std::string_view trimmed_value) {
    return trimmed_value == "0" || ascii_iequals(trimmed_value, "false");
}

}  // namespace lumeth::llm
