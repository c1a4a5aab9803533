// ClaudeMaxProvider: the client of a linked Claude subscription ("claude_max"). It calls
// the Messages API with the subscription's OAuth access token (a credential without the
// OAuth prefix is sent as an API key), answers plain, structured and streamed calls and
// offers no embeddings. It never refreshes its token: routing's auto-refresh wrapper does
// that on an AuthError. Built once, then only read; calls may run concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumeth/base/http_client.h"
#include "lumeth/base/json.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth::llm {

inline constexpr std::chrono::milliseconds kClaudeMaxTimeout{120'000};
inline constexpr std::size_t kClaudeMaxStreamCapacity = 32;
inline constexpr std::string_view kClaudeMaxNoEmbeddingsText =
    "Claude Max subscription does not support embeddings. Add an Anthropic API key for embedding support.";

// Whether the credential holds the vendor's OAuth access-token prefix (anywhere in it).
bool is_oauth_token(std::string_view credential);
// The error of a non-200 Messages answer: the error type first, then the status; a body
// that is no error answer gives ProviderError "HTTP {status}: {body}".
LlmError map_claude_error(long status, std::string_view body);

class ClaudeMaxProvider final : public LlmProvider {
public:
    explicit ClaudeMaxProvider(std::string access_token);

    ClaudeMaxProvider with_model(std::string model) &&;

    Result<LlmResponse, LlmError> complete(LlmRequest request, std::stop_token stop = {}) override;
    Result<Json, LlmError> complete_structured(LlmRequest request, std::string_view schema,
                                               std::stop_token stop = {}) override;
    Result<LlmStream, LlmError> stream(LlmRequest request, std::stop_token stop = {}) override;
    Result<EmbeddingResult, LlmError> embed(EmbeddingRequest request, std::stop_token stop = {}) override;

    std::string name() const override { return "claude_max"; }
    std::optional<std::string> model() const override { return model_; }
    std::optional<std::string> embedding_model() const override { return std::nullopt; }
    bool supports_embeddings() const override { return false; }
    bool supports_streaming() const override { return true; }
    bool is_local() const override { return false; }
    bool supports_task(TaskType task) const override;

    // The Messages body, members in ascending order of their names.
    Json build_request_body(const LlmRequest& request, bool stream) const;

private:
    net::http::Request http_request(const LlmRequest& request, bool stream) const;

    std::string access_token_;
    std::string model_;
    std::shared_ptr<net::http::HttpClient> client_;
    std::uint32_t max_tokens_ = 4096;
};

}  // namespace lumeth::llm
