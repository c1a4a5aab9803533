// Database start-up: the vector extension probe and the migration phase on the one pool
// (init_database), and the opening of that pool with its retries while another process
// holds the database locked (open_pool_with_retry). Both run once, on the start-up
// thread, before the backend serves; the pool they give back is shared by the whole
// program and safe to use from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "lumeth/backend/db/migrate.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"

namespace lumeth::db {

inline constexpr int kStartupAttempts = 4;
inline constexpr std::chrono::milliseconds kStartupRetryPause{2000};

// Proves on one pool connection that the vector extension answers and that its virtual
// table module works (in the connection's temporary schema), then brings the schema to
// the last catalogue version. Holds at most one connection or transaction at a time.
MigrationResult init_database(Pool& pool);

struct StartupOptions {
    // SQLite's wait for a lock on each connection.
    std::chrono::milliseconds busy_timeout{30'000};
    // Receives each retry line; by default it goes to standard error.
    std::function<void(const std::string&)> log;
};

// Registers the vector extension, opens the pool on `path` (a file path, or ":memory:")
// and runs init_database on it, up to 4 attempts 2000 ms apart while the failure is a
// locked or busy database. A pool from a failed attempt is closed completely before the
// pause. The error is the last attempt's: "Failed to create desktop SQLite pool" or
// "Failed to run desktop SQLite migrations" with its causes.
Result<PoolHandle, Error> open_pool_with_retry(const std::string& path, const StartupOptions& options = {});

// True when the error or any of its causes reports a locked or busy database (ASCII case
// ignored).
bool is_sqlite_lock_error(const Error& error);

}  // namespace lumeth::db
