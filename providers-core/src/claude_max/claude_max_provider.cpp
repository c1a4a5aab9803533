/*
 * Sends requests to the Anthropic Messages API with either an OAuth token or an API key.
 * build_request_body turns a request into JSON, and http_request wraps it with the authentication
 * that is_oauth_token picks; complete and stream differ only in the stream flag and in how they
 * read the reply. Parsing of answers, events and errors is shared with the Anthropic provider, so
 * changes there reach this one too.
 */
#include "lumeth/providers/claude_max/claude_max_provider.h"

#include <cmath>

#include "lumeth/providers/anthropic/anthropic_provider.h"
#include "lumeth/providers/lib/sse_stream.h"
#include "lumeth/providers/lib/subscription_clients.h"
#include "lumeth/providers/lib/wire.h"
#include "lumeth/providers/routing/token_refresh.h"

namespace lumeth::llm {

// The marker may stand anywhere in the credential, not just at its start. A credential without it
// is sent as an API key.
bool is_oauth_token(std::string_view credential) {
    return credential.find(kClaudeOAuthTokenPrefix) != std::string_view::npos;
}

LlmError map_claude_error(long status, std::string_view body) {
    return map_anthropic_error(status, body, UnreadableErrorBody::Quoted);
}

ClaudeMaxProvider::ClaudeMaxProvider(std::string access_token)
    : access_token_(std::move(access_token)),
      model_(kClaudeMaxDefaultModel),
      client_(net::http::HttpClient::create(net::http::ClientOptions{kClaudeMaxTimeout})) {}

// Moves the whole provider out, so the object it was called on must not be used afterwards.
ClaudeMaxProvider ClaudeMaxProvider::with_model(std::string model) && {
    model_ = std::move(model);
    return std::move(*this);
}

bool ClaudeMaxProvider::supports_task(TaskType task) const { return fixed_rule_supports_task(task); }

Json ClaudeMaxProvider::build_request_body(const LlmRequest& request, bool stream) const {
    // Both credential forms send the system text as `system`: features that pass their
    // instructions only as system text would otherwise lose them.
    auto parts = build_anthropic_messages(request);
    Json messages = Json::array();
    // Every role other than assistant is sent as user.
    for (const auto& m : parts.messages)
        messages.push_back(
            Json{{"content", m.content}, {"role", m.role == ChatRole::Assistant ? "assistant" : "user"}});
    Json body = Json::object();
    // The limit is sent with each request: the request's own value wins, and max_tokens_ fills in
    // when it has none.
    body["max_tokens"] = request.max_tokens.value_or(max_tokens_);
    body["messages"] = std::move(messages);
    body["model"] = model_;
    if (request.stop) body["stop_sequences"] = *request.stop;
    body["stream"] = stream;
    if (parts.system) body["system"] = *parts.system;
    if (request.temperature) {
        const float t = *request.temperature;
        // NaN and infinity cannot be written in JSON, so they are sent as null.
        body["temperature"] = std::isfinite(t) ? Json(static_cast<double>(t)) : Json(nullptr);
    }
    return body;
}

net::http::Request ClaudeMaxProvider::http_request(const LlmRequest& request, bool stream) const {
    // The authentication form is worked out from the token on each call, so no separate flag has
    // to be kept in step with it.
    return messages_http_request(access_token_,
                                 is_oauth_token(access_token_) ? MessagesAuth::OAuth : MessagesAuth::ApiKey,
                                 dump_json(build_request_body(request, stream)));
}

Result<LlmResponse, LlmError> ClaudeMaxProvider::complete(LlmRequest request, std::stop_token stop) {
    auto response = client_->send(http_request(request, false), stop);
    if (!response) return std::unexpected(network_error(response.error()));
    if (response->status != 200) return std::unexpected(map_claude_error(response->status, response->body));
    return read_messages_answer(response->body);
}

Result<Json, LlmError> ClaudeMaxProvider::complete_structured(LlmRequest request, std::string_view schema,
                                                              std::stop_token stop) {
    // The schema travels as prompt text and is not parsed here, so the model is asked to follow it
    // but the request does not enforce it.
    return complete_by_prompt(*this, request, "Respond with valid JSON matching this schema:\n" + std::string(schema),
                              stop);
}

Result<LlmStream, LlmError> ClaudeMaxProvider::stream(LlmRequest request, std::stop_token stop) {
    auto start =
        start_sse_stream(*client_, http_request(request, true), kClaudeMaxStreamCapacity, handle_anthropic_event, stop);
    if (!start) return std::unexpected(network_error(start.error()));
    // A reply other than 200 is reported from error_body; the stream is taken only after this
    // check.
    if (start->status != 200) return std::unexpected(map_claude_error(start->status, start->error_body));
    return std::move(*start->stream);
}

Result<EmbeddingResult, LlmError> ClaudeMaxProvider::embed(EmbeddingRequest, std::stop_token) {
    return std::unexpected(LlmError::model_unavailable(std::string(kClaudeMaxNoEmbeddingsText)));
}

}  // namespace lumeth::llm
