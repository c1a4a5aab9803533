/*
 * Connects a vault to the embedding provider of the user who owns it. For indexing,
 * create_embedding_store builds a store around RoutedVaultEmbedder, whose route step finds owner,
 * provider and model before embed sends texts. For searching, embed_query takes the same two steps
 * through the store's embedder for a single text. An empty optional means that the vault has no
 * embeddings to offer, while an error means that an attempt failed.
 */
#include "lumeth/backend/services/embedding.h"

#include "lumeth/backend/services/vault_access.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth {
namespace {

// Keeps the display text and loses the error's kind, so a decision that depends on the kind has to
// be made before this call.
Error llm_failure(const llm::LlmError& error) { return Error(error.display()); }

}  // namespace

// Embeddings run under the vault owner's account, whoever makes the request. A vault without an
// owner gives an empty optional, not an error.
Result<std::optional<UserId>, AppError> vault_embedding_owner(db::Pool& pool, const std::string& vault_id) {
    auto owner = TRY(vault_owner(pool, vault_id));
    if (!owner) return std::nullopt;
    return UserId(std::move(*owner));
}

RoutedVaultEmbedder::RoutedVaultEmbedder(std::shared_ptr<llm::RegistryCell> providers, db::PoolHandle pool,
                                         std::string secret, bool local_providers_enabled)
    : providers_(std::move(providers)),
      pool_(std::move(pool)),
      secret_(std::move(secret)),
      local_providers_enabled_(local_providers_enabled) {}

Result<std::optional<indexing::EmbeddingRoute>, Error> RoutedVaultEmbedder::route(const std::string& vault_id) const {
    auto owner = vault_embedding_owner(*pool_, vault_id);
    if (!owner) return std::unexpected(Error(owner.error().message()).context("Failed to find the vault's owner"));
    // The test above is for a failed lookup; this one is for a lookup that worked and found no
    // owner, where there is nobody to route for.
    if (!*owner) return std::nullopt;
    llm::LlmRouter router(providers_, pool_, secret_);
    router.local_providers_enabled = local_providers_enabled_;
    auto provider = router.route_embedding_provider(**owner);
    if (!provider) {
        // Routing answers ProviderError when nothing serves embeddings for this user (none
        // configured, none that embeds): vectors are then skipped. Any other failure of a
        // configured provider (network, time-out, ...) fails, so the job is retried.
        if (provider.error().kind() == llm::LlmError::Kind::ProviderError) return std::nullopt;
        return std::unexpected(llm_failure(provider.error()));
    }
    // Routing can also succeed without a provider; that counts as no route and keeps the pointer
    // from being followed below.
    if (!provider->provider) return std::nullopt;
    return indexing::EmbeddingRoute{(*owner)->str(), provider->provider->name(), std::move(provider->model)};
}

// Routes again from the user id alone. The provider and model named in the route are not passed
// on, so the batch carries the model that actually answered.
Result<indexing::EmbeddingBatch, Error> RoutedVaultEmbedder::embed(const indexing::EmbeddingRoute& route,
                                                                   std::vector<std::string> texts) const {
    llm::LlmRouter router(providers_, pool_, secret_);
    router.local_providers_enabled = local_providers_enabled_;
    auto routed = router.route_embedding(UserId(route.user_id), llm::EmbeddingRequest{std::move(texts), std::nullopt});
    if (!routed) return std::unexpected(llm_failure(routed.error()));
    return indexing::EmbeddingBatch{std::move(routed->vectors), std::move(routed->model), routed->dimensions};
}

// Returns null when there is no database, no connection or no vector table, or when the table test
// fails, so callers must check the pointer.
std::shared_ptr<indexing::EmbeddingStore> create_embedding_store(const AppState& state) {
    if (!state.db) return nullptr;
    {
        // The connection lives only in this block and is let go before the store is built on the
        // same pool.
        auto conn = state.db->acquire();
        if (!conn) return nullptr;
        auto found = indexing::has_vector_table(**conn);
        if (!found || !*found) return nullptr;
    }
    auto embedder = std::make_shared<RoutedVaultEmbedder>(state.providers, state.db, state.jwt_secret,
                                                          state.local_providers_enabled);
    return std::make_shared<indexing::EmbeddingStore>(state.db, std::move(embedder));
}

Result<std::optional<QueryEmbedding>, Error> embed_query(const indexing::EmbeddingStore& store,
                                                         const std::string& vault_id, const std::string& text) {
    auto route = TRY(store.embedder().route(vault_id));
    if (!route) return std::nullopt;
    auto batch = TRY(store.embedder().embed(*route, {text}));
    // One text went in, so one vector must come back. The test also guards front() against an
    // empty list.
    if (batch.vectors.size() != 1)
        return fail("Embedding provider returned " + std::to_string(batch.vectors.size()) +
                    " embeddings but expected 1");
    auto vector = TRY(indexing::fit_vector(std::move(batch.vectors.front())));
    return QueryEmbedding{std::move(vector), std::move(batch.model)};
}

}  // namespace lumeth
