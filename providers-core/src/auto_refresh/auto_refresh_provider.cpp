/*
 * Wraps a provider and replaces it with a fresh one when a call fails with an authentication
 * error. Each operation goes through call, which runs it on the current inner provider and, after
 * such an error, once more on the one that refresh delivers. The inner handle is shared by
 * concurrent calls and guarded by inner_mutex_, while refresh_lock_ lets one refresh run at a
 * time.
 */
#include "lumeth/providers/auto_refresh/auto_refresh_provider.h"

namespace lumeth::llm {

AutoRefreshProvider::AutoRefreshProvider(ProviderHandle client, std::string name, std::optional<std::string> model,
                                         RefreshCallback refresh, bool supports_streaming, bool supports_embeddings)
    : name_(std::move(name)),
      model_(std::move(model)),
      refresh_callback_(std::move(refresh)),
      inner_(std::move(client)),
      supports_streaming_(supports_streaming),
      supports_embeddings_(supports_embeddings) {}

// The client is copied and not moved into the first argument: the other arguments read from it
// too, and their order of evaluation is not fixed.
AutoRefreshProvider::AutoRefreshProvider(ProviderHandle client, RefreshCallback refresh)
    : AutoRefreshProvider(client, client->name(), client->model(), std::move(refresh), client->supports_streaming(),
                          client->supports_embeddings()) {}

std::optional<std::string> AutoRefreshProvider::embedding_model() const {
    if (!supports_embeddings_) return std::nullopt;
    return current_inner()->embedding_model();
}

ProviderHandle AutoRefreshProvider::current_inner() const {
    std::lock_guard lock(inner_mutex_);
    return inner_;
}

// `failed` is the provider that the caller saw fail. If two calls fail on P1, the first installs
// P2; the second, once it has the lock, finds that inner_ is no longer P1 and takes P2 without
// running the callback again. Waiting for the lock ends with a network error when `stop` is
// triggered.
Result<ProviderHandle, LlmError> AutoRefreshProvider::refresh(const ProviderHandle& failed, std::stop_token stop) {
    if (!refresh_lock_.lock(stop)) return std::unexpected(LlmError::network(std::string(kCancelledText)));
    FairLockGuard held(refresh_lock_);
    {
        std::lock_guard lock(inner_mutex_);
        if (inner_.get() != failed.get()) return inner_;  // another call refreshed meanwhile
    }
    // Runs without inner_mutex_, so other calls can still fetch the current provider during a slow
    // refresh. On failure the error is returned and inner_ stays as it was.
    auto fresh = TRY(refresh_callback_(stop));
    std::lock_guard lock(inner_mutex_);
    inner_ = fresh;
    return fresh;
}

// Runs `op` at most twice. Success and errors of other kinds return directly, and a second
// authentication error goes to the caller, so a bad refresh cannot loop.
template <typename T, typename Op>
Result<T, LlmError> AutoRefreshProvider::call(Op op, std::stop_token stop) {
    ProviderHandle current = current_inner();
    auto first = op(*current);
    if (first || first.error().kind() != LlmError::Kind::AuthError) return first;
    ProviderHandle fresh = TRY(refresh(current, stop));
    return op(*fresh);
}

Result<LlmResponse, LlmError> AutoRefreshProvider::complete(LlmRequest request, std::stop_token stop) {
    // The lambda passes `request` as a copy and does not move it, because a retry needs it intact.
    return call<LlmResponse>([&](LlmProvider& p) { return p.complete(request, stop); }, stop);
}
Result<Json, LlmError> AutoRefreshProvider::complete_structured(LlmRequest request, std::string_view schema,
                                                                std::stop_token stop) {
    return call<Json>([&](LlmProvider& p) { return p.complete_structured(request, schema, stop); }, stop);
}
Result<LlmStream, LlmError> AutoRefreshProvider::stream(LlmRequest request, std::stop_token stop) {
    // The retry covers opening the stream only; an error that arrives while it is being read is
    // not seen here.
    return call<LlmStream>([&](LlmProvider& p) { return p.stream(request, stop); }, stop);
}
Result<EmbeddingResult, LlmError> AutoRefreshProvider::embed(EmbeddingRequest request, std::stop_token stop) {
    return call<EmbeddingResult>([&](LlmProvider& p) { return p.embed(request, stop); }, stop);
}

}  // namespace lumeth::llm
