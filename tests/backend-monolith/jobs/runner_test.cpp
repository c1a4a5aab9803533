// The worker pool on a real database file: claim order, one run per job under many
// workers, outcomes and their events, retries with back-off, cancellation while running,
// the stale reclaim, the start-up reset, the settings, the event channel and the
// scrubbing of stored error texts.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "lumeth/backend/jobs/runner.h"
#include "job_test_db.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"
#include "support/sql_rows.h"

namespace lumeth::jobs {
namespace {

using namespace std::chrono_literals;
using testing::JobTestDb;

RunnerOptions options_with(Dispatcher dispatch) {
    RunnerOptions options;
    options.dispatch = std::move(dispatch);
    return options;
}

// Every event the receiver holds now.
std::vector<JobEvent> drain(JobEventChannel::Receiver& rx) {
    std::vector<JobEvent> out;
    while (true) {
        auto item = rx.recv({}, std::chrono::steady_clock::now());
        if (item.kind != JobEventChannel::Receiver::Item::Kind::Event) return out;
        out.push_back(*item.event);
    }
}

// Polls until `done` holds or a generous deadline passes.
template <typename Fn>
bool eventually(Fn done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

JobResult succeed(const WorkerContext&, const JobRecord&) { return {}; }

// ---------------------------------------------------------------------------------------
// Claim order.

TEST(JobClaim, ClassThenSortKeyThenCreatedAtThenRowid) {
    JobTestDb db;
    const auto a = db.add_account();
    const std::string index_note = db.enqueue(IndexNote{"n"}, a.vault_id);
    const std::string memory = db.enqueue(GenerateMemorySuggestions{"s", a.vault_id}, a.vault_id);
    const std::string verify = db.enqueue(VerifyRelations{"d"}, a.vault_id);
    const std::string delete_doc = db.enqueue(DeleteDocument{"d", a.vault_id}, a.vault_id);
    const std::string pdf = db.enqueue(ParsePdf{"f", "d"}, a.vault_id);
    const std::string extract = db.enqueue(ExtractEntities{"d"}, a.vault_id);
    // A job type this program does not know falls into class 5 (its claim then fails to decode).
    db.exec("INSERT INTO job (job_id, job_type, payload, created_at) VALUES ('odd', 'Unknown', '{}', '2000-01-01 00:00:00')");
    // Same class: a migration's negative sort key first, a migration's text sort key last,
    // then created_at, then rowid.
    db.exec("INSERT INTO job (job_id, job_type, payload, sort_key, created_at) VALUES "
            "('r-text', 'ReindexVault', '{\"type\":\"ReindexVault\",\"data\":{\"vault_id\":\"v\"}}', "
            "'2025-01-01T00:00:00.000Z:reindex-vault:v', '2000-01-01 00:00:00'),"
            "('r-neg', 'ReindexVault', '{\"type\":\"ReindexVault\",\"data\":{\"vault_id\":\"v\"}}', -50, "
            "'2100-01-01 00:00:00'),"
            "('r-late', 'ReindexVault', '{\"type\":\"ReindexVault\",\"data\":{\"vault_id\":\"v\"}}', 0, "
            "'2000-01-02 00:00:00'),"
            "('r-row1', 'ReindexVault', '{\"type\":\"ReindexVault\",\"data\":{\"vault_id\":\"v\"}}', 0, "
            "'2000-01-01 00:00:00'),"
            "('r-row2', 'ReindexVault', '{\"type\":\"ReindexVault\",\"data\":{\"vault_id\":\"v\"}}', 0, "
            "'2000-01-01 00:00:00')");
    const std::vector<std::string> expected = {"r-neg", "r-row1", "r-row2", "r-late", extract, "r-text", index_note, pdf};
    for (const auto& id : expected) {
        auto claimed = claim_next_job(db.pool());
        ASSERT_TRUE(claimed) << claimed.error().message();
        ASSERT_TRUE(*claimed);
        EXPECT_EQ((*claimed)->job_id, id);
        EXPECT_EQ((*claimed)->status, JobStatus::Running);
        EXPECT_TRUE((*claimed)->started_at);
    }
    // The unknown type comes next (class 5, the oldest there) and fails to decode; it stays running.
    auto odd = claim_next_job(db.pool());
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message().rfind("Failed to parse job payload: ", 0), 0u);
    EXPECT_EQ(db.row("odd").status, "running");
    for (const auto& id : {delete_doc, verify, memory}) {
        auto claimed = claim_next_job(db.pool());
        ASSERT_TRUE(claimed && *claimed);
        EXPECT_EQ((*claimed)->job_id, id);
    }
    auto none = claim_next_job(db.pool());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// The indexing-first claim takes indexing and embedding jobs before everything else, in the
// claim order among themselves; without any due, it claims as every worker does.
TEST(JobClaim, IndexingFirstTakesIndexingJobsInTheirOwnOrder) {
    JobTestDb db;
    const auto a = db.add_account();
    const std::string extract = db.enqueue(ExtractEntities{"d"}, a.vault_id);
    const std::string reindex = db.enqueue(ReindexVault{a.vault_id}, a.vault_id);
    const std::string embed = db.enqueue(EmbedChunks{"v"}, a.vault_id);
    const std::string index_doc = db.enqueue(IndexDocument{"d2"}, a.vault_id);
    const std::string index_note = db.enqueue(IndexNote{"n"}, a.vault_id);
    const std::string later = db.enqueue(IndexNote{"later"}, a.vault_id);
    db.exec("UPDATE job SET not_before_ts = " + std::to_string(now_epoch_millis() + 3'600'000) + " WHERE job_id = '" +
            later + "'");
    struct Case {
        ClaimOrder order;
        std::string expected;
    };
    const Case cases[] = {
        {ClaimOrder::IndexingFirst, index_doc},  // class 1 before class 2, then sort key and age
        {ClaimOrder::Standard, extract},         // the others still claim class 0 first
        {ClaimOrder::IndexingFirst, index_note},
        {ClaimOrder::IndexingFirst, embed},
        {ClaimOrder::IndexingFirst, reindex},  // no indexing job due: the standard order
    };
    for (const auto& c : cases) {
        auto claimed = claim_next_job(db.pool(), c.order);
        ASSERT_TRUE(claimed) << claimed.error().message();
        ASSERT_TRUE(*claimed);
        EXPECT_EQ((*claimed)->job_id, c.expected);
    }
    auto none = claim_next_job(db.pool(), ClaimOrder::IndexingFirst);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(JobClaim, NotBeforeIsComparedWithTheDatabaseClock) {
    JobTestDb db;
    const std::string later = db.enqueue(IndexNote{"later"}, std::nullopt);
    const std::string due = db.enqueue(IndexNote{"due"}, std::nullopt);
    db.exec("UPDATE job SET not_before_ts = " + std::to_string(now_epoch_millis() + 3'600'000) + " WHERE job_id = '" +
            later + "'");
    db.exec("UPDATE job SET not_before_ts = " + std::to_string(now_epoch_millis() - 5'000) + " WHERE job_id = '" + due +
            "'");
    auto first = claim_next_job(db.pool());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->job_id, due);
    auto second = claim_next_job(db.pool());
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(db.row(later).status, "pending");
}

TEST(JobClaim, TheSqlClassAgreesWithThePolicyOfEveryVariant) {
    JobTestDb db;
    auto conn = db.pool().acquire();
    ASSERT_TRUE(conn);
    auto class_of = [&](const std::string& name) {
        auto v = (*conn)->query_int("SELECT " + std::string(claim_class_sql()) + " FROM (SELECT ? AS job_type)", name);
        return v && *v ? **v : -1;
    };
    int non_default = 0;
    for (std::size_t i = 0; i < kJobTypeCount; ++i) {
        const JobType sample = [&]<std::size_t... I>(std::index_sequence<I...>) {
            JobType out;
            ((i == I ? (out = JobType(std::in_place_index<I>), 0) : 0), ...);
            return out;
        }(std::make_index_sequence<kJobTypeCount>{});
        const auto policy = claim_policy(sample);
        EXPECT_EQ(class_of(std::string(type_name(sample))), policy.claim_class) << type_name(sample);
        if (policy.claim_class != 5) ++non_default;
    }
    EXPECT_EQ(non_default, 15);
    EXPECT_EQ(class_of("SomethingElse"), 5);
    EXPECT_EQ(class_of("indexnote"), 5);
}

TEST(JobClaim, ClaimAndListWalkTheirIndexes) {
    JobTestDb db;
    const auto plan = [rows = testing::SqlRows(db.handle())](const std::string& sql) { return rows.plan(sql); };
    const std::string claim = plan("SELECT job_id FROM job WHERE status = 'pending' AND COALESCE(not_before_ts, 0) <= 0 "
                                   "ORDER BY " + std::string(claim_class_sql()) +
                                   " ASC, sort_key ASC, created_at ASC, rowid ASC LIMIT 1");
    EXPECT_NE(claim.find("idx_job_claim"), std::string::npos) << claim;
    EXPECT_EQ(claim.find("TEMP B-TREE"), std::string::npos) << claim;
    const std::string list = plan("SELECT job_id FROM job WHERE 1=1 AND vault_id = ?1 ORDER BY created_at DESC LIMIT ?2");
    EXPECT_EQ(list.find("TEMP B-TREE"), std::string::npos) << list;
    const std::string filtered =
        plan("SELECT job_id FROM job WHERE 1=1 AND status = ?1 AND vault_id = ?2 ORDER BY created_at DESC LIMIT ?3");
    EXPECT_NE(filtered.find("idx_job_vault_status_created"), std::string::npos) << filtered;
}

// ---------------------------------------------------------------------------------------
// The real pool.

TEST(JobRunner, ManyWorkersRunEveryJobExactlyOnce) {
    JobTestDb db;
    const auto a = db.add_account();
    constexpr int kJobs = 400;
    std::vector<std::string> ids;
    for (int i = 0; i < kJobs; ++i)
        ids.push_back(db.enqueue(i % 2 ? JobType(IndexNote{std::to_string(i)}) : JobType(DeleteDocument{"d", a.vault_id}),
                                 a.vault_id));

    std::mutex mutex;
    std::map<std::string, int> runs;
    std::atomic<int> max_permits{0};
    auto events = std::make_shared<JobEventChannel>(4096);
    auto rx = events->subscribe();
    RunnerOptions options = options_with([&](const WorkerContext& ctx, const JobRecord& job) -> JobResult {
        {
            std::lock_guard lock(mutex);
            ++runs[job.job_id];
        }
        const int in_use = static_cast<int>(8 - ctx.indexing_semaphore->available());
        int seen = max_permits.load();
        while (in_use > seen && !max_permits.compare_exchange_weak(seen, in_use)) {
        }
        return {};
    });
    options.workers = 8;
    options.idle_step = 10ms;
    options.idle_jitter = 5ms;
    {
        JobRunner runner(RunnerDeps{"s", "f", db.handle(), nullptr, nullptr, events}, options);
        ASSERT_TRUE(eventually([&] { return db.count("SELECT COUNT(*) FROM job WHERE status = 'completed'") == kJobs; }));
        runner.stop();
    }
    EXPECT_EQ(runs.size(), static_cast<std::size_t>(kJobs));
    for (const auto& [id, n] : runs) EXPECT_EQ(n, 1) << id;
    EXPECT_LE(max_permits.load(), 8);
    const auto seen = drain(rx);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(2 * kJobs));
}

TEST(JobRunner, StopsWhileIdleWithFullLengthSleeps) {
    JobTestDb db;
    auto events = std::make_shared<JobEventChannel>();
    RunnerOptions options = options_with(succeed);
    options.workers = 3;  // idle sleeps, reclaim tick and error pause keep their full lengths
    auto runner = std::make_unique<JobRunner>(RunnerDeps{"s", "f", db.handle(), nullptr, nullptr, events}, options);
    db.enqueue(IndexNote{"x"}, std::nullopt);
    ASSERT_TRUE(eventually([&] { return db.count("SELECT COUNT(*) FROM job WHERE status = 'completed'") == 1; }));
    runner->stop();  // returns once every thread has ended
    runner.reset();
}

// A job queued while the workers pause (far longer than the test waits) is run at once:
// the commit that queued it ends their pause.
TEST(JobRunner, AJobQueuedWhileTheWorkersPauseRunsAtOnce) {
    JobTestDb db;
    auto events = std::make_shared<JobEventChannel>();
    RunnerOptions options = options_with(succeed);
    options.idle_step = 120s;
    db.enqueue(IndexNote{"first"}, std::nullopt);
    JobRunner runner(RunnerDeps{"s", "f", db.handle(), nullptr, nullptr, events}, options);
    ASSERT_TRUE(eventually([&] { return db.count("SELECT COUNT(*) FROM job WHERE status = 'completed'") == 1; }));
    std::this_thread::sleep_for(100ms);  // both workers found nothing more and pause
    db.enqueue(IndexNote{"second"}, std::nullopt);
    EXPECT_TRUE(eventually([&] { return db.count("SELECT COUNT(*) FROM job WHERE status = 'completed'") == 2; }, 10s));
    runner.stop();
}

// ---------------------------------------------------------------------------------------
// One cycle and its outcome.

TEST(JobCycle, SuccessGivesTwoNoticesAndLeavesResultEmpty) {
    JobTestDb db;
    const auto a = db.add_account();
    auto events = std::make_shared<JobEventChannel>();
    auto rx = events->subscribe();
    const std::string id = db.enqueue(GenerateMemorySuggestions{"s", a.vault_id}, a.vault_id);
    auto ctx = db.worker_context(events);
    auto cycle = process_next_job(ctx, RunnerOptions{});  // the real dispatcher
    ASSERT_TRUE(cycle);
    EXPECT_TRUE(*cycle);
    const auto row = db.row(id);
    EXPECT_EQ(row.status, "completed");
    EXPECT_FALSE(row.result);
    EXPECT_FALSE(row.error_message);
    EXPECT_TRUE(row.completed_at);
    const auto seen = drain(rx);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(dump_json(job_event_json(seen[0])), R"({"job_id":")" + id + R"(","vault_id":")" + a.vault_id +
                                                      R"(","status":"running","progress":null,"message":"Job started"})");
    EXPECT_EQ(dump_json(job_event_json(seen[1])), R"({"job_id":")" + id + R"(","vault_id":")" + a.vault_id +
                                                      R"(","status":"completed","progress":1.0,"message":"Job completed"})");
    EXPECT_EQ(ctx.indexing_semaphore->available(), 2u);

    auto idle = process_next_job(ctx, RunnerOptions{});
    ASSERT_TRUE(idle);
    EXPECT_FALSE(*idle);
}

