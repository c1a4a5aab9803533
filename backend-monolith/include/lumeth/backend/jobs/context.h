// WorkerContext: what one worker of the job pool owns and hands to the dispatcher and its
// handlers (the shared pool and provider registry, copies of the two configuration
// texts, the optional vector index handle), plus what only the worker itself uses
// (the queue's pool handle, the event sender, the indexing semaphore) and the stop token
// that is requested at shutdown. A context belongs to one
// worker thread; the handles inside it are shared and thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "lumeth/backend/jobs/events.h"
#include "lumeth/base/semaphore.h"
#include "lumeth/base/pool.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth::indexing {
// The handle of the vector index; the indexing jobs read it, and without it every vector
// step is skipped.
class EmbeddingStore;
}  // namespace lumeth::indexing

namespace lumeth::jobs {

// The semaphore that bounds concurrent indexing jobs (as many permits as workers).
using IndexingSemaphore = CountingSemaphore;

// Which due job a worker claims first. Standard: the claim order of every job (claim
// class, sort key, creation). IndexingFirst: the indexing and embedding jobs first (among
// them in the standard order), then the standard order; one worker of a pool of two or
// more claims so, so a new note becomes searchable while long extraction jobs queue.
enum class ClaimOrder { Standard, IndexingFirst };

struct WorkerContext {
    std::string jwt_secret;
    std::string files_dir;
    db::PoolHandle pool;
    std::shared_ptr<llm::RegistryCell> providers;
    // The app state's local-providers switch: every router a handler builds takes it.
    bool local_providers_enabled = false;
    std::shared_ptr<indexing::EmbeddingStore> embedding_store;  // absent when start-up made none
    db::PoolHandle queue_pool;                                   // the queue operations' handle of the same pool
    std::shared_ptr<JobEventChannel> events;
    std::shared_ptr<IndexingSemaphore> indexing_semaphore;
    // Requested when the backend shuts down; long handlers check it between steps.
    std::stop_token stop;
    ClaimOrder claim_order = ClaimOrder::Standard;
};

}  // namespace lumeth::jobs
