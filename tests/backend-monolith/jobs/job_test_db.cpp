/*
 * Opens a pooled SQLite file in a temporary directory, creates the account tables there and
 * applies the job migrations, so the object is ready for use once its constructor returns. The
 * helpers borrow a connection from that one pool, as does the worker context built here, so rows a
 * handler writes can be counted by the test. Database failures are turned into std::runtime_error,
 * which ends the test at the helper that failed instead of at a later expectation.
 */
#include "job_test_db.h"

#include <stdexcept>

#include "lumeth/backend/db/migrate.h"
#include "lumeth/backend/jobs/queue.h"
#include "lumeth/base/ids.h"

namespace lumeth::testing {
namespace {

// The membership table references the other two, so a user and a vault have to be inserted before
// the row that joins them.
constexpr const char* kAccounts = R"SQL(
CREATE TABLE user (user_id TEXT PRIMARY KEY, email TEXT NOT NULL);
CREATE TABLE vault (vault_id TEXT PRIMARY KEY, name TEXT NOT NULL, deleted_at TEXT);
CREATE TABLE user_vault (
    user_id TEXT NOT NULL REFERENCES user(user_id),
    vault_id TEXT NOT NULL REFERENCES vault(vault_id),
    role TEXT NOT NULL DEFAULT 'owner',
    PRIMARY KEY (user_id, vault_id)
);
)SQL";

// Kept apart from the account tables so that a test can also run while the document table is
// absent. The CREATE statements have no IF NOT EXISTS, so a second run on the same database fails.
// The seeded flag row is enabled, with a rollout of 100 and empty lists of allowed users and
// vaults.
constexpr const char* kFixtures = R"SQL(
CREATE TABLE document (doc_id TEXT PRIMARY KEY, vault_id TEXT, doc_type TEXT NOT NULL DEFAULT 'note', deleted_at TEXT);
CREATE TABLE document_version (doc_version_id TEXT PRIMARY KEY, doc_id TEXT NOT NULL);
CREATE TABLE think_session (doc_id TEXT PRIMARY KEY, status TEXT NOT NULL, summary_status TEXT, insight_status TEXT);
CREATE TABLE think_session_message (message_id TEXT PRIMARY KEY, session_doc_id TEXT NOT NULL, role TEXT NOT NULL);
CREATE TABLE note (doc_id TEXT PRIMARY KEY, note_type TEXT NOT NULL);
CREATE TABLE insight (doc_id TEXT PRIMARY KEY, origin TEXT, status TEXT NOT NULL, source_session_ids_json TEXT);
CREATE TABLE chunk (chunk_id TEXT PRIMARY KEY, doc_version_id TEXT NOT NULL);
CREATE TABLE entity_mention (mention_id TEXT PRIMARY KEY, entity_id TEXT NOT NULL, doc_id TEXT NOT NULL);
CREATE TABLE feature_flag (
    flag_id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT, enabled INTEGER NOT NULL DEFAULT 0,
    rollout_percentage INTEGER NOT NULL DEFAULT 0, allowed_users TEXT, allowed_vaults TEXT,
    created_at TEXT NOT NULL, updated_at TEXT NOT NULL
);
INSERT INTO feature_flag VALUES ('session_compounding_enabled', 'Session Compounding', NULL, 1, 100, '[]', '[]',
                                 datetime('now'), datetime('now'));
)SQL";

// Finds an embedded migration by its exact file name and returns a copy of its text.
std::string migration_text(std::string_view name) {
    for (const auto& file : embedded::migrations())
        if (file.name == name) return std::string(file.data);
    // A renamed or removed migration stops the setup here, not later as a puzzling missing column.
    throw std::runtime_error("missing migration " + std::string(name));
}

}  // namespace

JobTestDb::JobTestDb() {
    db::PoolOptions options;
    // dir_ is declared before pool_, so the directory exists before this path is needed and
    // outlives this object's own pool handle.
    options.path = dir_.file("jobs.db");
    options.max_connections = 12;
    auto pool = db::Pool::create(options);
    if (!pool) throw std::runtime_error("pool: " + pool.error().message);
    pool_ = *pool;
    exec(kAccounts);
    // Applied in numeric order, because a later migration may alter what an earlier one created;
    // row() reads not_before_ts and sort_key, so the list has to reach that far.
    for (const char* name : {"003_jobs.sql", "031_job_not_before.sql", "034_job_sort_key.sql"}) exec(migration_text(name));
}

