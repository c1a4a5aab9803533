// Semantic search over the vector table `chunk_vectors`: the query is embedded in the
// vault's vector space (as the vault's owner, through LLM routing's embedding entry point,
// no fallback; the texts of one search in one request), the nearest chunks of the vault
// come from the vector index beside chunk_vectors when it can answer (the same rows and
// distances) or else from one KNN statement, and the rows are
// filtered by kind, language and project and by the model that embedded them (a vector of
// another model than the query's is skipped until a re-index replaces it). No lock and no
// pooled connection is held across the embedding request. Thread-safe per call.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/retrieval/records.h"
#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::retrieval {

inline constexpr std::size_t kMaxNeighbours = 256;

struct SemanticHit {
    std::string chunk_id;
    std::string doc_version_id;
    std::string text;
    float score = 0;  // 1 / (1 + distance)
};

struct QueryVector {
    std::vector<float> values;  // padded to the vector width
    std::string model;
};

// The router of the embedding access (its registry, pool and secret, and its
// local-providers switch).
llm::LlmRouter embedding_router(const EmbeddingAccess& access);

// Embeds query texts of one vault as the vault's owner (vault_embedding_owner of the
// embedding service), who is looked up once, on first use. The texts given to prepare
// are embedded in one request and each answered from it once; any other text, or every
// text when that request failed, is embedded on its own.
class QueryEmbedder {
public:
    QueryEmbedder(EmbeddingAccess access, db::PoolHandle pool, std::string vault_id)
        : access_(std::move(access)), pool_(std::move(pool)), vault_id_(std::move(vault_id)) {}
    void prepare(const std::vector<std::string>& texts, std::stop_token stop);
    Result<QueryVector, std::string> embed(std::string_view text, std::stop_token stop);

private:
    Result<llm::RoutedEmbedding, std::string> request(std::vector<std::string> texts, std::stop_token stop);

    EmbeddingAccess access_;
    db::PoolHandle pool_;
    std::string vault_id_;
    std::optional<std::optional<UserId>> owner_;
    std::map<std::string, QueryVector, std::less<>> prepared_;
};

// min(8 × limit, kMaxNeighbours), saturating.
std::size_t neighbour_count(std::size_t limit);
// 1 / (1 + distance) with the distance narrowed to a 32-bit float first.
float distance_score(double distance);

// How a search's connection reads the database file. Mapped lets the connection read
// through a memory map while the database is quiet (the exact re-ranking reads thousands of
// vector pages, and a read() per page was most of its time; under steady writes SQLite
// drops the map at every commit of another connection, and the connection reads with
// copies); only for pools whose connections do not write.
enum class PageReads { Copied, Mapped };

// The nearest chunks of the vault, nearest first, at most `limit`. Failure texts: "Failed to
// embed query: ...", "Embedding provider returned no embedding for query", "Failed to
// search sqlite-vec: ...".
Result<std::vector<SemanticHit>, std::string> semantic_search(QueryEmbedder& embedder, db::Pool& pool,
                                                              const std::string& vault_id, std::string_view text,
                                                              const std::optional<SemanticFilter>& filter,
                                                              std::size_t limit, std::stop_token stop = {},
                                                              PageReads page_reads = PageReads::Copied);

}  // namespace lumeth::retrieval
