// OpenAiCompatibleProvider: the client of OpenAI-style chat completions and embeddings
// with an API key — the OpenAI API itself ("openai"), any compatible server ("api") and
// OpenRouter ("openrouter"). Built once with the builder steps, then only read; any number
// of calls may run at once (they share the HTTP client and its connections).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumeth/base/http_client.h"
#include "lumeth/base/json.h"
#include "lumeth/providers/lib/endpoint_validation.h"
#include "lumeth/providers/lib/provider.h"
#include "lumeth/providers/lib/sse.h"

namespace lumeth::llm {

inline constexpr std::chrono::milliseconds kRemoteClientTimeout{120'000};
inline constexpr std::size_t kStreamCapacity = 32;

class OpenAiCompatibleProvider final : public LlmProvider {
public:
    // `timeout` bounds a whole exchange, or for streams the wait for each next byte.
    explicit OpenAiCompatibleProvider(std::string api_key,
                                      std::chrono::milliseconds timeout = kRemoteClientTimeout);

    OpenAiCompatibleProvider with_base_url(std::string base_url) &&;
    OpenAiCompatibleProvider with_name(std::string name) &&;
    OpenAiCompatibleProvider with_model(std::string model) &&;
    OpenAiCompatibleProvider with_openrouter_headers() &&;
    // Restricts connections to public addresses (user-configured remote endpoints), pinned
    // to `vetted` when the caller has already checked the host.
    OpenAiCompatibleProvider with_public_addresses_only(std::optional<net::VettedHost> vetted = std::nullopt) &&;

    void set_extra_headers(std::vector<std::pair<std::string, std::string>> headers) {
        extra_headers_ = std::move(headers);
    }
    void set_embeddings_enabled(bool enabled) { embeddings_enabled_ = enabled; }
    const std::string& base_url() const { return base_url_; }
    const std::string& embedding_model() const { return embedding_model_; }

    Result<LlmResponse, LlmError> complete(LlmRequest request, std::stop_token stop = {}) override;
    Result<Json, LlmError> complete_structured(LlmRequest request, std::string_view schema,
                                               std::stop_token stop = {}) override;
    Result<LlmStream, LlmError> stream(LlmRequest request, std::stop_token stop = {}) override;
    Result<EmbeddingResult, LlmError> embed(EmbeddingRequest request, std::stop_token stop = {}) override;

    std::string name() const override { return name_; }
    std::optional<std::string> model() const override { return model_; }
    bool supports_embeddings() const override { return embeddings_enabled_; }
    bool supports_streaming() const override { return true; }
    bool is_local() const override { return false; }
    bool supports_task(TaskType task) const override { return kind_supports_task(name_, task); }

    // The body of a chat request for this provider's model (exposed for tests).
    Json chat_body(const LlmRequest& request, bool stream) const;

private:
    std::vector<net::http::Header> headers() const;
    Result<LlmResponse, LlmError> send_chat_completion(const Json& body, std::stop_token stop) const;
    void rebuild_client();

    std::string name_ = "openai";
    std::string base_url_;
    std::string api_key_;
    std::vector<std::pair<std::string, std::string>> extra_headers_;
    std::string model_ = "gpt-5.4";
    std::string embedding_model_ = "text-embedding-3-small";
    net::http::ClientOptions client_options_;
    std::shared_ptr<net::http::HttpClient> client_;
    std::size_t embedding_dimensions_ = 1536;
    bool embeddings_enabled_ = true;
};

// The error of a non-200 answer of an OpenAI-style service.
LlmError map_openai_error(long status, std::string_view body);
// Reads one streamed chunk payload ([DONE] ends the stream) and sends its content.
PayloadAction handle_chat_chunk(std::string_view payload, StreamSender& sender, bool skip_empty);

bool is_gpt5_family(std::string_view model);
bool is_o_series(std::string_view model);
bool has_native_json_schema(std::string_view model);

}  // namespace lumeth::llm
