#include "lumeth/providers/openai/openai_provider.h"

#include "lumeth/providers/lib/catalogue.h"
#include "lumeth/providers/lib/sse_stream.h"
#include "lumeth/providers/lib/wire.h"

namespace lumeth::llm {
namespace {

struct ChatMessageResponse {
    std::optional<std::string> content;
    std::optional<std::string> refusal;
};
LUMETH_RECORD(ChatMessageResponse, content, refusal)

struct ChatChoice {
    ChatMessageResponse message;
    std::optional<std::string> finish_reason;
};
LUMETH_RECORD(ChatChoice, message, finish_reason)

// The OpenAI form of the answer: the message may carry a refusal, and usage is required.
struct ChatResponse {
    std::vector<ChatChoice> choices;
    std::string model;
    ChatUsage usage;
};
LUMETH_RECORD(ChatResponse, choices, model, usage)

struct ErrorDetail {
    std::string message;
    std::optional<std::string> type;
    std::optional<std::string> code;
};
LUMETH_RECORD(ErrorDetail, message, type, code)

struct StreamDelta {
    std::optional<std::string> content;
};
LUMETH_RECORD(StreamDelta, content)

struct StreamChoice {
    StreamDelta delta;
    std::optional<std::string> finish_reason;
};
LUMETH_RECORD(StreamChoice, delta, finish_reason)

struct StreamChunkResponse {
    std::vector<StreamChoice> choices;
};
LUMETH_RECORD(StreamChunkResponse, choices)

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

bool is_gpt5_family(std::string_view model) { return model.starts_with("gpt-5"); }
bool is_o_series(std::string_view model) {
    return model.starts_with("o1") || model.starts_with("o3") || model.starts_with("o4");
}
bool has_native_json_schema(std::string_view model) {
    return model.starts_with("gpt-5") || model.starts_with("gpt-4o");
}

OpenAiCompatibleProvider::OpenAiCompatibleProvider(std::string api_key, std::chrono::milliseconds timeout)
    : base_url_(kOpenAiBaseUrl), api_key_(std::move(api_key)) {
    client_options_.timeout = timeout;
    rebuild_client();
}

void OpenAiCompatibleProvider::rebuild_client() { client_ = net::http::HttpClient::create(client_options_); }

OpenAiCompatibleProvider OpenAiCompatibleProvider::with_base_url(std::string base_url) && {
    base_url_ = without_trailing_slashes(std::move(base_url));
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
    extra_headers_ = {{"HTTP-Referer", std::string(kAppRefererUrl)}, {"X-Title", std::string(kAppTitle)}};
    return std::move(*this);
}
OpenAiCompatibleProvider OpenAiCompatibleProvider::with_public_addresses_only(std::optional<net::VettedHost> vetted) && {
    client_options_.vet_host = remote_endpoint_vetter();
    client_options_.pinned = std::move(vetted);
    rebuild_client();
    return std::move(*this);
}

std::vector<net::http::Header> OpenAiCompatibleProvider::headers() const {
    std::vector<net::http::Header> out{{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
    for (const auto& [name, value] : extra_headers_) out.push_back({name, value});
    return out;
}

Json OpenAiCompatibleProvider::chat_body(const LlmRequest& request, bool stream) const {
    Json body = Json::object();
    body["model"] = model_;
    body["messages"] = wire_messages(conversation_of(request));
    const bool gpt5 = is_gpt5_family(model_);
    if (request.max_tokens) body[gpt5 ? "max_completion_tokens" : "max_tokens"] = *request.max_tokens;
    if (request.temperature && !is_o_series(model_)) body["temperature"] = json_float32(*request.temperature);
    if (request.stop) body["stop"] = *request.stop;
    if (stream) body["stream"] = true;
    if (request.reasoning_effort && gpt5) body["reasoning_effort"] = *request.reasoning_effort;
    return body;
}

LlmError map_openai_error(long status, std::string_view body) {
    auto detail = read_error_detail<ErrorDetail>(body);
    if (!detail) return non_json_error(status);
    return error_for_status(status, std::move(detail->message));
}

Result<LlmResponse, LlmError> OpenAiCompatibleProvider::send_chat_completion(const Json& body,
                                                                             std::stop_token stop) const {
    net::http::Request request{"POST", base_url_ + "/chat/completions", headers(), dump_json(body)};
    auto response = client_->send(request, stop);
    if (!response) return std::unexpected(network_error(response.error()));
    if (response->status != 200) return std::unexpected(map_openai_error(response->status, response->body));
    auto answer = read_record<ChatResponse>(response->body);
    if (!answer) return std::unexpected(LlmError::parse(answer.error()));
    if (answer->choices.empty()) return std::unexpected(LlmError::parse(std::string(kNoChoicesText)));
    auto& choice = answer->choices.front();
    if (choice.message.refusal) return std::unexpected(LlmError::structured_output("Model refused: " + *choice.message.refusal));
    LlmResponse out;
    out.content = choice.message.content.value_or("");
    out.model = std::move(answer->model);
    out.finish_reason = choice.finish_reason.value_or("stop");
    out.usage = {answer->usage.prompt_tokens, answer->usage.completion_tokens, answer->usage.total_tokens};
    return out;
}

Result<LlmResponse, LlmError> OpenAiCompatibleProvider::complete(LlmRequest request, std::stop_token stop) {
    return send_chat_completion(chat_body(request, false), stop);
}

Result<Json, LlmError> OpenAiCompatibleProvider::complete_structured(LlmRequest request, std::string_view schema,
                                                                     std::stop_token stop) {
    if (has_native_json_schema(model_)) {
        auto parsed_schema = parse_json(schema);
        if (!parsed_schema)
            return std::unexpected(LlmError::structured_output("Invalid schema JSON: " + parsed_schema.error()));
        Json body = chat_body(request, false);
        Json format = Json::object();
        format["type"] = "json_schema";
        Json json_schema = Json::object();
        json_schema["name"] = "structured_response";
        json_schema["strict"] = false;
        json_schema["schema"] = std::move(*parsed_schema);
        format["json_schema"] = std::move(json_schema);
        body["response_format"] = std::move(format);
        auto answer = TRY(send_chat_completion(body, stop));
        if (answer.finish_reason == "length")
            return std::unexpected(LlmError::structured_output("Response truncated (finish_reason: length)"));
        auto value = parse_json(answer.content);
        if (!value) return std::unexpected(LlmError::structured_output(value.error()));
        return std::move(*value);
    }
    return complete_by_prompt(*this, request, schema_instruction(schema), stop);
}

PayloadAction handle_chat_chunk(std::string_view payload, StreamSender& sender, bool skip_empty) {
    if (payload == "[DONE]") return PayloadAction::Finish;
    auto chunk = read_record<StreamChunkResponse>(payload);
    if (!chunk || chunk->choices.empty()) return PayloadAction::Continue;
    auto& content = chunk->choices.front().delta.content;
    if (!content || (skip_empty && content->empty())) return PayloadAction::Continue;
    return sender.send_text(std::move(*content)) ? PayloadAction::Continue : PayloadAction::Finish;
}

Result<LlmStream, LlmError> OpenAiCompatibleProvider::stream(LlmRequest request, std::stop_token stop) {
    net::http::Request http_request{"POST", base_url_ + "/chat/completions", headers(), dump_json(chat_body(request, true))};
    auto start = start_sse_stream(
        *client_, std::move(http_request), kStreamCapacity,
        [](std::string_view payload, StreamSender& sender) { return handle_chat_chunk(payload, sender, false); }, stop);
    if (!start) return std::unexpected(network_error(start.error()));
    if (start->status != 200) return std::unexpected(map_openai_error(start->status, start->error_body));
    return std::move(*start->stream);
}

Result<EmbeddingResult, LlmError> OpenAiCompatibleProvider::embed(EmbeddingRequest request, std::stop_token stop) {
    Json body = Json::object();
    body["model"] = request.model ? *request.model : embedding_model_;
    body["input"] = request.texts;
    body["dimensions"] = embedding_dimensions_;
    net::http::Request http_request{"POST", base_url_ + "/embeddings", headers(), dump_json(body)};
    auto response = client_->send(http_request, stop);
    if (!response) return std::unexpected(network_error(response.error()));
    if (response->status != 200) return std::unexpected(map_openai_error(response->status, response->body));
    return read_embedding_answer(response->body, request.texts.size(), embedding_dimensions_);
}

}  // namespace lumeth::llm
