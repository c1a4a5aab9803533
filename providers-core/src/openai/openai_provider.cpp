/*
 * Sets up the shared wire client for the OpenAI base URL, or for another compatible endpoint once
 * that URL is replaced. The setters run on an rvalue and return the provider by move, so a named
 * provider has to go through std::move and be assigned back.
 */
#include "lumeth/providers/openai/openai_provider.h"

#include "lumeth/providers/lib/catalogue.h"
#include "lumeth/providers/lib/endpoint_validation.h"

namespace lumeth::llm {

OpenAiCompatibleProvider::OpenAiCompatibleProvider(std::string api_key, std::chrono::milliseconds timeout)
    : OpenAiWireClient(WireKind::OpenAi, std::string(kOpenAiBaseUrl), std::move(api_key),
                       net::http::ClientOptions{.timeout = timeout}) {}

OpenAiCompatibleProvider OpenAiCompatibleProvider::with_base_url(std::string base_url) && {
    set_base_url(std::move(base_url));
    return std::move(*this);
}
OpenAiCompatibleProvider OpenAiCompatibleProvider::with_name(std::string name) && {
    name_ = std::move(name);
    return std::move(*this);
}
OpenAiCompatibleProvider OpenAiCompatibleProvider::with_model(std::string model) && {
    model_ = std::move(model);
    return std::move(*this);
}
OpenAiCompatibleProvider OpenAiCompatibleProvider::with_openrouter_headers() && {
    // Replaces the whole header list, so headers set earlier are lost.
    extra_headers_ = {{"HTTP-Referer", std::string(kAppRefererUrl)}, {"X-Title", std::string(kAppTitle)}};
    return std::move(*this);
}
OpenAiCompatibleProvider OpenAiCompatibleProvider::with_public_addresses_only(std::optional<net::VettedHost> vetted) && {
    // Starts from the current options so that the timeout given at construction survives; only the
    // vetter and the pinned host change.
    net::http::ClientOptions options = client_options();
    options.vet_host = remote_endpoint_vetter();
    options.pinned = std::move(vetted);
    set_client_options(std::move(options));
    return std::move(*this);
}

}  // namespace lumeth::llm
