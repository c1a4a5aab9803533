#include "backend-monolith/src/services/retrieval/records.h"

namespace lumeth::retrieval {

RetrievalPermits::Permit::~Permit() {
    if (owner_) owner_->release();
}

Result<RetrievalPermits::Permit, RetrievalPermits::Refusal> RetrievalPermits::acquire(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, stop, [&] { return closed_ || available_ > 0; });
    if (closed_) return std::unexpected(Refusal::Closed);
    if (available_ == 0) return std::unexpected(Refusal::Cancelled);
    --available_;
    return Permit(shared_from_this());
}

void RetrievalPermits::release() {
    {
        std::lock_guard lock(mutex_);
        ++available_;
    }
    cv_.notify_one();
}

void RetrievalPermits::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::size_t RetrievalPermits::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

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
            auto found = (*conn)->exists("SELECT 1 FROM sqlite_master WHERE name = 'chunk_vectors' LIMIT 1");
            has_vectors = found && *found;
        }
    }
    if (has_vectors && state.providers)
        service->embedding =
            EmbeddingAccess{state.providers, state.db, state.jwt_secret, state.local_providers_enabled};
    return service;
}

}  // namespace lumeth::retrieval
