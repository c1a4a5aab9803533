#include "backend-monolith/src/providers/lumeth_cloud.h"

#include <fmt/format.h>

#include "lumeth/base/ids.h"
#include "lumeth/base/settings.h"
#include "lumeth/base/unicode.h"
#include "providers-core/src/lib/sse_stream.h"
#include "providers-core/src/lib/wire.h"
#include "providers-core/src/openai/openai_provider.h"

namespace lumeth::llm {
namespace {

struct CloudMessage {
    std::optional<std::string> content;
};
LUMETH_RECORD(CloudMessage, content)

struct CloudChoice {
    CloudMessage message;
    std::optional<std::string> finish_reason;
};
LUMETH_RECORD(CloudChoice, message, finish_reason)

struct CloudUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
};
LUMETH_RECORD(CloudUsage, prompt_tokens, completion_tokens, total_tokens)

struct CloudChatResponse {
    std::vector<CloudChoice> choices;
    std::string model;
    std::optional<CloudUsage> usage;
};
LUMETH_RECORD(CloudChatResponse, choices, model, usage)

struct CloudErrorDetail {
    std::string message;
};
LUMETH_RECORD(CloudErrorDetail, message)

struct CloudErrorResponse {
    CloudErrorDetail error;
};
LUMETH_RECORD(CloudErrorResponse, error)

}  // namespace

LlmError cloud_map_error(long status, std::string_view body) {
    auto parsed = read_record<CloudErrorResponse>(body);
    if (!parsed) return LlmError::provider(fmt::format("HTTP {}: upstream returned non-JSON error", status));
    std::string message = std::move(parsed->error.message);
    switch (status) {
        case 400:
            return LlmError::invalid_request(std::move(message));
        case 401:
        case 403:
            return LlmError::auth(std::move(message));
        case 404:
            return LlmError::model_unavailable(std::move(message));
        case 429:
            return LlmError::rate_limited();
        case 503:
        case 529:
            return LlmError::overloaded(std::move(message));
        default:
            return LlmError::provider(std::move(message));
    }
}

CloudProvider::CloudProvider(std::optional<std::string> token, std::chrono::milliseconds timeout)
    : token_(std::move(token)), client_(http::HttpClient::create(http::ClientOptions{timeout})) {}

ProviderRegistry CloudProvider::from_env(ProviderRegistry registry, std::chrono::milliseconds timeout) {
    auto value = setting("LUMETH_CLOUD_TOKEN");
    if (!value) return registry;
    std::string token(trim_white_space(*value));
    if (token.empty()) return registry;
    registry.register_provider(std::make_shared<CloudProvider>(std::move(token), timeout));
    return registry;
}

std::optional<LlmError> CloudProvider::token_guard() const {
    if (!token_ || is_blank(*token_)) return LlmError::auth("Lumeth Cloud token is not configured");
    return std::nullopt;
}

http::Request CloudProvider::cloud_request(std::string_view path, std::string_view kind, std::string body) const {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return http::Request{"POST",
                         base_url_ + "/" + std::string(path),
                         {{"Authorization", "Bearer " + token_.value_or("")},
                          {"Content-Type", "application/json"},
                          {"Idempotency-Key", fmt::format("lumeth-cloud:{}:{}", kind, new_uuid_v4())}},
                         std::move(body)};
}

Json CloudProvider::chat_body(const LlmRequest& request, bool stream) const {
    Json body = Json::object();
    body["model"] = model_;
    body["messages"] = wire_messages(conversation_of(request));
    if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
    if (request.temperature) body["temperature"] = json_float32(*request.temperature);
    if (request.stop) body["stop"] = *request.stop;
    body["stream"] = stream;
    return body;
}

Result<LlmResponse, LlmError> CloudProvider::complete(LlmRequest request, std::stop_token stop) {
    if (auto e = token_guard()) return std::unexpected(*e);
    auto response = client_->send(cloud_request("v1/chat/completions", "chat", dump_json(chat_body(request, false))), stop);
    if (!response) return std::unexpected(network_error(response.error()));
    if (response->status != 200) return std::unexpected(cloud_map_error(response->status, response->body));
    auto answer = read_record<CloudChatResponse>(response->body);
    if (!answer) return std::unexpected(LlmError::parse(answer.error()));
    if (answer->choices.empty()) return std::unexpected(LlmError::parse(std::string(kNoChoicesText)));
    auto& choice = answer->choices.front();
    LlmResponse out;
    out.content = choice.message.content.value_or("");
    out.model = std::move(answer->model);
    out.finish_reason = choice.finish_reason.value_or("stop");
    if (answer->usage) out.usage = {answer->usage->prompt_tokens, answer->usage->completion_tokens, answer->usage->total_tokens};
    return out;
}

Result<Json, LlmError> CloudProvider::complete_structured(LlmRequest request, std::string_view schema,
                                                          std::stop_token stop) {
    const std::string instruction = "You must respond with valid JSON that matches this schema:\n" + std::string(schema);
    auto answer = TRY(complete(structured_prompt_request(request, instruction), stop));
    return parse_structured_answer(answer.content);
}

Result<LlmStream, LlmError> CloudProvider::stream(LlmRequest request, std::stop_token stop) {
    if (auto e = token_guard()) return std::unexpected(*e);
    auto start = start_sse_stream(
        *client_, cloud_request("v1/chat/completions", "chat-stream", dump_json(chat_body(request, true))),
        kCloudStreamCapacity,
        [](std::string_view payload, StreamSender& sender) { return handle_chat_chunk(payload, sender, true); }, stop);
    if (!start) return std::unexpected(network_error(start.error()));
    if (start->status != 200) return std::unexpected(cloud_map_error(start->status, start->error_body));
    return std::move(*start->stream);
}

Result<EmbeddingResult, LlmError> CloudProvider::embed(EmbeddingRequest request, std::stop_token stop) {
    if (auto e = token_guard()) return std::unexpected(*e);
    Json body = Json::object();
    body["model"] = request.model ? *request.model : std::string("text-embedding-3-small");
    body["input"] = request.texts;
    auto response = client_->send(cloud_request("v1/embeddings", "embed", dump_json(body)), stop);
    if (!response) return std::unexpected(network_error(response.error()));
    if (response->status != 200) return std::unexpected(cloud_map_error(response->status, response->body));
    return read_embedding_answer(response->body, request.texts.size(), 0);
}

Result<std::shared_ptr<const ProviderRegistry>, LlmError> build_provider_registry(const db::PoolHandle& pool,
                                                                                 std::string_view secret,
                                                                                 BootstrapOptions options) {
    auto registry = TRY(bootstrap_providers(pool, secret, options));
    return std::make_shared<const ProviderRegistry>(CloudProvider::from_env(std::move(registry)));
}

}  // namespace lumeth::llm
