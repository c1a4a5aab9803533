// AnthropicProvider: the client of the Anthropic Messages API with an API key, and the
// StreamEvent record of the Messages event stream (also read by the Claude subscription
// client). Built once, then only read; calls may run concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumeth/base/http_client.h"
#include "lumeth/providers/lib/provider.h"
#include "lumeth/providers/lib/sse.h"
#include "lumeth/providers/lib/wire.h"

namespace lumeth::llm {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::string_view kDefaultClaudeModel = "claude-sonnet-4-6-20260217";

// One event of the Messages event stream, read by its `type`.
struct StreamEvent {
    enum class Kind {
        MessageStart,
        ContentBlockStart,
        ContentBlockDelta,
        ContentBlockStop,
        MessageDelta,
        MessageStop,
        Ping,
        Error,
    };
    Kind kind = Kind::Ping;
    std::optional<std::string> model;        // MessageStart
    std::optional<std::string> text;         // ContentBlockDelta (delta.text), ContentBlockStart
    std::optional<std::string> stop_reason;  // MessageDelta
    std::string error_message;               // Error
};
// Reads one data payload; the reader's text when it is not a known, well-formed event.
Result<StreamEvent, std::string> read_stream_event(std::string_view payload);
// The Messages stream handler: text deltas become pieces, message_stop ends, an error
// event becomes a ProviderError item.
PayloadAction handle_anthropic_event(std::string_view payload, StreamSender& sender);

struct AnthropicBody {
    std::optional<std::string> system;
    std::vector<ChatMessage> messages;  // user and assistant only
};
AnthropicBody build_anthropic_messages(const LlmRequest& request);
// What an error answer that is no {"error":{type,message}} body becomes: the Messages
// client's summary ("HTTP {status}: upstream returned non-JSON error"), or the status with
// the whole body text ("HTTP {status}: {body}"), as the subscription client reports it.
enum class UnreadableErrorBody : std::uint8_t { Summary, Quoted };
LlmError map_anthropic_error(long status, std::string_view body,
                             UnreadableErrorBody unreadable = UnreadableErrorBody::Summary);

// A whole (not streamed) Messages answer as an LlmResponse: its text blocks joined, the
// model, the stop reason and the token usage; a body of another shape is a parse error.
Result<LlmResponse, LlmError> read_messages_answer(std::string_view body);

// How a Messages request carries its credential: an API key in `x-api-key`, or a
// subscription's OAuth access token as a bearer token (with the OAuth beta flag).
enum class MessagesAuth : std::uint8_t { ApiKey, OAuth };
inline constexpr std::string_view kAnthropicOAuthBeta = "oauth-2025-04-20";
// POST {kAnthropicBaseUrl}/messages with the version, the content type and the credential.
net::http::Request messages_http_request(std::string_view credential, MessagesAuth auth, std::string body);

class AnthropicProvider final : public LlmProvider {
public:
    explicit AnthropicProvider(std::string api_key, std::chrono::milliseconds timeout = std::chrono::seconds(120));

    AnthropicProvider with_model(std::string model) &&;

    Result<LlmResponse, LlmError> complete(LlmRequest request, std::stop_token stop = {}) override;
    Result<Json, LlmError> complete_structured(LlmRequest request, std::string_view schema,
                                               std::stop_token stop = {}) override;
    Result<LlmStream, LlmError> stream(LlmRequest request, std::stop_token stop = {}) override;
    Result<EmbeddingResult, LlmError> embed(EmbeddingRequest request, std::stop_token stop = {}) override;

    std::string name() const override { return "anthropic"; }
    std::optional<std::string> model() const override { return model_; }
    std::optional<std::string> embedding_model() const override { return std::nullopt; }
    bool supports_embeddings() const override { return false; }
    bool supports_streaming() const override { return true; }
    bool is_local() const override { return false; }
    bool supports_task(TaskType task) const override { return fixed_rule_supports_task(task); }

    Json request_body(const LlmRequest& request, bool stream) const;

private:
    net::http::Request http_request(const LlmRequest& request, bool stream) const;

    std::string api_key_;
    std::string model_ = std::string(kDefaultClaudeModel);
    std::shared_ptr<net::http::HttpClient> client_;
    std::uint32_t max_tokens_ = 4096;
};

}  // namespace lumeth::llm
