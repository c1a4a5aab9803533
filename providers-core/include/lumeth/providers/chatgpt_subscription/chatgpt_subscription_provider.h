// ChatGptSubscriptionProvider: the client of a linked ChatGPT subscription
// ("chatgpt_subscription"). Every call goes to the ChatGPT backend's responses endpoint as
// an event stream with the subscription's OAuth access token: `complete` and
// `complete_structured` read the whole stream, `stream` forwards its text deltas. No
// embeddings; the token is never refreshed here (routing's auto-refresh wrapper does that
// on an AuthError). Built once, then only read; calls may run concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/http_client.h"
#include "lumeth/base/json.h"
#include "lumeth/providers/lib/provider.h"
#include "lumeth/providers/lib/sse.h"

namespace lumeth::llm {

inline constexpr std::chrono::milliseconds kChatGptTimeout{600'000};
inline constexpr std::size_t kChatGptStreamCapacity = 64;
inline constexpr std::string_view kChatGptDefaultInstructions = "You are a helpful assistant.";
inline constexpr std::string_view kCodexStreamEndedText = "Codex stream ended without a terminal event";
inline constexpr std::string_view kChatGptNoEmbeddingsText =
    "ChatGPT subscription does not support embeddings. Add an OpenAI API key for embedding support.";

struct ResponsesContentPart {
    std::string type = "input_text";
    std::string text;
};
struct ResponsesInputItem {
    std::string role;  // "user" or "assistant"
    std::vector<ResponsesContentPart> content;
};
struct ResponsesRequest {
    std::string model;
    std::string instructions;
    std::vector<ResponsesInputItem> input;
    std::optional<float> temperature;
    std::optional<std::vector<std::string>> stop;
    bool stream = true;
    bool store = false;
    std::optional<std::string> reasoning_effort;
    std::optional<Json> json_schema;  // the `format` of `text` (structured_output, strict)
};

ResponsesRequest build_responses_request(std::string_view model, const LlmRequest& request);
// Compact JSON, members in ascending order of their names at every level.
Result<std::string, LlmError> encode_responses_body(const ResponsesRequest& request);
// The error of a non-200 answer (usage limit, model at capacity, error body, else the
// status with the body text). Reads the clock only for `resets_at`.
LlmError map_chatgpt_error(long status, std::string_view body);
// The handler of the streamed answer: text deltas become pieces; a refusal, a failed
// response, a completion event or "[DONE]" ends the stream.
PayloadAction handle_chatgpt_event(std::string_view payload, StreamSender& sender);

class ChatGptSubscriptionProvider final : public LlmProvider {
public:
    ChatGptSubscriptionProvider(std::string access_token, std::optional<std::string> account_id);

    ChatGptSubscriptionProvider with_model(std::string model) &&;

    Result<LlmResponse, LlmError> complete(LlmRequest request, std::stop_token stop = {}) override;
    Result<Json, LlmError> complete_structured(LlmRequest request, std::string_view schema,
                                               std::stop_token stop = {}) override;
    Result<LlmStream, LlmError> stream(LlmRequest request, std::stop_token stop = {}) override;
    Result<EmbeddingResult, LlmError> embed(EmbeddingRequest request, std::stop_token stop = {}) override;

    std::string name() const override { return "chatgpt_subscription"; }
    std::optional<std::string> model() const override { return model_; }
    std::optional<std::string> embedding_model() const override { return std::nullopt; }
    bool supports_embeddings() const override { return false; }
    bool supports_streaming() const override { return true; }
    bool is_local() const override { return false; }
    bool supports_task(TaskType task) const override { return fixed_rule_supports_task(task); }

    // The collected request: the whole event stream read into one answer.
    Result<LlmResponse, LlmError> send_responses_request(const ResponsesRequest& request, std::stop_token stop) const;

private:
    void apply_chatgpt_headers(net::http::Request& request) const;

    std::string access_token_;
    std::string model_;
    std::optional<std::string> account_id_;
    std::shared_ptr<net::http::HttpClient> client_;
};

}  // namespace lumeth::llm