TEST(JobCycle, RetryDecisionByErrorKind) {
    struct Case {
        std::string name;
        JobError error;
        std::optional<std::int64_t> delay_ms;  // none: failed at once
    };
    const Case cases[] = {
        {"timeout", llm::LlmError::timeout(30'000), 1000},
        {"rate limited 100ms", llm::LlmError::rate_limited(100), 500},
        {"rate limited 400s", llm::LlmError::rate_limited(400'000), 300'000},
        {"network", llm::LlmError::network("refused"), 500},
        {"overloaded", llm::LlmError::overloaded("busy"), 5000},
        {"auth", llm::LlmError::auth("bad key"), std::nullopt},
        {"parse", llm::LlmError::parse("garbage"), std::nullopt},
        {"refused", AppError::forbidden("User u is not a member of vault v"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobTestDb db;
        const auto a = db.add_account();
        auto events = std::make_shared<JobEventChannel>();
        auto rx = events->subscribe();
        const std::string id = db.enqueue(IndexNote{"d"}, a.vault_id);
        const JobError error = c.error;
        auto options = options_with([&](const WorkerContext&, const JobRecord&) -> JobResult {
            return std::unexpected(error);
        });
        const auto before = now_epoch_millis();
        ASSERT_TRUE(process_next_job(db.worker_context(events), options));
        const auto after = now_epoch_millis();
        const auto row = db.row(id);
        const auto seen = drain(rx);
        ASSERT_EQ(seen.size(), 2u);
        if (!c.delay_ms) {
            EXPECT_EQ(row.status, "failed");
            EXPECT_EQ(row.retry_count, 0);
            EXPECT_EQ(row.error_message, error.display());
            EXPECT_EQ(seen[1].status, JobStatus::Failed);
            EXPECT_EQ(seen[1].message, error.display());
            continue;
        }
        EXPECT_EQ(row.status, "pending");
        EXPECT_EQ(row.retry_count, 1);
        EXPECT_FALSE(row.started_at || row.completed_at || row.error_message);
        ASSERT_TRUE(row.not_before_ts);
        EXPECT_GE(*row.not_before_ts, before + *c.delay_ms);
        EXPECT_LE(*row.not_before_ts, after + *c.delay_ms);
        EXPECT_EQ(seen[1].status, JobStatus::Pending);
        EXPECT_FALSE(seen[1].progress);
        const std::string expected = "Retry 1/3 (backoff " + std::to_string(std::max<std::int64_t>(*c.delay_ms / 1000, 1)) +
                                     "s) until " + format_rfc3339(from_epoch_millis(*row.not_before_ts));
        EXPECT_EQ(seen[1].message, expected);
    }
}

TEST(JobCycle, BackoffStaysWithinItsBounds) {
    struct Case {
        std::int32_t attempt;
        std::int64_t low;
        std::int64_t high;
    };
    const Case cases[] = {{0, 500, 1499},      {1, 500, 1499},      {2, 1000, 2999},    {3, 2000, 5999},
                          {6, 16000, 47999},   {7, 30000, 89999},   {50, 30000, 89999}, {std::numeric_limits<std::int32_t>::max(), 30000, 89999}};
    const JobError plain("disk full");
    for (const auto& c : cases) {
        for (int draw = 0; draw < 500; ++draw) {
            auto d = retry_delay_for(plain, c.attempt);
            ASSERT_TRUE(d);
            EXPECT_GE(d->count(), c.low) << c.attempt;
            EXPECT_LE(d->count(), c.high) << c.attempt;
        }
    }
    // The factor's ends.
    EXPECT_EQ(backoff_delay(1, 0.5).count(), 500);
    EXPECT_EQ(backoff_delay(2, 1.4999).count(), 2999);
    EXPECT_EQ(backoff_delay(7, 0.5).count(), 30000);
    // Rate limited without a retry-after uses the same back-off.
    auto rl = retry_delay_for(llm::LlmError::rate_limited(), 2);
    ASSERT_TRUE(rl);
    EXPECT_GE(rl->count(), 1000);
    EXPECT_LE(rl->count(), 2999);
}

TEST(JobCycle, NoProviderTextsFailAtOnce) {
    for (const char* text : {"No default provider configured", "NO PROVIDERS AVAILABLE for task",
                             "Bad request: this feature requires a configured LLM provider",
                             "no real llm provider", "x requires a real LLM provider"}) {
        EXPECT_FALSE(retry_delay_for(JobError(std::string(text)), 1)) << text;
    }
    EXPECT_FALSE(retry_delay_for(JobError(AppError::service_unavailable("No default provider")), 1));
    EXPECT_TRUE(retry_delay_for(JobError(std::string("provider exploded")), 1));
}

TEST(JobRunner, APersistentFailureRunsFourTimesThenFails) {
    JobTestDb db;
    const auto a = db.add_account();
    auto events = std::make_shared<JobEventChannel>();
    auto rx = events->subscribe();
    std::atomic<int> runs{0};
    RunnerOptions options = options_with([&](const WorkerContext&, const JobRecord&) -> JobResult {
        ++runs;
        return std::unexpected(JobError(std::string("disk full")));
    });
    options.workers = 1;
    options.idle_step = 20ms;
    options.idle_jitter = 5ms;
    options.retry.backoff_base = 10ms;
    options.retry.backoff_min = 5ms;
    options.retry.backoff_max = 100ms;
    const std::string id = db.enqueue(IndexNote{"d"}, a.vault_id);
    {
        JobRunner runner(RunnerDeps{"s", "f", db.handle(), nullptr, nullptr, events}, options);
        ASSERT_TRUE(eventually([&] { return db.row(id).status == "failed"; }));
    }
    EXPECT_EQ(runs.load(), 4);
    const auto row = db.row(id);
    EXPECT_EQ(row.retry_count, 4);
    EXPECT_FALSE(row.started_at);
    EXPECT_TRUE(row.completed_at);
    EXPECT_EQ(row.error_message, "disk full");
    std::vector<std::string> trail;
    for (const auto& e : drain(rx)) trail.push_back(std::string(status_name(e.status)) + ":" + e.message->substr(0, 9));
    const std::vector<std::string> expected = {"running:Job start", "pending:Retry 1/3", "running:Job start",
                                               "pending:Retry 2/3", "running:Job start", "pending:Retry 3/3",
                                               "running:Job start", "failed:disk full"};
    EXPECT_EQ(trail, expected);
}

TEST(JobCycle, AnExceptionIsAnOrdinaryFailure) {
    JobTestDb db;
    const std::string id = db.enqueue(IndexNote{"d"}, std::nullopt);
    db.exec("UPDATE job SET max_retries = 0");
    auto options = options_with([](const WorkerContext&, const JobRecord&) -> JobResult {
        throw std::runtime_error("boom");
    });
    auto cycle = process_next_job(db.worker_context(), options);
    ASSERT_TRUE(cycle);
    const auto row = db.row(id);
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error_message, "Job handler failed: boom");
}

TEST(JobCycle, StoredAndSentErrorTextsAreScrubbedAndCut) {
    JobTestDb db;
    const auto a = db.add_account();
    auto events = std::make_shared<JobEventChannel>();
    auto rx = events->subscribe();
    const std::string id = db.enqueue(IndexNote{"d"}, a.vault_id);
    const std::string secret_text = "call failed: Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.abc.def with key "
                                    "sk-proj-ABCDEF1234567890 at https://x.test/v1?api_key=s3cr3t&model=m " +
                                    std::string(5000, 'x');
    auto options = options_with([&](const WorkerContext&, const JobRecord&) -> JobResult {
        return std::unexpected(JobError(llm::LlmError::auth(secret_text)));
    });
    ASSERT_TRUE(process_next_job(db.worker_context(events), options));
    const auto row = db.row(id);
    ASSERT_TRUE(row.error_message);
    EXPECT_EQ(row.error_message->size(), 2000u);
    for (const char* leaked : {"eyJhbGci", "sk-proj", "s3cr3t"})
        EXPECT_EQ(row.error_message->find(leaked), std::string::npos) << leaked;
    EXPECT_NE(row.error_message->find("Bearer [redacted]"), std::string::npos);
    EXPECT_NE(row.error_message->find("api_key=[redacted]&model=m"), std::string::npos);
    const auto seen = drain(rx);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].message, row.error_message);
}

TEST(JobCycle, ScrubbingLeavesOrdinaryTextAlone) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Internal server error: no such table: chunk", "Internal server error: no such table: chunk"},
        {"task=extract&token=abc123", "task=extract&token=[redacted]"},
        {"Bearer x", "Bearer x"},  // too short to be a token
        {"bearer   abcdefghijkl rest", "bearer   [redacted] rest"},
        {"desk-ABCDEFGHIJKLMN stays", "desk-ABCDEFGHIJKLMN stays"},
        {"key: sk-ant-api03-abcdefgh", "key: [redacted]"},
        {"Handler not yet available: IndexNote", "Handler not yet available: IndexNote"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_error_text(c.in), c.out) << c.in;
    EXPECT_EQ(char_count(sanitize_error_text(std::string(3000, 'a') + "é")), 2000u);
    EXPECT_EQ(sanitize_error_text(std::string(1999, 'a') + "éé"), std::string(1999, 'a') + "é");
}

TEST(JobCycle, CancelledWhileRunningStaysCancelled) {
    struct Case {
        std::string name;
        bool succeed;
    };
    for (const auto& c : {Case{"success", true}, Case{"retryable failure", false}}) {
        SCOPED_TRACE(c.name);
        JobTestDb db;
        const auto a = db.add_account();
        auto events = std::make_shared<JobEventChannel>();
        auto rx = events->subscribe();
        const std::string id = db.enqueue(IndexNote{"d"}, a.vault_id);
        auto options = options_with([&](const WorkerContext&, const JobRecord& job) -> JobResult {
            db.exec("UPDATE job SET status = 'cancelled', completed_at = datetime('now') WHERE job_id = '" + job.job_id +
                    "' AND status IN ('pending', 'running')");
            if (c.succeed) return {};
            return std::unexpected(JobError(std::string("transient")));
        });
        ASSERT_TRUE(process_next_job(db.worker_context(events), options));
        EXPECT_EQ(db.row(id).status, "cancelled");
        EXPECT_EQ(db.row(id).retry_count, 0);
        const auto seen = drain(rx);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].status, JobStatus::Running);
    }
}

