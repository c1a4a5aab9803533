// WorkerContext: what one worker of the job pool owns and hands to the dispatcher and its
// handlers (the shared pool and provider registry, copies of the two configuration
// texts, the optional vector index handle), plus what only the worker itself uses
// (the queue's pool handle, the event sender, the indexing semaphore) and the stop token
// that is requested at shutdown. Also the indexing semaphore. A context belongs to one
// worker thread; the handles inside it are shared and thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "backend-monolith/src/jobs/events.h"
#include "lumeth/base/pool.h"
#include "providers-core/src/lib/provider.h"

namespace lumeth::indexing {
// The handle of the vector index; the indexing jobs read it, and without it every vector
// step is skipped.
class EmbeddingStore;
}  // namespace lumeth::indexing

namespace lumeth::jobs {

// A counting semaphore whose permits are given back by RAII; closing it wakes waiters
// and refuses further acquires. Thread-safe.
class IndexingSemaphore {
public:
    explicit IndexingSemaphore(std::size_t permits) : available_(permits) {}

    class Permit {
    public:
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                if (owner_) owner_->release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Permit() {
            if (owner_) owner_->release();
        }

    private:
        friend class IndexingSemaphore;
        explicit Permit(IndexingSemaphore* owner) : owner_(owner) {}
        IndexingSemaphore* owner_;
    };

    // Waits for a permit; none when the semaphore is closed or `stop` is requested.
    std::optional<Permit> acquire(std::stop_token stop);
    void close();
    std::size_t available() const;

private:
    void release();
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::size_t available_;
    bool closed_ = false;
};

struct WorkerContext {
    std::string jwt_secret;
    std::string files_dir;
    db::PoolHandle pool;
    std::shared_ptr<llm::RegistryCell> providers;
    std::shared_ptr<indexing::EmbeddingStore> embedding_store;  // absent when start-up made none
    db::PoolHandle queue_pool;                                   // the queue operations' handle of the same pool
    std::shared_ptr<JobEventChannel> events;
    std::shared_ptr<IndexingSemaphore> indexing_semaphore;
    // Requested when the backend shuts down; long handlers check it between steps.
    std::stop_token stop;
};

}  // namespace lumeth::jobs
