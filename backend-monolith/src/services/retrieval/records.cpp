/*
 * Assembles what searches share: a process-wide set of permits, a pool for reads and, when vectors
 * can be used, access to embeddings.
 */
#include "lumeth/backend/services/retrieval/records.h"

#include "lumeth/indexing/embeddings.h"

namespace lumeth::retrieval {

// The static is initialised once, even with concurrent first calls, so every service built here
// draws on the same permits.
std::shared_ptr<RetrievalPermits> process_retrieval_permits() {
    static const std::shared_ptr<RetrievalPermits> permits = std::make_shared<RetrievalPermits>(kSearchPermits);
    return permits;
}

db::PoolHandle open_retrieval_read_pool(const db::PoolHandle& pool) {
    if (!pool || pool->is_closed()) return nullptr;
    const auto& options = pool->options();
    // Each connection to an in-memory SQLite database normally gets its own, so a second pool
    // would not see the data.
    if (options.path.empty() || options.path == ":memory:") return nullptr;
    db::PoolOptions read_options = options;
    read_options.max_connections = kReadConnections;
    read_options.checkpoint_check_period = std::chrono::milliseconds(0);  // the main pool checkpoints
    auto created = db::Pool::create(std::move(read_options));
    if (!created) return nullptr;
    return *created;
}

std::shared_ptr<const RetrievalService> make_retrieval_service(const AppState& state) {
    auto service = std::make_shared<RetrievalService>();
    service->permits = process_retrieval_permits();
    service->reads = state.retrieval_reads ? state.retrieval_reads : state.db;
    bool has_vectors = false;
    if (state.db) {
        if (auto conn = state.db->acquire()) {
            auto found = indexing::has_vector_table(**conn);
            has_vectors = found && *found;
        }
    }
    // Otherwise embedding stays unset, which embeddings_available reports as false. The table is
    // looked for only while building, and a failed check counts as no table.
    if (has_vectors && state.providers)
        service->embedding =
            EmbeddingAccess{state.providers, service->reads, state.jwt_secret, state.local_providers_enabled};
    return service;
}

}  // namespace lumeth::retrieval