TEST(JobCycle, AFailedSummaryJobMarksItsSession) {
    JobTestDb db;
    db.add_fixture_tables();
    const auto a = db.add_account();
    db.exec("INSERT INTO think_session (doc_id, status, summary_status, insight_status) VALUES "
            "('s1', 'ended', 'pending', 'pending'), ('s2', 'ended', 'pending', 'pending')");
    db.enqueue(GenerateSessionSummary{"s1"}, a.vault_id);
    auto options = options_with([](const WorkerContext&, const JobRecord&) -> JobResult {
        return std::unexpected(JobError(llm::LlmError::auth("no key")));
    });
    ASSERT_TRUE(process_next_job(db.worker_context(), options));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM think_session WHERE doc_id = 's1' AND summary_status = 'failed' AND "
                       "insight_status IS NULL"),
              1);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM think_session WHERE doc_id = 's2' AND summary_status = 'pending'"), 1);
}

TEST(JobCycle, StatusUpdateGuards) {
    JobTestDb db;
    const std::string id = db.enqueue(IndexNote{"d"}, std::nullopt);
    db.exec("UPDATE job SET status = 'cancelled', error_message = 'kept' WHERE job_id = '" + id + "'");
    EXPECT_FALSE(*update_job_status(db.pool(), id, JobStatus::Completed, std::nullopt, std::nullopt));
    EXPECT_FALSE(*update_job_status(db.pool(), id, JobStatus::Failed, std::nullopt, "x"));
    EXPECT_EQ(db.row(id).status, "cancelled");
    EXPECT_EQ(db.row(id).error_message, "kept");
    EXPECT_FALSE(*update_job_status(db.pool(), "missing", JobStatus::Completed, std::nullopt, std::nullopt));
    EXPECT_TRUE(*update_job_status(db.pool(), "missing", JobStatus::Running, std::nullopt, std::nullopt));
    auto retry = increment_retry(db.pool(), id, 5);
    ASSERT_TRUE(retry);
    EXPECT_FALSE(retry->changed);
    EXPECT_FALSE(increment_retry(db.pool(), "missing", 5));
}

