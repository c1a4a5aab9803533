// CloudProvider: the client of the maker's hosted LLM service ("lumeth_cloud"), registered
// only when LUMETH_CLOUD_TOKEN holds a token. Routing never selects it (it serves no task);
// callers that hold it use its chat, JSON, stream and embedding operations. Immutable once
// built; calls may run concurrently.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lumeth/base/http_client.h"
#include "lumeth/base/pool.h"
#include "lumeth/providers/bootstrap/bootstrap.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth::llm {

inline constexpr std::string_view kLumethCloudBaseUrl = "https://app.lumeth.app/llm";
inline constexpr std::string_view kLumethCloudModel = "gpt-5.5";
inline constexpr std::string_view kCloudEmbeddingModel = "text-embedding-3-small";
inline constexpr std::size_t kCloudStreamCapacity = 64;

class CloudProvider final : public LlmProvider {
public:
    // `token` is used as given (from_env trims it); `timeout` bounds a whole exchange, or
    // for streams the wait for each next byte.
    explicit CloudProvider(std::optional<std::string> token,
                           std::chrono::milliseconds timeout = std::chrono::seconds(120));

    // Registers a CloudProvider under "lumeth_cloud" when LUMETH_CLOUD_TOKEN is set.
    static ProviderRegistry from_env(ProviderRegistry registry,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(120));

    Result<LlmResponse, LlmError> complete(LlmRequest request, std::stop_token stop = {}) override;
    Result<Json, LlmError> complete_structured(LlmRequest request, std::string_view schema,
                                               std::stop_token stop = {}) override;
    Result<LlmStream, LlmError> stream(LlmRequest request, std::stop_token stop = {}) override;
    Result<EmbeddingResult, LlmError> embed(EmbeddingRequest request, std::stop_token stop = {}) override;

    std::string name() const override { return "lumeth_cloud"; }
    std::optional<std::string> model() const override { return model_; }
    std::optional<std::string> embedding_model() const override { return std::string(kCloudEmbeddingModel); }
    bool supports_embeddings() const override { return true; }
    bool supports_streaming() const override { return true; }
    bool is_local() const override { return false; }
    bool supports_task(TaskType) const override { return false; }

    Json chat_body(const LlmRequest& request, bool stream) const;

private:
    std::optional<LlmError> token_guard() const;
    net::http::Request cloud_request(std::string_view path, std::string_view kind, std::string body) const;

    std::string base_url_ = std::string(kLumethCloudBaseUrl);
    std::string model_ = std::string(kLumethCloudModel);
    std::optional<std::string> token_;
    std::shared_ptr<net::http::HttpClient> client_;
};

LlmError cloud_map_error(long status, std::string_view body);

// The registry the backend keeps: bootstrap_providers, then CloudProvider::from_env. Start-up
// passes the default options; a provider-settings reload passes EndpointCheck::Resolving
// and stores the result in the RegistryCell under its reload mutex.
Result<std::shared_ptr<const ProviderRegistry>, LlmError> build_provider_registry(const db::PoolHandle& pool,
                                                                                 std::string_view secret,
                                                                                 BootstrapOptions options = {});

}  // namespace lumeth::llm
