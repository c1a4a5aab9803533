/*
 * Talks to a cloud model service that uses the OpenAI wire format, for chat, streamed chat and
 * embeddings. Each sending method first checks the token, then builds its request through
 * cloud_request, sends it, and turns a transport failure or any status but 200 into an LlmError
 * before reading the answer. from_env adds the provider to a registry only when a token is set in
 * the environment, and build_provider_registry does so after the bootstrap step.
 */
#include "lumeth/backend/providers/lumeth_cloud.h"

#include <fmt/format.h>

#include "lumeth/base/ids.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/sse_stream.h"
#include "lumeth/providers/lib/wire.h"
#include "lumeth/providers/openai/openai_provider.h"

namespace lumeth::llm {
namespace {

// The part of an error body that is passed on to the caller.
struct CloudErrorDetail {
    std::string message;
};
LUMETH_RECORD(CloudErrorDetail, message)

}  // namespace

LlmError cloud_map_error(long status, std::string_view body) {
    auto detail = read_error_detail<CloudErrorDetail>(body);
    // A body that does not parse as an error detail, such as a proxy's HTML page, still yields an
    // error, built from the status alone.
    if (!detail) return non_json_error(status);
    // The OpenAI table, with 403 an AuthError as well.
    if (status == 403) return LlmError::auth(std::move(detail->message));
    return error_for_status(status, std::move(detail->message));
}

// A missing token is allowed here; it surfaces as an auth error when a request is attempted.
CloudProvider::CloudProvider(std::optional<std::string> token, std::chrono::milliseconds timeout)
    : token_(std::move(token)), client_(net::http::HttpClient::create(net::http::ClientOptions{timeout})) {}

// The registry is taken by value and handed back, so a caller has to move its own in and go on
// with the returned one. Without the variable it comes back unchanged.
ProviderRegistry CloudProvider::from_env(ProviderRegistry registry, std::chrono::milliseconds timeout) {
    if (auto token = env_trimmed("LUMETH_CLOUD_TOKEN"))
        registry.register_provider(std::make_shared<CloudProvider>(std::move(*token), timeout));
    return registry;
}

std::optional<LlmError> CloudProvider::token_guard() const {
    // A blank token counts as missing, so no request goes out with an empty bearer value. No value
    // returned means the caller may proceed.
    if (!token_ || is_blank(*token_)) return LlmError::auth("Lumeth Cloud token is not configured");
    return std::nullopt;
}

net::http::Request CloudProvider::cloud_request(std::string_view path, std::string_view kind, std::string body) const {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // Leading slashes are gone by now, so "/v1/embeddings" and "v1/embeddings" give the same URL
    // with a single slash. The idempotency key holds a new UUID for each request built: two calls
    // with equal bodies get different keys, while sending the same Request object again would keep
    // its key.
    return net::http::Request{"POST",
                         base_url_ + "/" + std::string(path),
                         {{"Authorization", "Bearer " + token_.value_or("")},
                          {"Content-Type", "application/json"},
                          {"Idempotency-Key", fmt::format("lumeth-cloud:{}:{}", kind, new_uuid_v4())}},
                         std::move(body)};
}

Json CloudProvider::chat_body(const LlmRequest& request, bool stream) const {
    Json body = chat_completions_body(model_, request);
    // Set after the shared body is built, so this value wins over one already there.
    body["stream"] = stream;
    return body;
}

Result<LlmResponse, LlmError> CloudProvider::complete(LlmRequest request, std::stop_token stop) {
    if (auto e = token_guard()) return std::unexpected(*e);
    auto response = client_->send(cloud_request("v1/chat/completions", "chat", dump_json(chat_body(request, false))), stop);
    if (!response) return std::unexpected(network_error(response.error()));
    // Other success codes, such as 204, are treated as errors too, because only a 200 is expected
    // to carry a completion.
    if (response->status != 200) return std::unexpected(cloud_map_error(response->status, response->body));
    return read_chat_completion(response->body);
}

Result<Json, LlmError> CloudProvider::complete_structured(LlmRequest request, std::string_view schema,
                                                          std::stop_token stop) {
    // The schema travels as an instruction in the prompt, not as a request field. No token check
    // is needed here, since the request goes out through this provider's own methods, which make
    // it.
    return complete_by_prompt(*this, request, schema_instruction(schema), stop);
}

Result<LlmStream, LlmError> CloudProvider::stream(LlmRequest request, std::stop_token stop) {
    if (auto e = token_guard()) return std::unexpected(*e);
    // The lambda captures nothing, so it does not depend on this call's locals while chunks
    // arrive.
    auto start = start_sse_stream(
        *client_, cloud_request("v1/chat/completions", "chat-stream", dump_json(chat_body(request, true))),
        kCloudStreamCapacity,
        [](std::string_view payload, StreamSender& sender) { return handle_chat_chunk(payload, sender, true); }, stop);
    if (!start) return std::unexpected(network_error(start.error()));
    // The status is checked before the stream is dereferenced: a refused request is returned as a
    // plain error with its body mapped, and the caller never sees a stream for it.
    if (start->status != 200) return std::unexpected(cloud_map_error(start->status, start->error_body));
    return std::move(*start->stream);
}

Result<EmbeddingResult, LlmError> CloudProvider::embed(EmbeddingRequest request, std::stop_token stop) {
    if (auto e = token_guard()) return std::unexpected(*e);
    Json body = Json::object();
    // The request's model wins; the default applies only when none is given.
    body["model"] = request.model ? *request.model : std::string(kCloudEmbeddingModel);
    body["input"] = request.texts;
    auto response = client_->send(cloud_request("v1/embeddings", "embed", dump_json(body)), stop);
    if (!response) return std::unexpected(network_error(response.error()));
    if (response->status != 200) return std::unexpected(cloud_map_error(response->status, response->body));
    return read_embedding_answer(response->body, request.texts.size(), 0);
}

Result<std::shared_ptr<const ProviderRegistry>, LlmError> build_provider_registry(const db::PoolHandle& pool,
                                                                                 std::string_view secret,
                                                                                 BootstrapOptions options) {
    // A bootstrap failure returns from here, before the environment is consulted. The finished
    // registry is shared as const, so nothing can be registered through the returned pointer.
    auto registry = TRY(bootstrap_providers(pool, secret, options));
    return std::make_shared<const ProviderRegistry>(CloudProvider::from_env(std::move(registry)));
}

}  // namespace lumeth::llm
