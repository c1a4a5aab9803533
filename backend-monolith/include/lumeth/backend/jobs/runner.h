// The worker pool and the job lifecycle. A JobRunner starts a fixed number of worker
// threads and the stale-job reclaim thread; each worker claims the best-ranked due
// pending job with one atomic statement, runs it through the dispatcher, records the
// outcome, schedules retries with back-off and announces each step on the job event
// channel. Also the queue operations only the workers use (claim, status update, retry
// increment), the retry decision, the stale reclaim and the start-up reset of rows left
// `running`. Every wait is interruptible: stop() returns once all threads have ended.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/backend/jobs/context.h"
#include "lumeth/backend/jobs/events.h"
#include "lumeth/backend/jobs/handlers/mod.h"
#include "lumeth/backend/jobs/job_error.h"
#include "lumeth/backend/jobs/queue.h"

namespace lumeth::jobs {

// Claim class (lower first) and whether the job takes an indexing-semaphore permit.
struct ClaimPolicy {
    int claim_class = 5;
    bool takes_permit = false;
};
ClaimPolicy claim_policy(const JobType& job);
// The SQL expression of the claim class over the `job_type` column (any other text: 5);
// it agrees with claim_policy for every variant.
std::string_view claim_class_sql();

// The back-off constants, in one place so tests can shorten them.
struct RetryTiming {
    std::chrono::milliseconds backoff_base{1'000};
    std::chrono::milliseconds backoff_cap{60'000};
    std::chrono::milliseconds backoff_min{500};
    std::chrono::milliseconds backoff_max{90'000};
    std::chrono::milliseconds timeout{1'000};
    std::chrono::milliseconds network{500};
    std::chrono::milliseconds overloaded{5'000};
    std::chrono::milliseconds rate_limit_min{500};
    std::chrono::milliseconds rate_limit_max{300'000};
};

struct RunnerOptions {
    std::size_t workers = 2;
    std::chrono::milliseconds stale_ttl{1'800'000};
    std::chrono::milliseconds reclaim_interval{60'000};
    // An idle worker sleeps min(n, idle_max_steps) × idle_step plus a jitter below
    // idle_jitter after its n-th empty probe in a row.
    std::chrono::milliseconds idle_step{1'000};
    std::uint32_t idle_max_steps = 5;
    std::chrono::milliseconds idle_jitter{500};
    // The pause after a cycle that ended with an error.
    std::chrono::milliseconds error_pause{5'000};
    RetryTiming retry;
    // The dispatcher; empty means execute_job.
    Dispatcher dispatch;
    // With two workers or more, the first claims indexing and embedding jobs first.
    bool indexing_worker = true;
};

// JOB_RUNNER_WORKERS: an unsigned decimal ("+" allowed); 1 to 8 as is, more gives 8;
// unset, unparsable and 0 give 2.
std::size_t worker_count_from(const std::optional<std::string>& text);
// JOB_RUNNER_STALE_TTL_MS: a signed decimal; below 60000, unset or unparsable give 1800000.
std::chrono::milliseconds stale_ttl_from(const std::optional<std::string>& text);
// Options with the worker count and stale age read from the settings.
RunnerOptions runner_options_from_settings();

// What the backend hands the runner (taken from AppState).
struct RunnerDeps {
    std::string jwt_secret;
    std::string files_dir;
    db::PoolHandle pool;
    std::shared_ptr<llm::RegistryCell> providers;
    std::shared_ptr<indexing::EmbeddingStore> embedding_store;
    std::shared_ptr<JobEventChannel> events;
    // The app state's local-providers switch, for every provider a job resolves.
    bool local_providers_enabled = false;
};

class JobRunner {
public:
    // Starts the reclaim thread and the workers at once.
    JobRunner(RunnerDeps deps, RunnerOptions options);
    ~JobRunner();
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    // Asks every thread to stop and waits for them; a job in progress runs to its end.
    void stop();
    std::size_t worker_count() const { return options_.workers; }

private:
    RunnerOptions options_;
    std::stop_source stop_;
    std::shared_ptr<IndexingSemaphore> semaphore_;
    std::vector<std::thread> threads_;
};

// Starts the pool: the reclaim thread and `options.workers` workers, each with its own
// WorkerContext built from `deps`.
std::unique_ptr<JobRunner> start_job_runner(RunnerDeps deps, RunnerOptions options = runner_options_from_settings());

// One worker cycle: true when a job was claimed and handled to its end, false when none
// was due, or the error that ended the cycle.
Result<bool, Error> process_next_job(const WorkerContext& ctx, const RunnerOptions& options);

// The claim: the best-ranked due pending job, moved to `running` in one statement. With
// IndexingFirst, a due IndexNote, IndexDocument or EmbedChunks job is taken first.
Result<std::optional<JobRecord>, AppError> claim_next_job(db::Pool& pool, ClaimOrder order = ClaimOrder::Standard);
// Sets a final or running status; false when a completed/failed update found no row to
// change (the job was cancelled meanwhile). A cancelled row only moves to `running`.
Result<bool, AppError> update_job_status(db::Pool& pool, const std::string& job_id, JobStatus status,
                                               const std::optional<std::string>& result,
                                               const std::optional<std::string>& error_message);
struct RetryState {
    bool changed = false;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 0;
    std::optional<std::int64_t> not_before_ts;
};
// Returns a running job to `pending` with a later not_before_ts and one more retry.
Result<RetryState, AppError> increment_retry(db::Pool& pool, const std::string& job_id,
                                                   std::int64_t not_before_ts);

// The delay before the next attempt, or none to fail now.
std::optional<std::chrono::milliseconds> retry_delay_for(const JobError& error, std::int32_t attempt,
                                                        const RetryTiming& timing = {});
// The exponential back-off of attempt `attempt` with the random factor `factor` in [0.5, 1.5).
std::chrono::milliseconds backoff_delay(std::int32_t attempt, double factor, const RetryTiming& timing = {});

void emit_job_event(JobEventChannel& events, const std::string& job_id, const std::optional<std::string>& vault_id,
                    JobStatus status, bool completed, std::optional<std::string> message);
// Tells every area's job-failure hook that `job` fails for good (errors ignored).
void run_failure_hooks(db::Pool& pool, const JobRecord& job);

// One pass of the stale reclaim: running jobs older than `ttl` go back to pending.
Result<std::int64_t, AppError> reclaim_stale_jobs(db::Pool& pool, std::chrono::milliseconds ttl);

// The start-up reset, run before the workers start: every `running` row goes back to
// `pending` as one more retry, and rows already at their retry limit fail.
struct ResetCounts {
    std::int64_t requeued = 0;
    std::int64_t failed = 0;
};
Result<ResetCounts, AppError> reset_interrupted_jobs(db::Pool& pool);
inline constexpr std::string_view kRequeuedAtStartup = "Requeued at start-up: the previous run was interrupted";
// The error text of a job the stale reclaim returned to pending. A job that carries either
// text runs alone, never in a batch, until it completes or fails on its own.
inline constexpr std::string_view kReclaimedStale = "Reclaimed: worker presumed dead";
inline constexpr std::string_view kFailedAtStartup =
    "Failed at start-up: the job was interrupted and has no retries left";

}  // namespace lumeth::jobs
