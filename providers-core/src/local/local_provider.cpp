#include "lumeth/providers/local/local_provider.h"

#include <fmt/format.h>

#include "lumeth/providers/lib/sse_stream.h"
#include "lumeth/providers/lib/wire.h"
#include "lumeth/providers/openai/openai_provider.h"

namespace lumeth::llm {
namespace {

struct LocalErrorDetail {
    std::string message;
    std::optional<std::string> type;
};
LUMETH_RECORD(LocalErrorDetail, message, type)

}  // namespace

LocalProvider::LocalProvider(std::string base_url, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), client_(net::http::HttpClient::create(net::http::ClientOptions{timeout})) {
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

LocalProvider LocalProvider::with_name(std::string name) && {
    name_ = std::move(name);
    return std::move(*this);
}
LocalProvider LocalProvider::with_model(std::string model) && {
    model_ = std::move(model);
    return std::move(*this);
}

Json LocalProvider::chat_body(const LlmRequest& request, bool stream) const {
    Json body = chat_completions_body(model_, request);
    if (stream) body["stream"] = true;
    return body;
}

net::http::Request LocalProvider::chat_request(const LlmRequest& request, bool stream) const {
    return net::http::Request{"POST", base_url_ + "/chat/completions", {{"Content-Type", "application/json"}},
                         dump_json(chat_body(request, stream))};
}

LlmError LocalProvider::unreachable(const net::http::Error& error) const {
    return LlmError::network(fmt::format("Cannot connect to local provider at {}: {}. Is your local LLM server running?",
                                         base_url_, error.message));
}

LlmError LocalProvider::map_error(long status, std::string_view body) const {
    // The local servers' own table, not the OpenAI one: the texts name the server, any other
    // 5xx is a server error, and 401 is a ProviderError like every status not listed.
    auto detail = read_error_detail<LocalErrorDetail>(body);
    if (!detail)
        return LlmError::provider(fmt::format("Local provider ({}) HTTP {}: upstream returned non-JSON error", base_url_, status));
    const std::string& message = detail->message;
    const std::string t = fmt::format("Local provider ({}): {}", base_url_, message);
    if (status == 400) return LlmError::invalid_request(t);
    if (status == 404) return LlmError::model_unavailable(t);
    if (status == 429) return LlmError::rate_limited();
    if (status == 503 || status == 529) return LlmError::overloaded("Local server overloaded: " + message);
    if (status >= 500 && status <= 599) return LlmError::provider("Local server error: " + message);
    return LlmError::provider(t);
}

Result<LlmResponse, LlmError> LocalProvider::complete(LlmRequest request, std::stop_token stop) {
    auto response = client_->send(chat_request(request, false), stop);
    if (!response) return std::unexpected(unreachable(response.error()));
    if (response->status != 200) return std::unexpected(map_error(response->status, response->body));
    return read_chat_completion(response->body);
}

Result<Json, LlmError> LocalProvider::complete_structured(LlmRequest request, std::string_view schema,
                                                          std::stop_token stop) {
    return complete_by_prompt(*this, request, schema_instruction(schema), stop);
}

Result<LlmStream, LlmError> LocalProvider::stream(LlmRequest request, std::stop_token stop) {
    auto start = start_sse_stream(
        *client_, chat_request(request, true), kStreamCapacity,
        [](std::string_view payload, StreamSender& sender) { return handle_chat_chunk(payload, sender, false); }, stop);
    if (!start) return std::unexpected(unreachable(start.error()));
    if (start->status != 200) return std::unexpected(map_error(start->status, start->error_body));
    return std::move(*start->stream);
}

Result<EmbeddingResult, LlmError> LocalProvider::embed(EmbeddingRequest request, std::stop_token stop) {
    if (!embeddings_enabled_)
        return std::unexpected(
            LlmError::provider("Local embeddings are disabled. Configure an embedding provider in Settings."));
    const std::string model = request.model ? *request.model : embedding_model_;
    Json body = Json::object();
    body["model"] = model;
    body["input"] = request.texts;
    net::http::Request http_request{"POST", base_url_ + "/embeddings", {{"Content-Type", "application/json"}}, dump_json(body)};
    auto response = client_->send(http_request, stop);
    if (!response)
        return std::unexpected(LlmError::network(
            fmt::format("Cannot connect to local provider for embeddings at {}: {}", base_url_, response.error().message)));
    if (response->status == 404)
        return std::unexpected(LlmError::provider(fmt::format(
            "Local embedding model '{}' not found. Pull an embedding model (e.g., 'ollama pull nomic-embed-text') or "
            "disable local embeddings in Settings.",
            model)));
    if (response->status != 200) return std::unexpected(map_error(response->status, response->body));
    return read_embedding_answer(response->body, request.texts.size(), embedding_dimensions_);
}

}  // namespace lumeth::llm
