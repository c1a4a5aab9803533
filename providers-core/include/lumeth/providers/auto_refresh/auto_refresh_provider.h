// AutoRefreshProvider: wraps a subscription client built from a stored login so that an
// expired or revoked token heals itself. When the client answers AuthError, the refresh
// callback renews the login and builds a new client, which replaces the old one, and the
// failed operation is repeated once on it. Concurrent failures on one client cause one
// refresh: refreshes are serialised and a call that finds the client already replaced
// uses the replacement. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lumeth/providers/lib/fair_lock.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth::llm {

using RefreshCallback = std::function<Result<ProviderHandle, LlmError>(std::stop_token)>;

class AutoRefreshProvider final : public LlmProvider {
public:
    AutoRefreshProvider(ProviderHandle client, std::string name, std::optional<std::string> model,
                        RefreshCallback refresh, bool supports_streaming, bool supports_embeddings);
    // Takes the descriptive values from the client itself.
    AutoRefreshProvider(ProviderHandle client, RefreshCallback refresh);

    Result<LlmResponse, LlmError> complete(LlmRequest request, std::stop_token stop = {}) override;
    Result<Json, LlmError> complete_structured(LlmRequest request, std::string_view schema,
                                               std::stop_token stop = {}) override;
    Result<LlmStream, LlmError> stream(LlmRequest request, std::stop_token stop = {}) override;
    Result<EmbeddingResult, LlmError> embed(EmbeddingRequest request, std::stop_token stop = {}) override;

    std::string name() const override { return name_; }
    std::optional<std::string> model() const override { return model_; }
    std::optional<std::string> embedding_model() const override;
    bool supports_embeddings() const override { return supports_embeddings_; }
    bool supports_streaming() const override { return supports_streaming_; }
    bool is_local() const override { return false; }
    bool supports_task(TaskType task) const override { return kind_supports_task(name_, task); }

    ProviderHandle current_inner() const;

private:
    Result<ProviderHandle, LlmError> refresh(const ProviderHandle& failed, std::stop_token stop);
    template <typename T, typename Op>
    Result<T, LlmError> call(Op op, std::stop_token stop);

    std::string name_;
    std::optional<std::string> model_;
    RefreshCallback refresh_callback_;
    mutable std::mutex inner_mutex_;
    ProviderHandle inner_;
    FairLock refresh_lock_;
    bool supports_streaming_;
    bool supports_embeddings_;
};

}  // namespace lumeth::llm
