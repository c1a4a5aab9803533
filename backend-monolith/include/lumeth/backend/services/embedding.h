// The embedding service: a vault's one vector space. Background jobs and searches of a
// vault both embed as the vault's owner, through the embedding entry point of LLM routing
// (route_embedding), with no fallback to another provider; vectors shorter than 1536
// numbers are zero-padded for documents and queries alike, longer ones refused, and the
// model the service reports is recorded with every vector. Also the start-up factory of
// the EmbeddingStore that the job workers share. Thread-safe; no lock and no database
// connection is held across a provider call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/lib/app_state.h"
#include "lumeth/indexing/embeddings.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth {

// The user as whom a vault embeds, for its documents and its queries alike: its first
// owner; none for a vault without an owner.
Result<std::optional<UserId>, AppError> vault_embedding_owner(db::Pool& pool, const std::string& vault_id);

class RoutedVaultEmbedder final : public indexing::VaultEmbedder {
public:
    RoutedVaultEmbedder(std::shared_ptr<llm::RegistryCell> providers, db::PoolHandle pool, std::string secret,
                        bool local_providers_enabled);

    // The vault's first owner and the provider that embeds for them; none when the vault
    // has no owner or routing finds no embedding provider for them.
    Result<std::optional<indexing::EmbeddingRoute>, Error> route(const std::string& vault_id) const override;
    // One request through route_embedding as the route's user; vectors come back padded.
    Result<indexing::EmbeddingBatch, Error> embed(const indexing::EmbeddingRoute& route,
                                                  std::vector<std::string> texts) const override;

private:
    std::shared_ptr<llm::RegistryCell> providers_;
    db::PoolHandle pool_;
    std::string secret_;
    bool local_providers_enabled_;
};

// The EmbeddingStore of the process: the application pool and an embedder over the
// state's provider registry. None when the database has no vector table (the vector
// extension did not load), in which case indexing skips every vector step.
std::shared_ptr<indexing::EmbeddingStore> create_embedding_store(const AppState& state);

// A query embedded in the vault's vector space, for vector search.
struct QueryEmbedding {
    std::vector<float> vector;  // 1536 numbers
    std::string model;          // pass to indexing::VectorQuery::model
};
// None when the vault has no embedding provider; a provider failure is an error.
Result<std::optional<QueryEmbedding>, Error> embed_query(const indexing::EmbeddingStore& store,
                                                         const std::string& vault_id, const std::string& text);

}  // namespace lumeth
