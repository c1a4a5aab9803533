// Building clients from configuration values, the same way on every road (start-up,
// stored connections, environment, settings probes, token refresh): the environment
// variables and the endpoint check of an OpenAI-compatible kind, the endpoint client of a
// preset, the API-key clients, and the subscription client of a token. Remote endpoint
// clients connect only to vetted public addresses. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lumeth/base/result.h"
#include "lumeth/providers/lib/catalogue.h"
#include "lumeth/providers/lib/endpoint_validation.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth::llm {

// The environment variables of an OpenAI-compatible endpoint kind (null where the kind has
// none); absent for every other id.
struct EndpointEnvVariables {
    const char* key;
    const char* base_url;
    const char* model;
    const char* embeddings;
};
std::optional<EndpointEnvVariables> endpoint_env_variables(std::string_view id);
// The embeddings switch of an endpoint kind from the environment: its variable when set,
// else the preset's default.
bool env_embeddings_enabled(const EndpointPreset& preset, const EndpointEnvVariables& variables);

// Local presets: the local rules in place. Remote presets: the resolving check on a thread
// of its own, at most `deadline`. The vetted host (remote presets) pins the client.
Result<std::optional<net::VettedHost>, LlmError> check_connection_endpoint(
    const EndpointPreset& preset, std::string_view url, std::chrono::milliseconds deadline = kEndpointCheckDeadline);

ProviderHandle build_endpoint_provider(const EndpointPreset& preset, const std::string& base_url,
                                       const std::optional<std::string>& api_key,
                                       const std::optional<std::string>& model, bool embeddings_enabled,
                                       std::optional<net::VettedHost> vetted = std::nullopt);

// The client of an API-key kind ("openai" or "anthropic") with `model` when one is given;
// null for any other id.
ProviderHandle build_api_key_provider(std::string_view provider_id, const std::string& api_key,
                                      const std::optional<std::string>& model);

Result<ProviderHandle, LlmError> build_subscription_provider(const std::string& provider_id,
                                                             const std::string& access_token,
                                                             const std::optional<std::string>& account_id,
                                                             const std::optional<std::string>& model);

}  // namespace lumeth::llm
