/*
 * Opens the SQLite pool at startup and makes it ready for use: each attempt registers the vector
 * extension, creates a pool, probes the extension on one connection and runs the migration phase.
 * An attempt that fails on a lock is repeated after a pause with a fresh pool, up to a fixed
 * number of tries; other failures are returned at once. The caller gets a pool only after its
 * migrations have succeeded.
 */
#include "lumeth/backend/db/database.h"

#include <cstdio>
#include <thread>

#include "lumeth/backend/db/vector_extension.h"
#include "lumeth/base/unicode.h"

namespace lumeth::db {
namespace {

// Steps the statement once and expects one row with a text column.
DbResult<void> expect_text_row(Connection& conn, std::string_view sql) {
    auto stmt = conn.prepare_uncached(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    (void)stmt->optional_text(0);  // the version texts are read and discarded
    return {};
}

// Selecting vec_version() fails when the extension is not loaded on this connection, and the small
// vec0 table shows that its virtual table module works too. The table lives in the temp schema, so
// the main database's own schema is not touched.
DbResult<void> probe_vector_extension(Connection& conn) {
    if (auto r = expect_text_row(conn, "SELECT sqlite_version()"); !r) return r;
    if (auto r = expect_text_row(conn, "SELECT vec_version()"); !r) return r;
    if (auto r = conn.exec("CREATE VIRTUAL TABLE temp.lumeth_vec_smoke USING vec0(embedding float[1])"); !r) return r;
    return conn.exec("DROP TABLE temp.lumeth_vec_smoke");
}

void write_stderr_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

// The inner scope hands the probe's connection back before the migration phase acquires its own.
MigrationResult init_database(Pool& pool) {
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(MigrationError::database(conn.error()));
        if (auto r = probe_vector_extension(**conn); !r) return std::unexpected(MigrationError::database(r.error()));
    }
    return run_migration_phase(pool, embedded_catalogue());
}

// The lock text can sit in a cause, below a message such as "Failed to run desktop SQLite
// migrations", so the whole chain is searched.
bool is_sqlite_lock_error(const Error& error) {
    for (const Error* e = &error; e; e = e->cause()) {
        const std::string text = ascii_lower(e->message());
        for (std::string_view phrase : {"database is locked", "database is busy", "sqlite error 5", "sqlite error 6"})
            if (text.find(phrase) != std::string::npos) return true;
    }
    return false;
}

Result<PoolHandle, Error> open_pool_with_retry(const std::string& path, const StartupOptions& options) {
    const auto& log = options.log ? options.log : write_stderr_line;
    for (int attempt = 1;; ++attempt) {
        register_vector_extension();
        Error failure;
        auto pool = Pool::create({.path = path, .busy_timeout = options.busy_timeout});
        if (!pool) {
            failure = Error("Failed to create desktop SQLite pool", database_error(pool.error()));
        } else {
            auto ready = init_database(**pool);
            if (ready) return std::move(*pool);
            failure = Error("Failed to run desktop SQLite migrations", ready.error().error());
            (*pool)->close();
        }
        // The attempt limit is tested before the pause, so the last failure is returned without
        // another log line or sleep.
        if (attempt >= kStartupAttempts || !is_sqlite_lock_error(failure)) return std::unexpected(std::move(failure));
        log("[desktop:startup] sqlite startup lock/busy on attempt " + std::to_string(attempt) + "/" +
            std::to_string(kStartupAttempts) + "; retrying in " + std::to_string(kStartupRetryPause.count()) +
            "ms: " + failure.chain());
        std::this_thread::sleep_for(kStartupRetryPause);
    }
}

}  // namespace lumeth::db
