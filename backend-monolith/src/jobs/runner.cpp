#include "lumeth/backend/jobs/runner.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <random>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "lumeth/backend/jobs/handlers/indexing.h"
#include "lumeth/backend/jobs/handlers/kg_extract.h"
#include "lumeth/backend/services/area_hooks.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/settings.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::jobs {
namespace {

using std::chrono::milliseconds;

// Claim class and permit of every variant; a missing arm does not compile.
struct PolicyArms {
    ClaimPolicy operator()(const ReindexVault&) const { return {0, true}; }
    ClaimPolicy operator()(const ExtractEntities&) const { return {0, true}; }
    ClaimPolicy operator()(const IndexNote&) const { return {1, true}; }
    ClaimPolicy operator()(const IndexDocument&) const { return {1, true}; }
    ClaimPolicy operator()(const EmbedChunks&) const { return {2, true}; }
    ClaimPolicy operator()(const ParsePdf&) const { return {2, true}; }
    ClaimPolicy operator()(const ParseDocx&) const { return {2, true}; }
    ClaimPolicy operator()(const FetchYouTubeTranscript&) const { return {2, false}; }
    ClaimPolicy operator()(const TranscribeAudio&) const { return {2, true}; }
    ClaimPolicy operator()(const ExtractImageText&) const { return {2, false}; }
    ClaimPolicy operator()(const VerifyRelations&) const { return {9, false}; }
    ClaimPolicy operator()(const PackageSession&) const { return {9, false}; }
    ClaimPolicy operator()(const GenerateSessionSummary&) const { return {9, true}; }
    ClaimPolicy operator()(const MergeSessionGraph&) const { return {9, false}; }
    ClaimPolicy operator()(const GenerateMemorySuggestions&) const { return {10, true}; }
    ClaimPolicy operator()(const UpdateDocumentProjectPayload&) const { return {5, false}; }
    ClaimPolicy operator()(const DeleteDocument&) const { return {5, false}; }
    ClaimPolicy operator()(const RunSessionCompounding&) const { return {5, true}; }
    ClaimPolicy operator()(const IngestSessionClaims&) const { return {5, true}; }
    ClaimPolicy operator()(const IngestSessionClaimsDelta&) const { return {5, true}; }
    ClaimPolicy operator()(const GenerateSessionBrief&) const { return {5, false}; }
    ClaimPolicy operator()(const RefactorGraph&) const { return {5, true}; }
    ClaimPolicy operator()(const IncrementalGraphRefactor&) const { return {5, true}; }
    ClaimPolicy operator()(const ScanLocalVault&) const { return {5, true}; }
};

// The claim class over the `job_type` column. The index idx_job_claim (migration 34)
// holds the same expression, so the claim walks the index instead of sorting.
constexpr std::string_view kClaimClassSql =
    "CASE job_type WHEN 'ReindexVault' THEN 0 WHEN 'ExtractEntities' THEN 0 WHEN 'IndexNote' THEN 1 WHEN "
    "'IndexDocument' THEN 1 WHEN 'EmbedChunks' THEN 2 WHEN 'ParsePdf' THEN 2 WHEN 'ParseDocx' THEN 2 WHEN "
    "'FetchYouTubeTranscript' THEN 2 WHEN 'TranscribeAudio' THEN 2 WHEN 'ExtractImageText' THEN 2 WHEN "
    "'VerifyRelations' THEN 9 WHEN 'PackageSession' THEN 9 WHEN 'GenerateSessionSummary' THEN 9 WHEN "
    "'MergeSessionGraph' THEN 9 WHEN 'GenerateMemorySuggestions' THEN 10 ELSE 5 END";

constexpr std::string_view kProbe =
    "SELECT EXISTS(SELECT 1 FROM job WHERE status = 'pending' AND COALESCE(not_before_ts, 0) <= "
    "(CAST(strftime('%s','now') AS INTEGER) * 1000)) AS has_pending";

const std::string& claim_sql() {
    static const std::string sql = fmt::format(
        "UPDATE job SET status = 'running', started_at = ?1 WHERE job_id = (SELECT job_id FROM job WHERE status = "
        "'pending' AND COALESCE(not_before_ts, 0) <= (CAST(strftime('%s','now') AS INTEGER) * 1000) ORDER BY {} ASC, "
        "sort_key ASC, created_at ASC, rowid ASC LIMIT 1) RETURNING {}",
        claim_class_sql(), kJobColumns);
    return sql;
}

// The claim of the indexing-first worker: the indexing and embedding jobs (classes 1 and
// 2 of the claim order, which the range on the class expression finds in idx_job_claim),
// in the standard order among themselves.
const std::string& indexing_claim_sql() {
    static const std::string sql = fmt::format(
        "UPDATE job SET status = 'running', started_at = ?1 WHERE job_id = (SELECT job_id FROM job WHERE status = "
        "'pending' AND {0} BETWEEN 1 AND 2 AND job_type IN ('IndexNote', 'IndexDocument', 'EmbedChunks') AND "
        "COALESCE(not_before_ts, 0) <= (CAST(strftime('%s','now') AS INTEGER) * 1000) ORDER BY {0} ASC, "
        "sort_key ASC, created_at ASC, rowid ASC LIMIT 1) RETURNING {1}",
        claim_class_sql(), kJobColumns);
    return sql;
}

// A job whose last run was interrupted (the process ended, or the reclaim found it stale)
// runs alone, never in a batch: one job that brings the process down then uses up its own
// retries, not those of every job that shared its batch. The batch claims leave such jobs
// to the single claim (?3 and ?4 are the two interruption texts).
constexpr std::string_view kNotInterrupted = "(error_message IS NULL OR error_message NOT IN (?3, ?4))";

bool was_interrupted(const JobRecord& job) {
    return job.error_message && (*job.error_message == kRequeuedAtStartup || *job.error_message == kReclaimedStale);
}

// More IndexNote jobs for the indexing-first worker to index with the one it claimed, in
// the order the claim takes them.
const std::string& index_note_batch_claim_sql() {
    static const std::string sql = fmt::format(
        "UPDATE job SET status = 'running', started_at = ?1 WHERE job_id IN (SELECT job_id FROM job WHERE status = "
        "'pending' AND {0} BETWEEN 1 AND 2 AND job_type = 'IndexNote' AND {2} AND "
        "COALESCE(not_before_ts, 0) <= (CAST(strftime('%s','now') AS INTEGER) * 1000) ORDER BY {0} ASC, "
        "sort_key ASC, created_at ASC, rowid ASC LIMIT ?2) RETURNING {1}",
        claim_class_sql(), kJobColumns, kNotInterrupted);
    return sql;
}

// IndexNote jobs indexed together by the indexing-first worker, at most.
constexpr std::size_t kIndexNoteBatch = 32;

// More ExtractEntities jobs for a worker to extract with the one it claimed, in the order
// the claim takes them (their class, 0, is the first of the claim order).
const std::string& extraction_batch_claim_sql() {
    static const std::string sql = fmt::format(
        "UPDATE job SET status = 'running', started_at = ?1 WHERE job_id IN (SELECT job_id FROM job WHERE status = "
        "'pending' AND {0} = 0 AND job_type = 'ExtractEntities' AND {2} AND "
        "COALESCE(not_before_ts, 0) <= (CAST(strftime('%s','now') AS INTEGER) * 1000) ORDER BY {0} ASC, "
        "sort_key ASC, created_at ASC, rowid ASC LIMIT ?2) RETURNING {1}",
        claim_class_sql(), kJobColumns, kNotInterrupted);
    return sql;
}

// ExtractEntities jobs claimed together by one worker, at most (run_extractions). Their
// graph writes share a transaction; the model is asked about them one after the other.
constexpr std::size_t kExtractionBatch = 64;
// Once the model's answers for a batch took this long, the answered runs are written
// before the model is asked about the rest.
constexpr std::chrono::milliseconds kExtractionWriteAfter{1000};

constexpr std::string_view kUpdateStatus =
    "UPDATE job SET status = ?1, result = COALESCE(?2, result), error_message = COALESCE(?3, error_message), "
    "started_at = COALESCE(?4, started_at), completed_at = COALESCE(?5, completed_at) WHERE job_id = ?6 AND "
    "(status != 'cancelled' OR ?1 = 'running')";

constexpr std::string_view kIncrementRetry =
    "UPDATE job SET retry_count = retry_count + 1, status = 'pending', started_at = NULL, completed_at = NULL, "
    "error_message = NULL, not_before_ts = ?2 WHERE job_id = ?1 AND status = 'running'";

constexpr std::string_view kReadRetry = "SELECT retry_count, max_retries, not_before_ts FROM job WHERE job_id = ?1";

constexpr std::string_view kReclaim =
    "UPDATE job SET status = 'pending', retry_count = retry_count + 1, started_at = NULL, error_message = ?2 "
    "WHERE status = 'running' AND job_type NOT IN ('ExtractEntities', 'ReindexVault') AND started_at IS NOT NULL "
    "AND started_at < ?1 AND retry_count < max_retries";

// A fast generator per thread, seeded from the operating system.
std::uint64_t next_random() {
    thread_local std::uint64_t state = [] {
        std::random_device device;
        std::uint64_t seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
        return seed == 0 ? 0x9E3779B97F4A7C15ull : seed;
    }();
    // splitmix64
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Uniform in [0.5, 1.5): the top 52 bits as the mantissa of a double in [1, 2), minus 0.5.
double random_factor() {
    const std::uint64_t bits = (next_random() >> 12) | 0x3FF0000000000000ull;
    return std::bit_cast<double>(bits) - 0.5;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
    return a + b;
}

// A setting's whole text as a decimal number after an optional '+'; none when absent or
// anything else (the unsigned reading refuses a '-', the signed one gives a negative value).
template <typename T>
std::optional<T> setting_number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    T value{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Sleeps for `d` unless `stop` is requested first.
void sleep_for(const std::stop_token& stop, milliseconds d) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait_for(lock, stop, d, [] { return false; });
}

AppError internal(std::string_view context, const db::DbError& e) {
    return AppError::internal(fmt::format("{}: {}", context, e.message));
}

Error as_error(const AppError& e) { return Error(e.display()); }

JobResult run_dispatch(const WorkerContext& ctx, const RunnerOptions& options, const JobRecord& job) {
    try {
        return options.dispatch ? options.dispatch(ctx, job) : execute_job(ctx, job);
    } catch (const std::exception& e) {
        return std::unexpected(JobError(fmt::format("Job handler failed: {}", e.what())));
    } catch (...) {
        return std::unexpected(JobError("Job handler failed: unknown error"));
    }
}

// The final failure: the summary mark, the `failed` status and its notice.
Result<void, Error> fail_job(const WorkerContext& ctx, const JobRecord& job, const std::string& message) {
    run_failure_hooks(*ctx.queue_pool, job);
    const std::string stored = sanitize_error_text(message);
    auto applied = update_job_status(*ctx.queue_pool, job.job_id, JobStatus::Failed, std::nullopt, stored);
    if (!applied) return std::unexpected(as_error(applied.error()));
    if (*applied) emit_job_event(*ctx.events, job.job_id, job.vault_id, JobStatus::Failed, false, stored);
    return {};
}

void run_worker(WorkerContext ctx, const RunnerOptions& options) {
    std::uint32_t idle = 0;
    while (!ctx.stop.stop_requested()) {
        // Counted before the probe: a job queued by a commit after it is not missed.
        const std::uint64_t commits = ctx.queue_pool->commit_count();
        auto cycle = process_next_job(ctx, options);
        if (cycle && *cycle) {
            idle = 0;
            continue;
        }
        if (!cycle) {
            idle = 0;
            sleep_for(ctx.stop, options.error_pause);
            continue;
        }
        if (idle < std::numeric_limits<std::uint32_t>::max()) ++idle;
        const auto steps = std::min(idle, options.idle_max_steps);
        const auto jitter_range = static_cast<std::uint64_t>(std::max<milliseconds::rep>(options.idle_jitter.count(), 1));
        const milliseconds jitter(static_cast<milliseconds::rep>(next_random() % jitter_range));
        // An idle worker sleeps its pause, unless the database takes a commit first (which
        // may have queued a job: a note saved while the workers idle is indexed at once).
        const auto pause = options.idle_step * steps + (options.idle_jitter.count() > 0 ? jitter : milliseconds(0));
        (void)ctx.queue_pool->wait_for_commit_after(commits, std::chrono::steady_clock::now() + pause, ctx.stop);
    }
}

void run_reclaim(db::PoolHandle pool, const RunnerOptions& options, std::stop_token stop) {
    while (true) {
        sleep_for(stop, options.reclaim_interval);
        if (stop.stop_requested()) return;
        (void)reclaim_stale_jobs(*pool, options.stale_ttl);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------

ClaimPolicy claim_policy(const JobType& job) { return std::visit(PolicyArms{}, job); }

std::string_view claim_class_sql() { return kClaimClassSql; }

std::size_t worker_count_from(const std::optional<std::string>& text) {
    constexpr std::size_t kDefault = 2;
    constexpr std::uint64_t kMax = 8;
    const std::uint64_t value = setting_number<std::uint64_t>(text).value_or(0);
    if (value == 0) return kDefault;
    return static_cast<std::size_t>(std::min(value, kMax));
}

std::chrono::milliseconds stale_ttl_from(const std::optional<std::string>& text) {
    constexpr milliseconds kDefault{1'800'000};
    const auto value = setting_number<std::int64_t>(text);
    if (!value || *value < 60'000) return kDefault;
    return milliseconds(*value);
}

RunnerOptions runner_options_from_settings() {
    RunnerOptions options;
    options.workers = worker_count_from(setting("JOB_RUNNER_WORKERS"));
    options.stale_ttl = stale_ttl_from(setting("JOB_RUNNER_STALE_TTL_MS"));
    return options;
}

// ---------------------------------------------------------------------------------------

JobRunner::JobRunner(RunnerDeps deps, RunnerOptions options)
    : options_(std::move(options)), semaphore_(std::make_shared<IndexingSemaphore>(options_.workers)) {
    threads_.reserve(options_.workers + 1);
    threads_.emplace_back(run_reclaim, deps.pool, std::cref(options_), stop_.get_token());
    for (std::size_t i = 0; i < options_.workers; ++i) {
        WorkerContext ctx{
            .jwt_secret = deps.jwt_secret,
            .files_dir = deps.files_dir,
            .pool = deps.pool,
            .providers = deps.providers,
            .local_providers_enabled = deps.local_providers_enabled,
            .embedding_store = deps.embedding_store,
            .queue_pool = deps.pool,
            .events = deps.events,
            .indexing_semaphore = semaphore_,
            .stop = stop_.get_token(),
            .claim_order = i == 0 && options_.workers >= 2 && options_.indexing_worker ? ClaimOrder::IndexingFirst
                                                                                       : ClaimOrder::Standard,
        };
        threads_.emplace_back(run_worker, std::move(ctx), std::cref(options_));
    }
}

JobRunner::~JobRunner() { stop(); }

std::unique_ptr<JobRunner> start_job_runner(RunnerDeps deps, RunnerOptions options) {
    return std::make_unique<JobRunner>(std::move(deps), std::move(options));
}

void JobRunner::stop() {
    stop_.request_stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

// ---------------------------------------------------------------------------------------

namespace {

Result<bool, Error> settle_job(const WorkerContext& ctx, const RunnerOptions& options, const JobRecord& job,
                               const JobResult& outcome);

// Runs one claimed job to its end: completed, queued for a retry, or failed.
Result<bool, Error> run_claimed_job(const WorkerContext& ctx, const RunnerOptions& options, const JobRecord& job) {
    std::optional<IndexingSemaphore::Permit> permit;
    if (claim_policy(job.job_type).takes_permit) {
        auto taken = ctx.indexing_semaphore->acquire(ctx.stop);
        if (!taken) return std::unexpected(Error("Indexing semaphore closed"));
        permit.emplace(std::move(*taken));
    }

    emit_job_event(*ctx.events, job.job_id, job.vault_id, JobStatus::Running, false, "Job started");
    return settle_job(ctx, options, job, run_dispatch(ctx, options, job));
}

// Records how a job ran: completed, queued for a retry, or failed.
Result<bool, Error> settle_job(const WorkerContext& ctx, const RunnerOptions& options, const JobRecord& job,
                               const JobResult& outcome) {
    if (outcome) {
        auto applied = update_job_status(*ctx.queue_pool, job.job_id, JobStatus::Completed, std::nullopt, std::nullopt);
        if (!applied) return std::unexpected(as_error(applied.error()));
        if (*applied) emit_job_event(*ctx.events, job.job_id, job.vault_id, JobStatus::Completed, true, "Job completed");
        return true;
    }

    const std::string message = outcome.error().display();
    const std::int32_t attempt =
        job.retry_count == std::numeric_limits<std::int32_t>::max() ? job.retry_count : job.retry_count + 1;
    const auto delay = retry_delay_for(outcome.error(), attempt, options.retry);
    if (!delay) {
        TRY(fail_job(ctx, job, message));
        return true;
    }
    const std::int64_t not_before = saturating_add(now_epoch_millis(), delay->count());
    auto state = increment_retry(*ctx.queue_pool, job.job_id, not_before);
    if (!state) return std::unexpected(as_error(state.error()));
    if (!state->changed) return true;
    if (state->retry_count <= state->max_retries) {
        std::string notice = fmt::format("Retry {}/{} (backoff {}s)", state->retry_count, state->max_retries,
                                         std::max<std::int64_t>(delay->count() / 1000, 1));
        if (state->not_before_ts)
            notice += " until " + format_rfc3339(from_epoch_millis(*state->not_before_ts), FractionDigits::Auto);
        emit_job_event(*ctx.events, job.job_id, job.vault_id, JobStatus::Pending, false, std::move(notice));
        return true;
    }
    TRY(fail_job(ctx, job, message));
    return true;
}

// Up to `limit` more pending jobs of the batch claim `sql`, claimed in one statement.
Result<std::vector<JobRecord>, AppError> claim_more(db::Pool& pool, const std::string& sql, std::size_t limit) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(internal("Failed to claim job", conn.error()));
    auto stmt = (*conn)->prepare(sql);
    if (!stmt) return std::unexpected(internal("Failed to claim job", stmt.error()));
    stmt->bind(1, now_sqlite_datetime());
    stmt->bind(2, static_cast<std::int64_t>(limit));
    stmt->bind(3, kRequeuedAtStartup);
    stmt->bind(4, kReclaimedStale);
    std::vector<JobRecord> jobs;
    std::optional<AppError> unreadable;
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(internal("Failed to claim job", row.error()));
        if (!*row) break;
        auto record = read_job_record(*stmt);
        if (record)
            jobs.push_back(std::move(*record));
        else if (!unreadable)
            unreadable = std::move(record).error();
    }
    // A claimed row that does not read back stays running until the reclaim returns it.
    if (jobs.empty() && unreadable) return std::unexpected(std::move(*unreadable));
    return jobs;
}

// Marks the jobs completed in one transaction; gives, per job, whether its row changed.
Result<std::vector<bool>, AppError> complete_jobs(db::Pool& pool, std::span<const JobRecord* const> jobs) {
    const std::string now = now_sqlite_datetime();
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(internal("Failed to update job status", conn.error()));
    auto tx = (*conn)->begin_immediate();
    if (!tx) return std::unexpected(internal("Failed to update job status", tx.error()));
    std::vector<bool> applied;
    for (const auto* job : jobs) {
        auto stmt = (*conn)->prepare(kUpdateStatus);
        if (!stmt) return std::unexpected(internal("Failed to update job status", stmt.error()));
        stmt->bind(1, status_name(JobStatus::Completed));
        stmt->bind(2, std::optional<std::string>{});
        stmt->bind(3, std::optional<std::string>{});
        stmt->bind(4, std::optional<std::string>{});
        stmt->bind(5, std::optional<std::string>(now));
        stmt->bind(6, job->job_id);
        auto changed = stmt->execute();
        if (!changed) return std::unexpected(internal("Failed to update job status", changed.error()));
        applied.push_back(*changed > 0);
    }
    if (auto done = tx->commit(); !done) return std::unexpected(internal("Failed to update job status", done.error()));
    return applied;
}

// The indexing-first worker indexes the notes of the IndexNote jobs waiting beside the one
// it claimed together; a job whose vault's embedding call failed is settled with that
// failure (retried as any failed job), and a job not done that way runs alone.
Result<bool, Error> run_index_notes(const WorkerContext& ctx, const RunnerOptions& options,
                                    std::vector<JobRecord> jobs) {
    std::vector<IndexNote> notes;
    std::vector<const JobRecord*> batched;
    for (const auto& job : jobs)
        if (const auto* note = std::get_if<IndexNote>(&job.job_type)) {
            notes.push_back(*note);
            batched.push_back(&job);
        }
    std::vector<std::optional<JobResult>> outcomes;
    {
        auto taken = ctx.indexing_semaphore->acquire(ctx.stop);
        if (!taken) return std::unexpected(Error("Indexing semaphore closed"));
        for (const auto* job : batched)
            emit_job_event(*ctx.events, job->job_id, job->vault_id, JobStatus::Running, false, "Job started");
        outcomes = index_notes_together(ctx, notes);
    }
    std::vector<const JobRecord*> finished, settled;
    for (std::size_t i = 0; i < batched.size(); ++i) {
        if (!outcomes[i]) continue;
        if (*outcomes[i]) {
            finished.push_back(batched[i]);
        } else {
            TRY(settle_job(ctx, options, *batched[i], *outcomes[i]));
            settled.push_back(batched[i]);
        }
    }
    std::vector<bool> applied;
    if (!finished.empty()) {
        // Not recorded: the jobs run alone below, and find their work done.
        if (auto marked = complete_jobs(*ctx.queue_pool, finished)) applied = std::move(*marked);
        for (std::size_t i = 0; i < applied.size(); ++i)
            if (applied[i])
                emit_job_event(*ctx.events, finished[i]->job_id, finished[i]->vault_id, JobStatus::Completed, true,
                               "Job completed");
    }
    const bool recorded = !finished.empty() && !applied.empty();
    const auto among = [](const std::vector<const JobRecord*>& list, const JobRecord& job) {
        return std::find(list.begin(), list.end(), &job) != list.end();
    };
    for (const auto& job : jobs) {
        const bool ran = (recorded && among(finished, job)) || among(settled, job);
        if (!ran) TRY(run_claimed_job(ctx, options, job));
    }
    return true;
}

// Marks the job completed on `conn`, inside the caller's transaction; gives whether its row
// changed (not when it was cancelled meanwhile).
db::DbResult<bool> complete_job_in_tx(db::Connection& conn, const JobRecord& job, const std::string& now) {
    auto stmt = TRY(conn.prepare(kUpdateStatus));
    stmt.bind(1, status_name(JobStatus::Completed));
    stmt.bind(2, std::optional<std::string>{});
    stmt.bind(3, std::optional<std::string>{});
    stmt.bind(4, std::optional<std::string>{});
    stmt.bind(5, std::optional<std::string>(now));
    stmt.bind(6, job.job_id);
    return TRY(stmt.execute()) > 0;
}

Result<std::optional<PreparedExtraction>, JobError> prepare_guarded(const WorkerContext& ctx, const JobRecord& job,
                                                                    kg::GraphProviders& providers) {
    try {
        return prepare_extraction(ctx, std::get<ExtractEntities>(job.job_type), providers);
    } catch (const std::exception& e) {
        return std::unexpected(JobError(fmt::format("Job handler failed: {}", e.what())));
    } catch (...) {
        return std::unexpected(JobError("Job handler failed: unknown error"));
    }
}

// A worker's batch of ExtractEntities jobs, from the one it claimed: the model is asked
// about each document in turn, and while its answers come quickly (under a second for the
// batch so far) more waiting jobs are claimed (1, 2, 4, ... at a time, up to
// kExtractionBatch in all), so that a slow model leaves the others waiting rather than
// marked running. The provider of each vault is chosen once for the batch. The answered
// runs of one vault are then written in one transaction together with their jobs'
// completion (write_extractions_together). A job whose run fails, or is not written, is
// settled with its error as if it had run alone.
Result<bool, Error> run_extractions(const WorkerContext& ctx, const RunnerOptions& options, JobRecord claimed) {
    auto taken = ctx.indexing_semaphore->acquire(ctx.stop);
    if (!taken) return std::unexpected(Error("Indexing semaphore closed"));
    std::deque<JobRecord> jobs;  // references stay valid as claimed jobs are added
    jobs.push_back(std::move(claimed));
    {
        struct Answered {
            const JobRecord* job;
            PreparedExtraction run;
        };
        std::vector<Answered> answered;
        std::vector<const JobRecord*> nothing_to_do;
        std::vector<std::pair<const JobRecord*, JobError>> failed;
        const auto started = std::chrono::steady_clock::now();
        kg::GraphProviders providers(ctx.jwt_secret, ctx.pool, ctx.providers, ctx.local_providers_enabled);
        std::size_t next = 0, claim = 1;
        while (true) {
            const JobRecord& job = jobs[next++];
            emit_job_event(*ctx.events, job.job_id, job.vault_id, JobStatus::Running, false, "Job started");
            auto prepared = prepare_guarded(ctx, job, providers);
            if (!prepared)
                failed.emplace_back(&job, std::move(prepared).error());
            else if (!*prepared)
                nothing_to_do.push_back(&job);
            else
                answered.push_back({&job, std::move(**prepared)});
            if (next < jobs.size()) continue;
            if (jobs.size() >= kExtractionBatch || ctx.stop.stop_requested() ||
                std::chrono::steady_clock::now() - started >= kExtractionWriteAfter)
                break;
            // A failed claim leaves the others waiting.
            auto more = claim_more(*ctx.queue_pool, extraction_batch_claim_sql(),
                                   std::min(claim, kExtractionBatch - jobs.size()));
            if (!more || more->empty()) break;
            for (auto& other : *more) jobs.push_back(std::move(other));
            claim *= 2;
        }

        // One transaction per vault, in the order the vaults first appear.
        std::vector<bool> written(answered.size(), false);
        for (std::size_t first = 0; first < answered.size(); ++first) {
            if (written[first]) continue;
            std::vector<std::size_t> group;
            std::vector<const PreparedExtraction*> runs;
            for (std::size_t i = first; i < answered.size(); ++i)
                if (!written[i] && answered[i].run.target.vault_id == answered[first].run.target.vault_id) {
                    group.push_back(i);
                    runs.push_back(&answered[i].run);
                    written[i] = true;
                }
            const std::string now = now_sqlite_datetime();
            std::vector<bool> applied(group.size(), false);
            auto outcomes = write_extractions_together(
                *ctx.pool, runs, [&](db::Connection& conn, std::size_t i) -> db::DbResult<void> {
                    applied[i] = TRY(complete_job_in_tx(conn, *answered[group[i]].job, now));
                    return {};
                });
            for (std::size_t i = 0; i < group.size(); ++i) {
                const Answered& item = answered[group[i]];
                if (outcomes[i].error) {
                    TRY(settle_job(ctx, options, *item.job, std::unexpected(std::move(*outcomes[i].error))));
                    continue;
                }
                after_extraction_written(ctx, item.run, outcomes[i].created_relations);
                if (applied[i])
                    emit_job_event(*ctx.events, item.job->job_id, item.job->vault_id, JobStatus::Completed, true,
                                   "Job completed");
            }
        }
        for (const auto* job : nothing_to_do) TRY(settle_job(ctx, options, *job, JobResult{}));
        for (auto& [job, error] : failed) TRY(settle_job(ctx, options, *job, std::unexpected(std::move(error))));
    }
    return true;
}

}  // namespace

Result<bool, Error> process_next_job(const WorkerContext& ctx, const RunnerOptions& options) {
    auto claimed = claim_next_job(*ctx.queue_pool, ctx.claim_order);
    if (!claimed) return std::unexpected(as_error(claimed.error()));
    if (!*claimed) return false;
    JobRecord job = std::move(**claimed);
    // A dispatch of the tests' own runs every job alone, and so does an interrupted job.
    if (was_interrupted(job)) return run_claimed_job(ctx, options, job);
    if (ctx.claim_order == ClaimOrder::IndexingFirst && !options.dispatch &&
        std::holds_alternative<IndexNote>(job.job_type)) {
        // A failed claim leaves the others waiting; the claimed job runs alone.
        auto more = claim_more(*ctx.queue_pool, index_note_batch_claim_sql(), kIndexNoteBatch - 1);
        if (more && !more->empty()) {
            more->insert(more->begin(), std::move(job));
            return run_index_notes(ctx, options, std::move(*more));
        }
    }
    if (!options.dispatch && std::holds_alternative<ExtractEntities>(job.job_type))
        return run_extractions(ctx, options, std::move(job));
    return run_claimed_job(ctx, options, job);
}

Result<std::optional<JobRecord>, AppError> claim_next_job(db::Pool& pool, ClaimOrder order) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(internal("Failed to check pending jobs", conn.error()));
    {
        auto probe = (*conn)->prepare(kProbe);
        if (!probe) return std::unexpected(internal("Failed to check pending jobs", probe.error()));
        auto row = probe->step();
        if (!row) return std::unexpected(internal("Failed to check pending jobs", row.error()));
        if (!*row || !probe->boolean(0)) return std::optional<JobRecord>{};
    }
    auto claim = [&](const std::string& sql) -> Result<std::optional<JobRecord>, AppError> {
        auto stmt = (*conn)->prepare(sql);
        if (!stmt) return std::unexpected(internal("Failed to claim job", stmt.error()));
        stmt->bind(1, now_sqlite_datetime());
        auto row = stmt->step();
        if (!row) return std::unexpected(internal("Failed to claim job", row.error()));
        if (!*row) return std::optional<JobRecord>{};
        auto record = read_job_record(*stmt);
        // Finish the statement at once so its write ends now, whatever the row held.
        while (true) {
            auto more = stmt->step();
            if (!more) return std::unexpected(internal("Failed to claim job", more.error()));
            if (!*more) break;
        }
        if (!record) return std::unexpected(std::move(record).error());
        return std::optional<JobRecord>(std::move(*record));
    };
    if (order == ClaimOrder::IndexingFirst) {
        auto indexing = TRY(claim(indexing_claim_sql()));
        if (indexing) return indexing;
    }
    return claim(claim_sql());
}

Result<bool, AppError> update_job_status(db::Pool& pool, const std::string& job_id, JobStatus status,
                                               const std::optional<std::string>& result,
                                               const std::optional<std::string>& error_message) {
    const std::string now = now_sqlite_datetime();
    const bool final_status =
        status == JobStatus::Completed || status == JobStatus::Failed || status == JobStatus::Cancelled;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(internal("Failed to update job status", conn.error()));
    auto stmt = (*conn)->prepare(kUpdateStatus);
    if (!stmt) return std::unexpected(internal("Failed to update job status", stmt.error()));
    stmt->bind(1, status_name(status));
    stmt->bind(2, result);
    stmt->bind(3, error_message);
    stmt->bind(4, status == JobStatus::Running ? std::optional<std::string>(now) : std::nullopt);
    stmt->bind(5, final_status ? std::optional<std::string>(now) : std::nullopt);
    stmt->bind(6, job_id);
    auto changed = stmt->execute();
    if (!changed) return std::unexpected(internal("Failed to update job status", changed.error()));
    if (*changed > 0) return true;
    return status != JobStatus::Completed && status != JobStatus::Failed;
}

Result<RetryState, AppError> increment_retry(db::Pool& pool, const std::string& job_id,
                                                   std::int64_t not_before_ts) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(internal("Failed to increment retry", conn.error()));
    RetryState state;
    {
        auto changed = (*conn)->execute(kIncrementRetry, job_id, not_before_ts);
        if (!changed) return std::unexpected(internal("Failed to increment retry", changed.error()));
        state.changed = *changed > 0;
    }
    auto stmt = (*conn)->prepare(kReadRetry);
    if (!stmt) return std::unexpected(internal("Failed to fetch retry count", stmt.error()));
    stmt->bind(1, job_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(internal("Failed to fetch retry count", row.error()));
    if (!*row)
        return std::unexpected(AppError::internal("Failed to fetch retry count: no rows returned by a query that expected to return at least one row"));
    state.retry_count = static_cast<std::int32_t>(stmt->int64(0));
    state.max_retries = static_cast<std::int32_t>(stmt->int64(1));
    state.not_before_ts = stmt->optional_int64(2);
    return state;
}

std::chrono::milliseconds backoff_delay(std::int32_t attempt, double factor, const RetryTiming& timing) {
    const std::int32_t e = std::min(std::max(attempt, 1) - 1, 6);
    const std::int64_t base = timing.backoff_base.count() * (std::int64_t{1} << e);
    const std::int64_t cap = std::min<std::int64_t>(base, timing.backoff_cap.count());
    double scaled = static_cast<double>(cap) * factor;
    std::int64_t delay = scaled > 0 ? static_cast<std::int64_t>(scaled) : 0;
    delay = std::clamp<std::int64_t>(delay, timing.backoff_min.count(), timing.backoff_max.count());
    return milliseconds(delay);
}

std::optional<std::chrono::milliseconds> retry_delay_for(const JobError& error, std::int32_t attempt,
                                                        const RetryTiming& timing) {
    // A refusal (a user acting outside their vault) does not change with time.
    if (const auto* app_error = error.app_error(); app_error && app_error->kind() == AppError::Kind::Forbidden)
        return std::nullopt;
    if (const auto* llm_error = error.llm_error()) {
        using Kind = llm::LlmError::Kind;
        switch (llm_error->kind()) {
            case Kind::Timeout:
                return timing.timeout;
            case Kind::RateLimited:
                if (auto after = llm_error->retry_after_ms()) {
                    const auto clamped = std::clamp<std::uint64_t>(
                        *after, static_cast<std::uint64_t>(timing.rate_limit_min.count()),
                        static_cast<std::uint64_t>(timing.rate_limit_max.count()));
                    return milliseconds(static_cast<milliseconds::rep>(clamped));
                }
                return backoff_delay(attempt, random_factor(), timing);
            case Kind::NetworkError:
                return timing.network;
            case Kind::ServiceOverloaded:
                return timing.overloaded;
            default:
                return std::nullopt;
        }
    }
    static constexpr std::array<std::string_view, 5> kNoProvider = {
        "no real llm provider", "no providers available", "no default provider",
        "requires a configured llm provider", "requires a real llm provider"};
    const std::string lowered = to_lower_root(error.display());
    for (auto phrase : kNoProvider)
        if (lowered.find(phrase) != std::string::npos) return std::nullopt;
    return backoff_delay(attempt, random_factor(), timing);
}

void emit_job_event(JobEventChannel& events, const std::string& job_id, const std::optional<std::string>& vault_id,
                    JobStatus status, bool completed, std::optional<std::string> message) {
    events.send(JobEvent{
        .job_id = job_id,
        .vault_id = vault_id,
        .status = status,
        .progress = completed ? std::optional<float>(1.0f) : std::nullopt,
        .message = std::move(message),
    });
}

void run_failure_hooks(db::Pool& pool, const JobRecord& job) {
    auto conn = pool.acquire();
    if (!conn) return;
    for (const auto& hook : area_hooks().job_failures) (void)hook(**conn, job.job_type);
}

Result<std::int64_t, AppError> reclaim_stale_jobs(db::Pool& pool, std::chrono::milliseconds ttl) {
    const std::int64_t cutoff = saturating_add(now_epoch_millis(), -ttl.count());
    const std::string cutoff_text = format_sqlite_datetime(from_epoch_millis(cutoff));
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(internal("Failed to reclaim stale jobs", conn.error()));
    auto changed = (*conn)->execute(kReclaim, cutoff_text, kReclaimedStale);
    if (!changed) return std::unexpected(internal("Failed to reclaim stale jobs", changed.error()));
    return *changed;
}

Result<ResetCounts, AppError> reset_interrupted_jobs(db::Pool& pool) {
    auto fail = [](const db::DbError& e) { return internal("Failed to reset interrupted jobs", e); };
    auto conn = TRY_MAP(pool.acquire(), fail);
    auto tx = TRY_MAP(conn->begin_immediate(), fail);
    ResetCounts counts;
    // The jobs that fail here get the same hooks as after a last failed try (an unreadable
    // payload has nothing to tell them).
    auto exhausted = TRY_MAP(
        db::query_texts(*conn, "SELECT payload FROM job WHERE status = 'running' AND retry_count >= max_retries"),
        fail);
    for (const auto& payload : exhausted)
        if (auto job = parse_job_payload(payload))
            for (const auto& hook : area_hooks().job_failures) (void)hook(*conn, *job);
    counts.failed = TRY_MAP(conn->execute("UPDATE job SET status = 'failed', completed_at = ?1, error_message = ?2 "
                                          "WHERE status = 'running' AND retry_count >= max_retries",
                                          now_sqlite_datetime(), kFailedAtStartup),
                            fail);
    counts.requeued = TRY_MAP(conn->execute("UPDATE job SET status = 'pending', retry_count = retry_count + 1, "
                                            "started_at = NULL, error_message = ?1 WHERE status = 'running'",
                                            kRequeuedAtStartup),
                              fail);
    TRY_MAP(tx.commit(), fail);
    return counts;
}

}  // namespace lumeth::jobs
