// Building clients from configuration values, the same way on every road (stored
// connections, environment, token refresh): the endpoint check of an OpenAI-compatible
// kind, the endpoint client of a preset, and the subscription client of a token. Remote
// endpoint clients connect only to vetted public addresses. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "lumeth/base/result.h"
#include "providers-core/src/lib/catalogue.h"
#include "providers-core/src/lib/endpoint_validation.h"
#include "providers-core/src/lib/provider.h"

namespace lumeth::llm {

// Local presets: the local rules in place. Remote presets: the resolving check on a thread
// of its own, at most `deadline`. The vetted host (remote presets) pins the client.
Result<std::optional<VettedHost>, LlmError> check_connection_endpoint(
    const EndpointPreset& preset, std::string_view url, std::chrono::milliseconds deadline = kEndpointCheckDeadline);

ProviderHandle build_endpoint_provider(const EndpointPreset& preset, const std::string& base_url,
                                       const std::optional<std::string>& api_key,
                                       const std::optional<std::string>& model, bool embeddings_enabled,
                                       std::optional<VettedHost> vetted = std::nullopt);

Result<ProviderHandle, LlmError> build_subscription_provider(const std::string& provider_id,
                                                             const std::string& access_token,
                                                             const std::optional<std::string>& account_id,
                                                             const std::optional<std::string>& model);

}  // namespace lumeth::llm