// ---------------------------------------------------------------------------------------
// Stale reclaim and the start-up reset.

TEST(JobReclaim, OnlyOldRunningRowsWithRetriesLeftOfReclaimableTypes) {
    JobTestDb db;
    struct Case {
        std::string id;
        std::string job_type;
        std::string started_at;
        int retry_count;
        bool reclaimed;
    };
    const std::string old = format_sqlite_datetime(from_epoch_millis(now_epoch_millis() - 7'200'000));
    const std::string recent = now_sqlite_datetime();
    const Case cases[] = {
        {"old-index", "IndexNote", old, 0, true},
        {"old-at-limit", "IndexNote", old, 3, false},
        {"old-extract", "ExtractEntities", old, 0, false},
        {"old-reindex", "ReindexVault", old, 0, false},
        {"recent", "IndexNote", recent, 0, false},
    };
    for (const auto& c : cases)
        db.exec("INSERT INTO job (job_id, job_type, status, payload, started_at, retry_count) VALUES ('" + c.id +
                "', '" + c.job_type + "', 'running', '{}', '" + c.started_at + "', " + std::to_string(c.retry_count) +
                ")");
    db.exec("INSERT INTO job (job_id, job_type, status, payload) VALUES ('no-start', 'IndexNote', 'running', '{}')");
    auto changed = reclaim_stale_jobs(db.pool(), 3'600'000ms);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 1);
    for (const auto& c : cases) {
        const auto row = db.row(c.id);
        EXPECT_EQ(row.status, c.reclaimed ? "pending" : "running") << c.id;
        if (c.reclaimed) {
            EXPECT_EQ(row.retry_count, c.retry_count + 1);
            EXPECT_FALSE(row.started_at);
            EXPECT_EQ(row.error_message, "Reclaimed: worker presumed dead");
        }
    }
    EXPECT_EQ(db.row("no-start").status, "running");
}

