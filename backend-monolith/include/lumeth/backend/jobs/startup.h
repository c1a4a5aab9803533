// The job system as the backend start-up runs it: the start-up reset of rows left
// `running` by an earlier process, the worker pool, and later the one-off start-up
// backfill. stop() ends all of it and waits (tests start and stop many backends).
// Created and stopped by the start-up thread.
#pragma once

#include <memory>
#include <thread>

#include "lumeth/backend/jobs/events.h"
#include "lumeth/backend/jobs/runner.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth::jobs {

class JobSystem {
public:
    // Resets interrupted rows, then starts the workers. Never fails: a reset that cannot
    // run leaves the rows to the stale reclaim.
    static std::unique_ptr<JobSystem> start(const AppState& state, std::shared_ptr<JobEventChannel> events,
                                            RunnerOptions options = runner_options_from_settings());
    ~JobSystem();
    JobSystem(const JobSystem&) = delete;
    JobSystem& operator=(const JobSystem&) = delete;

    // Starts the start-up backfill on its own thread (once, after the address report).
    void start_backfill();
    // Stops the backfill and the workers and waits for them. Idempotent.
    void stop();

    const std::shared_ptr<JobEventChannel>& events() const { return events_; }

private:
    JobSystem(db::PoolHandle pool, std::shared_ptr<JobEventChannel> events, std::unique_ptr<JobRunner> runner)
        : pool_(std::move(pool)), events_(std::move(events)), runner_(std::move(runner)) {}

    db::PoolHandle pool_;
    std::shared_ptr<JobEventChannel> events_;
    std::unique_ptr<JobRunner> runner_;
    std::jthread backfill_;
};

}  // namespace lumeth::jobs
