#include "lumeth/backend/services/retrieval/records.h"

#include "lumeth/indexing/embeddings.h"

namespace lumeth::retrieval {

std::shared_ptr<RetrievalPermits> process_retrieval_permits() {
    static const std::shared_ptr<RetrievalPermits> permits = std::make_shared<RetrievalPermits>(kSearchPermits);
    return permits;
}

std::shared_ptr<const RetrievalService> make_retrieval_service(const AppState& state) {
    auto service = std::make_shared<RetrievalService>();
    service->permits = process_retrieval_permits();
    bool has_vectors = false;
    if (state.db) {
        if (auto conn = state.db->acquire()) {
            auto found = indexing::has_vector_table(**conn);
            has_vectors = found && *found;
        }
    }
    if (has_vectors && state.providers)
        service->embedding =
            EmbeddingAccess{state.providers, state.db, state.jwt_secret, state.local_providers_enabled};
    return service;
}

}  // namespace lumeth::retrieval
