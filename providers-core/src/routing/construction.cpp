/*
 * Turns settings into provider clients: it names the environment variables of an endpoint kind,
 * checks its URL and picks the class to build. The router first gets a URL through
 * check_connection_endpoint and then hands the vetted host to build_endpoint_provider. The
 * builders work from their arguments alone and expect keys and tokens already decrypted.
 */
#include "lumeth/providers/routing/construction.h"

#include "lumeth/providers/anthropic/anthropic_provider.h"
#include "lumeth/providers/lib/subscription_clients.h"
#include "lumeth/providers/local/local_provider.h"
#include "lumeth/providers/openai/openai_provider.h"

namespace lumeth::llm {

// A null pointer marks a variable the kind does not have: ollama and local take no key, and
// openrouter has no embeddings switch. Readers must test the pointer before looking the variable
// up.
std::optional<EndpointEnvVariables> endpoint_env_variables(std::string_view id) {
    if (id == "api")
        return EndpointEnvVariables{"API_PROVIDER_API_KEY", "API_PROVIDER_BASE_URL", "API_PROVIDER_MODEL",
                                    "API_PROVIDER_EMBEDDINGS"};
    if (id == "openrouter") return EndpointEnvVariables{"OPENROUTER_API_KEY", "OPENROUTER_BASE_URL", "OPENROUTER_MODEL", nullptr};
    if (id == "ollama") return EndpointEnvVariables{nullptr, "OLLAMA_BASE_URL", "OLLAMA_MODEL", "OLLAMA_EMBEDDINGS"};
    if (id == "local")
        return EndpointEnvVariables{nullptr, "LOCAL_PROVIDER_BASE_URL", "LOCAL_PROVIDER_MODEL", "LOCAL_PROVIDER_EMBEDDINGS"};
    return std::nullopt;
}

// The preset decides when the kind has no switch or the variable is unset. Any other value turns
// embeddings on unless embeddings_switch_off recognises it as a refusal.
bool env_embeddings_enabled(const EndpointPreset& preset, const EndpointEnvVariables& variables) {
    if (!variables.embeddings) return preset.embeddings_default;
    auto flag = env_trimmed(variables.embeddings);
    return flag ? !embeddings_switch_off(*flag) : preset.embeddings_default;
}

Result<std::optional<net::VettedHost>, LlmError> check_connection_endpoint(const EndpointPreset& preset,
                                                                           std::string_view url,
                                                                           std::chrono::milliseconds deadline) {
    // Success takes two forms: an endpoint that is not remote gives an empty optional, as there is
    // no host to pin, and a remote one gives the vetted host.
    if (!preset.remote) {
        // The sense is reversed here: a returned message means that the URL was refused, and an
        // empty result means that it passed.
        if (auto message = validate_endpoint_url(url)) return std::unexpected(LlmError::provider(*message));
        return std::optional<net::VettedHost>{};
    }
    // The deadline applies to this branch alone.
    auto vetted = validate_endpoint_url_async(url, deadline);
    if (!vetted) return std::unexpected(LlmError::provider(vetted.error()));
    return std::optional<net::VettedHost>(std::move(*vetted));
}

ProviderHandle build_endpoint_provider(const EndpointPreset& preset, const std::string& base_url,
                                       const std::optional<std::string>& api_key,
                                       const std::optional<std::string>& model, bool embeddings_enabled,
                                       std::optional<net::VettedHost> vetted) {
    // The need for a key, not the remote flag, selects the class. The vetted host is used only on
    // this branch, since LocalProvider is given none.
    if (preset.requires_api_key) {
        // Replaces the OpenAI URL set by the constructor with the endpoint's own.
        auto provider = OpenAiCompatibleProvider(api_key.value_or("")).with_name(std::string(preset.id)).with_base_url(base_url);
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& h : preset.default_headers) headers.emplace_back(std::string(h.name), std::string(h.value));
        provider.set_extra_headers(std::move(headers));
        // The setter returns a separate object by value, so assigning it back to the variable it
        // was moved from is well defined.
        if (model) provider = std::move(provider).with_model(*model);
        // Only the refusal is passed on; otherwise the client keeps its own default.
        if (!embeddings_enabled) provider.set_embeddings_enabled(false);
        // Limited to remote presets, because an endpoint on the local network could not be reached
        // under a rule that admits public addresses only.
        if (preset.remote) provider = std::move(provider).with_public_addresses_only(std::move(vetted));
        return std::make_shared<OpenAiCompatibleProvider>(std::move(provider));
    }
    auto provider = LocalProvider(base_url).with_name(std::string(preset.id));
    if (model) provider = std::move(provider).with_model(*model);
    if (!embeddings_enabled) provider.set_embeddings_enabled(false);
    return std::make_shared<LocalProvider>(std::move(provider));
}

// Uses each vendor's default endpoint, as no URL is taken. An id other than these two gives null,
// not an error, and the router passes that on as "no provider".
ProviderHandle build_api_key_provider(std::string_view provider_id, const std::string& api_key,
                                      const std::optional<std::string>& model) {
    if (provider_id == "openai") {
        OpenAiCompatibleProvider provider(api_key);
        if (model) provider = std::move(provider).with_model(*model);
        return std::make_shared<OpenAiCompatibleProvider>(std::move(provider));
    }
    if (provider_id == "anthropic") {
        AnthropicProvider provider(api_key);
        if (model) provider = std::move(provider).with_model(*model);
        return std::make_shared<AnthropicProvider>(std::move(provider));
    }
    return nullptr;
}

// An unknown id is an error here, unlike the null of build_api_key_provider;
// subscription_connections reacts by skipping the login.
Result<ProviderHandle, LlmError> build_subscription_provider(const std::string& provider_id,
                                                             const std::string& access_token,
                                                             const std::optional<std::string>& account_id,
                                                             const std::optional<std::string>& model) {
    if (provider_id == "claude_max") return new_claude_max_provider(access_token, model);
    if (provider_id == "chatgpt_subscription") return new_chatgpt_subscription_provider(access_token, account_id, model);
    return std::unexpected(LlmError::provider("Unknown subscription provider: " + provider_id));
}

}  // namespace lumeth::llm
