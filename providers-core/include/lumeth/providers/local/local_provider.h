// LocalProvider: the client of a self-hosted model server on this machine that speaks the
// chat-completions dialect of the OpenAI API (Ollama and the like), for the kinds "local"
// and "ollama". No credential; error texts name the server and what to check. Built
// once, then only read; calls may run concurrently.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lumeth/base/http_client.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth::llm {

inline constexpr std::chrono::milliseconds kLocalClientTimeout{300'000};

class LocalProvider final : public LlmProvider {
public:
    explicit LocalProvider(std::string base_url, std::chrono::milliseconds timeout = kLocalClientTimeout);

    LocalProvider with_name(std::string name) &&;
    LocalProvider with_model(std::string model) &&;
    void set_embeddings_enabled(bool enabled) { embeddings_enabled_ = enabled; }
    const std::string& base_url() const { return base_url_; }

    Result<LlmResponse, LlmError> complete(LlmRequest request, std::stop_token stop = {}) override;
    Result<Json, LlmError> complete_structured(LlmRequest request, std::string_view schema,
                                               std::stop_token stop = {}) override;
    Result<LlmStream, LlmError> stream(LlmRequest request, std::stop_token stop = {}) override;
    Result<EmbeddingResult, LlmError> embed(EmbeddingRequest request, std::stop_token stop = {}) override;

    std::string name() const override { return name_; }
    std::optional<std::string> model() const override { return model_; }
    bool supports_embeddings() const override { return embeddings_enabled_; }
    bool supports_streaming() const override { return true; }
    bool is_local() const override { return true; }
    bool supports_task(TaskType task) const override { return kind_supports_task(name_, task); }

    Json chat_body(const LlmRequest& request, bool stream) const;

private:
    // The NetworkError of a transfer that did not reach the server.
    LlmError unreachable(const net::http::Error& error) const;
    LlmError map_error(long status, std::string_view body) const;
    net::http::Request chat_request(const LlmRequest& request, bool stream) const;

    std::string name_ = "local";
    std::string base_url_;
    std::string model_ = "llama3.2";
    std::string embedding_model_ = "nomic-embed-text";
    std::shared_ptr<net::http::HttpClient> client_;
    std::size_t embedding_dimensions_ = 768;
    bool embeddings_enabled_ = true;
};

}  // namespace lumeth::llm
