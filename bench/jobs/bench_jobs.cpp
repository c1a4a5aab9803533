// Job system figures: claim throughput of the worker pool (jobs per second with 1, 2 and
// 8 workers draining 10k pending rows with a handler that does nothing), the bare claim
// statement on one thread, and the latency of GET /api/v1/jobs with 100k rows in the
// caller's vault. Prints a table; run by scripts/bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lumeth/backend/db/migrate.h"
#include "lumeth/backend/jobs/runner.h"
#include "lumeth/base/ids.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A failed step throws, and main prints the message to stderr and exits with 1, so no figure is
// printed from a half-prepared run.
void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

// Borrows a connection for this one statement and gives it back on return, so the pool's other
// users are not held up between statements.
void exec(db::Pool& pool, const std::string& sql) {
    auto conn = pool.acquire();
    check(conn.has_value(), "acquire");
    auto r = (*conn)->exec(sql);
    // The message argument is built before check runs, so the error may only be read when there is
    // one.
    check(r.has_value(), r ? "" : r.error().message);
}

std::int64_t count(db::Pool& pool, const std::string& sql) {
    auto conn = pool.acquire();
    check(conn.has_value(), "acquire");
    auto v = (*conn)->query_int(sql);
    check(v.has_value(), "count");
    // Two levels of absence: a failed query has already thrown, while a query that ran but gave no
    // value counts as 0.
    return v->value_or(0);
}

// A database file with the job table as its migrations build it.
db::PoolHandle job_database(const testing::TempDir& dir) {
    db::PoolOptions options;
    options.path = dir.file("jobs.db");
    // The largest run has 8 workers, and the main thread polls progress through the same pool.
    options.max_connections = 12;
    auto pool = db::Pool::create(options);
    check(pool.has_value(), "pool");
    // Only the job migrations are applied below, so the vault table has to be made by hand,
    // reduced to three columns. The files then run in the order embedded::migrations() lists them,
    // whatever the order of the names in the condition.
    exec(**pool, "CREATE TABLE vault (vault_id TEXT PRIMARY KEY, name TEXT NOT NULL, deleted_at TEXT)");
    for (const auto& file : embedded::migrations())
        if (file.name == "003_jobs.sql" || file.name == "031_job_not_before.sql" || file.name == "034_job_sort_key.sql")
            exec(**pool, std::string(file.data));
    // The database file lies in dir, so callers declare the TempDir before the pool, which makes
    // it the last of the two to be destroyed.
    return *pool;
}

// `n` pending jobs of several claim classes, in one transaction.
void fill(db::Pool& pool, int n, const std::optional<std::string>& vault, const std::string& status = "pending") {
    auto conn = pool.acquire();
    check(conn.has_value(), "acquire");
    // A single transaction spares a commit for each row, which matters with 100,000 of them.
    auto tx = (*conn)->begin_immediate();
    check(tx.has_value(), "begin");
    for (int i = 0; i < n; ++i) {
        const std::string doc = "doc-" + std::to_string(i);
        // Each branch is wrapped in JobType because the conditional operator needs one common
        // type. The four kinds come round in turn, so each makes up a quarter of the rows when n
        // is a multiple of 4.
        jobs::JobType job = i % 4 == 0   ? jobs::JobType(jobs::IndexNote{doc})
                            : i % 4 == 1 ? jobs::JobType(jobs::DeleteDocument{doc, "v"})
                            : i % 4 == 2 ? jobs::JobType(jobs::ExtractEntities{doc})
                                         : jobs::JobType(jobs::VerifyRelations{doc});
        // Row i is dated n - i seconds back, so ages fall as i grows: with n = 10,000, row 0 is
        // 10,000 seconds old and row 9,999 one second old. All dates lie in the past and no two
        // rows share one.
        auto r = (*conn)->execute(
            "INSERT INTO job (job_id, job_type, payload, vault_id, status, created_at) VALUES (?, ?, ?, ?, ?, "
            "datetime('now', ?))",
            new_uuid_v4(), jobs::type_name(job), jobs::serialize(job), vault, status,
            "-" + std::to_string(n - i) + " seconds");
        check(r.has_value(), "insert");
    }
    check(tx->commit().has_value(), "commit");
}

