#include "lumeth/backend/jobs/startup.h"

#include "lumeth/backend/jobs/backfill.h"
#include "lumeth/backend/services/embedding.h"
#include "lumeth/backend/services/local_vault/connections.h"
#include "lumeth/backend/services/outputs/generation.h"

namespace lumeth::jobs {

std::unique_ptr<JobSystem> JobSystem::start(const AppState& state, std::shared_ptr<JobEventChannel> events,
                                            RunnerOptions options) {
    (void)reset_interrupted_jobs(*state.db);
    // No stream survives a restart: an output left generating goes back to draft.
    (void)outputs::reset_interrupted_generations(*state.db);
    // Nor does a folder scan: the connection goes back to idle and its requeued job runs again.
    (void)local_vault::reset_interrupted_scans(*state.db);
    auto runner = start_job_runner(
        RunnerDeps{
            .jwt_secret = state.jwt_secret,
            .files_dir = state.files_dir,
            .pool = state.db,
            .providers = state.providers,
            .embedding_store = create_embedding_store(state),
            .events = events,
            .local_providers_enabled = state.local_providers_enabled,
        },
        std::move(options));
    return std::unique_ptr<JobSystem>(new JobSystem(state.db, std::move(events), std::move(runner)));
}

JobSystem::~JobSystem() { stop(); }

void JobSystem::start_backfill() {
    if (backfill_.joinable()) return;
    backfill_ = std::jthread([pool = pool_](std::stop_token stop) { (void)run_startup_backfill(*pool, stop); });
}

void JobSystem::stop() {
    if (backfill_.joinable()) {
        backfill_.request_stop();
        backfill_.join();
    }
    if (runner_) runner_->stop();
}

}  // namespace lumeth::jobs