TEST(JobReclaim, TheLoopReturnsAStaleJobToTheWorkers) {
    JobTestDb db;
    const std::string id = db.enqueue(IndexNote{"d"}, std::nullopt);
    db.exec("UPDATE job SET status = 'running', started_at = '2000-01-01 00:00:00' WHERE job_id = '" + id + "'");
    RunnerOptions options = options_with(succeed);
    options.workers = 1;
    options.reclaim_interval = 50ms;
    options.stale_ttl = 60'000ms;
    options.idle_step = 20ms;
    options.idle_jitter = 5ms;
    JobRunner runner(RunnerDeps{"s", "f", db.handle(), nullptr, nullptr, std::make_shared<JobEventChannel>()}, options);
    ASSERT_TRUE(eventually([&] { return db.row(id).status == "completed"; }));
    runner.stop();
    EXPECT_EQ(db.row(id).retry_count, 1);
    EXPECT_EQ(db.row(id).error_message, "Reclaimed: worker presumed dead");  // a completion keeps it
}

TEST(JobStartup, RunningRowsAreRequeuedOrFailed) {
    JobTestDb db;
    db.add_fixture_tables();
    db.exec("INSERT INTO think_session (doc_id, status, summary_status, insight_status) VALUES "
            "('s1', 'ended', 'pending', 'pending'), ('s2', 'ended', 'pending', 'pending')");
    db.exec("INSERT INTO job (job_id, job_type, status, payload, started_at, retry_count) VALUES "
            "('summary-spent', 'GenerateSessionSummary', 'running', "
            "'{\"type\":\"GenerateSessionSummary\",\"data\":{\"session_id\":\"s1\"}}', '2020-01-01 00:00:00', 3),"
            "('summary-again', 'GenerateSessionSummary', 'running', "
            "'{\"type\":\"GenerateSessionSummary\",\"data\":{\"session_id\":\"s2\"}}', '2020-01-01 00:00:00', 0),"
            "('fresh', 'ExtractEntities', 'running', '{}', '2020-01-01 00:00:00', 0),"
            "('last-try', 'IndexNote', 'running', '{}', '2020-01-01 00:00:00', 2),"
            "('spent', 'IndexNote', 'running', '{}', '2020-01-01 00:00:00', 3),"
            "('waiting', 'IndexNote', 'pending', '{}', NULL, 1),"
            "('done', 'IndexNote', 'completed', '{}', '2020-01-01 00:00:00', 0)");
    auto counts = reset_interrupted_jobs(db.pool());
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->requeued, 3);
    EXPECT_EQ(counts->failed, 2);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM think_session WHERE doc_id = 's1' AND summary_status = 'failed' AND "
                       "insight_status IS NULL"),
              1);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM think_session WHERE doc_id = 's2' AND summary_status = 'pending'"), 1);
    EXPECT_EQ(db.row("fresh").status, "pending");
    EXPECT_EQ(db.row("fresh").retry_count, 1);
    EXPECT_FALSE(db.row("fresh").started_at);
    EXPECT_EQ(db.row("fresh").error_message, std::string(kRequeuedAtStartup));
    EXPECT_EQ(db.row("last-try").status, "pending");
    EXPECT_EQ(db.row("last-try").retry_count, 3);
    EXPECT_EQ(db.row("spent").status, "failed");
    EXPECT_EQ(db.row("spent").error_message, std::string(kFailedAtStartup));
    EXPECT_TRUE(db.row("spent").completed_at);
    EXPECT_EQ(db.row("waiting").retry_count, 1);
    EXPECT_EQ(db.row("done").status, "completed");
}