void JobTestDb::exec(const std::string& sql) const {
    auto conn = pool_->acquire();
    if (!conn) throw std::runtime_error("acquire: " + conn.error().message);
    // The failing SQL is part of the message, since many tests build their statements from
    // generated ids.
    if (auto r = (*conn)->exec(sql); !r) throw std::runtime_error("exec: " + r.error().message + " in " + sql);
}

std::int64_t JobTestDb::count(const std::string& sql) const {
    auto conn = pool_->acquire();
    if (!conn) throw std::runtime_error("acquire: " + conn.error().message);
    auto v = (*conn)->query_int(sql);
    if (!v) throw std::runtime_error("query: " + v.error().message);
    // A result without a value counts as 0.
    return v->value_or(0);
}

JobTestDb::Account JobTestDb::add_account() const {
    // Both ids are new for each account, and the email is built from the user id, so several
    // accounts can share one database.
    Account a{new_uuid_v4(), new_uuid_v4()};
    auto conn = pool_->acquire();
    if (!conn) throw std::runtime_error("acquire");
    // The chain stops at the first insert that fails, so last_error() below still describes that
    // insert.
    if (!(*conn)->execute("INSERT INTO user (user_id, email) VALUES (?, ?)", a.user_id, a.user_id + "@example.test") ||
        !(*conn)->execute("INSERT INTO vault (vault_id, name) VALUES (?, 'Personal')", a.vault_id) ||
        !(*conn)->execute("INSERT INTO user_vault (user_id, vault_id, role) VALUES (?, ?, 'owner')", a.user_id,
                          a.vault_id))
        throw std::runtime_error("account: " + (*conn)->last_error().message);
    return a;
}

void JobTestDb::add_fixture_tables() const { exec(kFixtures); }

std::string JobTestDb::enqueue(const jobs::JobType& job, const std::optional<std::string>& vault_id) const {
    auto id = jobs::enqueue_job(*pool_, job, vault_id);
    if (!id) throw std::runtime_error("enqueue: " + id.error().message());
    return *id;
}

jobs::WorkerContext JobTestDb::worker_context(std::shared_ptr<jobs::JobEventChannel> events) const {
    // Handlers and the queue share one pool here, so a follow-up job queued by a handler lands in
    // the same job table the test reads. Passing a channel lets the caller listen to the events.
    return jobs::WorkerContext{
        .jwt_secret = "secret",
        .files_dir = "files",
        .pool = pool_,
        .providers = nullptr,
        .embedding_store = nullptr,
        .queue_pool = pool_,
        .events = events ? std::move(events) : std::make_shared<jobs::JobEventChannel>(),
        .indexing_semaphore = std::make_shared<jobs::IndexingSemaphore>(2),
        .stop = {},
    };
}

JobRow JobTestDb::row(const std::string& job_id) const {
    auto conn = pool_->acquire();
    if (!conn) throw std::runtime_error("acquire");
    // The columns are read by position into JobRow, so this list, the reads below and the order of
    // the struct's fields must change together. Bound parameters count from 1, result columns from
    // 0.
    auto stmt = (*conn)->prepare(
        "SELECT job_type, status, payload, result, error_message, retry_count, max_retries, created_at, started_at, "
        "completed_at, vault_id, not_before_ts, CAST(sort_key AS TEXT) FROM job WHERE job_id = ?");
    if (!stmt) throw std::runtime_error("prepare: " + stmt.error().message);
    stmt->bind(1, job_id);
    auto has = stmt->step();
    // A failed step and an unknown job id both end here.
    if (!has || !*has) throw std::runtime_error("no job row " + job_id);
    return JobRow{stmt->text(0),          stmt->text(1),          stmt->text(2),          stmt->optional_text(3),
                  stmt->optional_text(4), stmt->int64(5),         stmt->int64(6),         stmt->text(7),
                  stmt->optional_text(8), stmt->optional_text(9), stmt->optional_text(10), stmt->optional_int64(11),
                  stmt->text(12)};
}

}  // namespace lumeth::testing