// Jobs per second from just before the runner is built until a poll sees all rows completed.
// Starting the workers is therefore counted, as are up to about 2 ms of polling delay and the load
// of the polling query itself.
double drain_with_workers(std::size_t workers, int jobs_count) {
    testing::TempDir dir;
    auto pool = job_database(dir);
    fill(*pool, jobs_count, std::nullopt);
    jobs::RunnerOptions options;
    options.workers = workers;
    options.idle_step = 5ms;
    options.idle_jitter = 2ms;
    // An empty result counts as success, so what remains to be measured is claiming a row and
    // recording its completion.
    options.dispatch = [](const jobs::WorkerContext&, const jobs::JobRecord&) -> jobs::JobResult { return {}; };
    auto events = std::make_shared<jobs::JobEventChannel>();
    const auto t0 = Clock::now();
    // The two null dependencies are acceptable only because the dispatch above ignores its
    // context; a handler that does real work would need them.
    jobs::JobRunner runner(jobs::RunnerDeps{"s", "f", pool, nullptr, nullptr, events}, options);
    while (count(*pool, "SELECT COUNT(*) FROM job WHERE status = 'completed'") < jobs_count) std::this_thread::sleep_for(2ms);
    // The clock is read before stop(), so shutting the workers down is not part of the figure.
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    runner.stop();
    return jobs_count / seconds;
}

// Claims without completing anything, so the pool's other work stays out of the figure. The loop
// makes one call more than there are jobs: the last one finds nothing and ends it.
double bare_claims(int jobs_count) {
    testing::TempDir dir;
    auto pool = job_database(dir);
    fill(*pool, jobs_count, std::nullopt);
    const auto t0 = Clock::now();
    int claimed = 0;
    while (true) {
        auto job = jobs::claim_next_job(*pool);
        check(job.has_value(), "claim");
        if (!*job) break;
        ++claimed;
    }
    // Guards the figure: a claim that passed over rows or returned one twice would give a
    // different total.
    check(claimed == jobs_count, "claimed all");
    return claimed / std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Latency {
    double p50_ms;
    double p99_ms;
    double max_ms;
};

// Needs n of at least 1, since the percentiles index into the samples. One connection object
// serves all requests, and the status is checked after the sample is taken, so the check is not
// timed.
Latency list_latency(const testing::TestServer& server, const std::string& token, const std::string& target, int n) {
    testing::HttpConnection conn(server.port());
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        auto r = conn.request("GET", target, {}, {{"Authorization", "Bearer " + token}});
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        check(r.status == 200, "list status " + std::to_string(r.status) + " " + r.body.substr(0, 200));
    }
    std::sort(ms.begin(), ms.end());
    // Positions in the sorted samples, rounded down: with n = 200 the median is ms[100], p99 is
    // ms[197] (0.99 * 199 = 197.01) and the maximum ms[199].
    return {ms[ms.size() / 2], ms[static_cast<std::size_t>(0.99 * (ms.size() - 1))], ms.back()};
}

}  // namespace

int main() {
    try {
        constexpr int kPending = 10'000;
        std::printf("%-58s %12s\n", "claim throughput (10k pending rows, no-op handler)", "jobs/s");
        // Each worker count gets its own freshly filled database, so no run inherits rows from the
        // one before.
        for (std::size_t workers : {1u, 2u, 8u})
            std::printf("  worker pool, %zu worker%-3s                                  %12.0f\n", workers,
                        workers == 1 ? "" : "s", drain_with_workers(workers, kPending));
        std::printf("  claim statement alone, one thread                        %12.0f\n", bare_claims(kPending));

        testing::TestServer server;
        const auto account = server.create_account();
        const auto other = server.create_account();
        // Seeded as completed, so the server's own workers find none of these rows to claim while
        // the requests are timed.
        fill(*server.pool(), 100'000, account.vault_id, "completed");
        // Rows of a second vault, which the listing has to leave out.
        fill(*server.pool(), 10'000, other.vault_id, "completed");
        std::printf("\n%-58s %8s %8s %8s\n", "GET /api/v1/jobs, 100k rows in the vault", "p50 ms", "p99 ms", "max ms");
        // The last query asks for a status that none of the seeded rows has, so it times a search
        // that comes back without them.
        for (const std::string query : {"", "?limit=100", "?status=completed&limit=100", "?status=failed"}) {
            const auto l = list_latency(server, account.token, "/api/v1/jobs" + query, 200);
            std::printf("  %-56s %8.2f %8.2f %8.2f\n", ("/api/v1/jobs" + query).c_str(), l.p50_ms, l.p99_ms, l.max_ms);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_jobs: %s\n", e.what());
        return 1;
    }
    return 0;
}