// ---------------------------------------------------------------------------------------
// Settings.

TEST(JobSettings, WorkerCount) {
    struct Case {
        std::optional<std::string> text;
        std::size_t workers;
    };
    const Case cases[] = {{std::nullopt, 2}, {"0", 2},  {"abc", 2}, {" 4", 2}, {"-1", 2}, {"+3", 3},
                          {"1", 1},          {"8", 8},  {"20", 8},  {"", 2},   {"99999999999999999999999", 2}};
    for (const auto& c : cases) EXPECT_EQ(worker_count_from(c.text), c.workers) << c.text.value_or("(unset)");
}

TEST(JobSettings, StaleAge) {
    struct Case {
        std::optional<std::string> text;
        std::int64_t ms;
    };
    const Case cases[] = {{std::nullopt, 1'800'000}, {"59999", 1'800'000}, {"-5", 1'800'000}, {"soon", 1'800'000},
                          {"60000", 60'000},         {"+120000", 120'000}, {"-60000", 1'800'000}};
    for (const auto& c : cases) EXPECT_EQ(stale_ttl_from(c.text).count(), c.ms) << c.text.value_or("(unset)");
}

// ---------------------------------------------------------------------------------------
// The event channel.

TEST(JobEvents, LossyBroadcast) {
    auto channel = std::make_shared<JobEventChannel>(128);
    channel->send(JobEvent{.job_id = "before"});  // nobody listens: lost
    auto first = channel->subscribe();
    auto second = channel->subscribe();
    for (int i = 0; i < 200; ++i) channel->send(JobEvent{.job_id = std::to_string(i)});  // never blocks
    // A fresh subscriber sees nothing of the past.
    auto late = channel->subscribe();
    EXPECT_EQ(late.recv({}, std::chrono::steady_clock::now()).kind, JobEventChannel::Receiver::Item::Kind::Timeout);
    // The slow ones learn they lagged, then read the newest 128 in order.
    for (auto* rx : {&first, &second}) {
        auto lag = rx->recv({}, std::chrono::steady_clock::now());
        ASSERT_EQ(lag.kind, JobEventChannel::Receiver::Item::Kind::Lagged);
        EXPECT_EQ(lag.skipped, 72u);
        const auto rest = drain(*rx);
        ASSERT_EQ(rest.size(), 128u);
        EXPECT_EQ(rest.front().job_id, "72");
        EXPECT_EQ(rest.back().job_id, "199");
    }
    channel->close();
    EXPECT_EQ(first.recv({}, std::chrono::steady_clock::now() + 1h).kind,
              JobEventChannel::Receiver::Item::Kind::Closed);
}

TEST(JobEvents, AWaitingReceiverWakesForAnEventOrAStop) {
    auto channel = std::make_shared<JobEventChannel>();
    auto rx = channel->subscribe();
    std::thread sender([&] {
        std::this_thread::sleep_for(20ms);
        channel->send(JobEvent{.job_id = "x", .status = JobStatus::Failed, .progress = std::nanf(""), .message = "m"});
    });
    auto item = rx.recv({}, std::chrono::steady_clock::now() + 1h);
    sender.join();
    ASSERT_EQ(item.kind, JobEventChannel::Receiver::Item::Kind::Event);
    EXPECT_EQ(dump_json(job_event_json(*item.event)),
              R"({"job_id":"x","vault_id":null,"status":"failed","progress":null,"message":"m"})");
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    EXPECT_EQ(rx.recv(stop.get_token(), std::chrono::steady_clock::now() + 1h).kind,
              JobEventChannel::Receiver::Item::Kind::Stopped);
    stopper.join();
}

}  // namespace
}  // namespace lumeth::jobs
