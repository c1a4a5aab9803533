// OpenAiWireClient: the client of the OpenAI-compatible wire format (chat completions,
// whole or streamed as chunks, structured output, embeddings) shared by the kinds that
// speak it. What differs between them is data, one WireDialect row per kind; the client
// reads its row and never branches on the kind. Built once, then only read; calls may
// run concurrently (they share the HTTP client and its connections).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumeth/base/http_client.h"
#include "lumeth/base/json.h"
#include "lumeth/providers/lib/provider.h"
#include "lumeth/providers/lib/sse.h"
#include "lumeth/providers/lib/wire.h"

namespace lumeth::llm {

inline constexpr std::size_t kStreamCapacity = 32;

enum class WireKind : std::uint8_t {
    OpenAi,  // the OpenAI API and compatible services with an API key ("openai", "api", "openrouter")
    Local,   // a model server on this machine ("local", "ollama")
};

// What a kind does its own way. Texts fill in {base_url}, {status}, {message} (the
// service's), {error} (the transfer's) and {model}.
struct WireDialect {
    WireKind kind;
    // Defaults of a new client.
    std::string_view name;
    std::string_view model;
    std::string_view embedding_model;
    std::size_t embedding_dimensions;  // also the dimensions of an empty embeddings answer
    bool local;                        // is_local()
    // The requests.
    bool bearer_key;                // Authorization: Bearer {api key}
    ModelFamilies model_families;   // how the chat body follows the model
    bool native_json_schema;        // json_schema response format for the models that have one
    bool sends_dimensions;          // "dimensions" in the embeddings body
    std::string_view embeddings_disabled_text;  // embed() while embeddings are off; empty: not consulted
    // The answers.
    Result<LlmResponse, LlmError> (*read_answer)(std::string_view body);
    std::optional<std::string> (*error_message)(std::string_view body);  // absent: the error body does not read
    std::string_view unreadable_error_text;  // ProviderError for an error body that does not read,
    std::span<const StatusRule> unreadable_statuses;  // unless a row here gives that status another kind
    std::span<const StatusRule> statuses;
    std::string_view unreachable_text;             // NetworkError of a chat transfer that failed
    std::string_view embeddings_unreachable_text;  // NetworkError of an embeddings transfer that failed
    std::string_view embeddings_not_found_text;    // ProviderError for a 404 of embeddings; empty: the table
};

// The row of `kind`.
const WireDialect& wire_dialect(WireKind kind);

class OpenAiWireClient : public LlmProvider {
public:
    Result<LlmResponse, LlmError> complete(LlmRequest request, std::stop_token stop = {}) override;
    Result<Json, LlmError> complete_structured(LlmRequest request, std::string_view schema,
                                               std::stop_token stop = {}) override;
    Result<LlmStream, LlmError> stream(LlmRequest request, std::stop_token stop = {}) override;
    Result<EmbeddingResult, LlmError> embed(EmbeddingRequest request, std::stop_token stop = {}) override;

    std::string name() const override { return name_; }
    std::optional<std::string> model() const override { return model_; }
    std::optional<std::string> embedding_model() const override { return embedding_model_; }
    bool supports_embeddings() const override { return embeddings_enabled_; }
    bool supports_streaming() const override { return true; }
    bool is_local() const override { return dialect_->local; }
    bool supports_task(TaskType task) const override { return kind_supports_task(name_, task); }

    void set_embeddings_enabled(bool enabled) { embeddings_enabled_ = enabled; }
    const std::string& base_url() const { return base_url_; }

    // The body of a chat request for this client's model (exposed for tests).
    Json chat_body(const LlmRequest& request, bool stream) const;

protected:
    // `base_url` loses its trailing slashes; `api_key` goes out only when the row says so.
    OpenAiWireClient(WireKind kind, std::string base_url, std::string api_key, net::http::ClientOptions options);

    void set_base_url(std::string base_url);
    void set_client_options(net::http::ClientOptions options);
    const net::http::ClientOptions& client_options() const { return client_->options(); }

    std::string name_;
    std::string model_;
    std::vector<std::pair<std::string, std::string>> extra_headers_;

private:
    net::http::Request post(std::string_view path, const Json& body) const;
    Result<LlmResponse, LlmError> send_chat(const Json& body, std::stop_token stop) const;
    LlmError error_answer(long status, std::string_view body) const;
    LlmError unreachable(std::string_view text, const net::http::Error& error) const;

    const WireDialect* dialect_;
    std::string base_url_;
    std::string api_key_;
    std::string embedding_model_;
    std::shared_ptr<net::http::HttpClient> client_;
    bool embeddings_enabled_ = true;
};

// Reads one streamed chunk payload ([DONE] ends the stream) and sends its content.
PayloadAction handle_chat_chunk(std::string_view payload, StreamSender& sender, bool skip_empty);

}  // namespace lumeth::llm
