// Database start-up against real files: the vector extension, the migration catalogue and
// its bookkeeping, the error kinds, the lock retries, and concurrent writers.
#include <gtest/gtest.h>

#include <csignal>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "lumeth/backend/db/database.h"
#include "lumeth/backend/db/vector_extension.h"
#include "support/temp_dir.h"

namespace lumeth::db {
namespace {

using testing::TempDir;

// These tests run database start-up on real files and check what it leaves behind, how it fails
// and how it waits for locks. Most go through open_pool_with_retry, which opens the pool, brings
// the schema up to date and tries again only on lock errors; start wraps it and gives null after
// recording a failure. Tests that need a single step call Pool::create and init_database
// themselves, once the vector extension is registered. That registration lasts for the whole
// process, so the test of its absence needs a process of its own. Lock tests fork a child that
// holds the file.
PoolHandle start(const std::string& path) {
    auto pool = open_pool_with_retry(path);
    EXPECT_TRUE(pool) << (pool ? "" : pool.error().chain());
    return pool ? *pool : nullptr;
}

// Everything a start could change: the schema, the bookkeeping rows and the seeded flag.
std::string snapshot(Pool& pool) {
    // Rows come out in a fixed order, so two snapshots can be compared as plain text. The install
    // and execution times are included, so a migration that ran again would show even if it left
    // the same schema.
    auto conn = pool.acquire();
    std::string out;
    // Indexes that SQLite creates by itself have no SQL text. Without IFNULL the NULL would turn
    // the whole joined line into NULL and hide the index name.
    for (const char* sql :
         {"SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master ORDER BY type, name",
          "SELECT version || ' ' || description || ' ' || installed_on || ' ' || success || ' ' || hex(checksum) || "
          "' ' || execution_time FROM _sqlx_migrations ORDER BY version",
          "SELECT flag_id || ' ' || enabled || ' ' || rollout_percentage || ' ' || updated_at FROM feature_flag"}) {
        auto stmt = (*conn)->prepare(sql);
        EXPECT_TRUE(stmt);
        while (*stmt->step()) out += stmt->text(0) + "\n";
    }
    return out;
}

TEST(DatabaseStartup, FirstStartBuildsTheWholeCatalogue) {
    TempDir dir;
    auto pool = start(dir.file("lumeth.db"));
    ASSERT_TRUE(pool);
    auto conn = pool->acquire();
    // The first star opens the result of acquire, the second the connection handle inside it.
    auto& c = **conn;

    const Catalogue catalogue = embedded_catalogue();
    ASSERT_EQ(catalogue.size(), 89u);
    auto stmt = c.prepare(
        "SELECT version, description, success, length(checksum), execution_time FROM _sqlx_migrations ORDER BY version");
    // Versions have to run from 1 without a gap; version 1 is compared with catalogue entry 0.
    // After 89 rows the counter stands at 90, which also proves that no row is missing at the end.
    std::int64_t expected = 1;
    while (*stmt->step()) {
        EXPECT_EQ(stmt->int64(0), expected);
        EXPECT_EQ(stmt->text(1), catalogue[static_cast<std::size_t>(expected - 1)].description);
        EXPECT_EQ(stmt->int64(2), 1);
        EXPECT_EQ(stmt->int64(3), 48);
        EXPECT_GE(stmt->int64(4), 0);
        ++expected;
    }
    EXPECT_EQ(expected, 90);
    EXPECT_EQ(*c.query_text("SELECT description FROM _sqlx_migrations WHERE version = 19"), "spec alignment");

    EXPECT_EQ(*c.query_text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(*c.query_int("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*c.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%lumeth_vec_smoke%'"), 0);
    // Temporary objects are not listed in sqlite_master, so a leftover smoke table has to be
    // looked for in both places.
    EXPECT_EQ(*c.query_int("SELECT COUNT(*) FROM sqlite_temp_master WHERE name LIKE '%lumeth_vec_smoke%'"), 0);
    // Has to be checked while the pool is open, because SQLite normally removes the WAL file when
    // the last connection closes.
    EXPECT_TRUE(std::filesystem::exists(dir.file("lumeth.db-wal")));

    // Every connection has the vector extension.
    ASSERT_TRUE(c.exec("CREATE VIRTUAL TABLE temp.v USING vec0(embedding float[2])"));
    ASSERT_TRUE(c.exec("INSERT INTO temp.v(rowid, embedding) VALUES (1, '[0.5, 1.0]')"));
    // A nearest-neighbour query with k = 1 returns the one stored row, so the extension is shown
    // to index and search, not just to load.
    EXPECT_EQ(*c.query_int("SELECT rowid FROM temp.v WHERE embedding MATCH '[0.5, 1.0]' AND k = 1"), 1);
    ASSERT_TRUE(c.exec("DROP TABLE temp.v"));
}

TEST(DatabaseStartup, SecondStartChangesNothing) {
    TempDir dir;
    auto first = start(dir.file("lumeth.db"));
    ASSERT_TRUE(first);
    const std::string before = snapshot(*first);
    // Closes the first pool, so the second start opens the file anew, as after a restart.
    first->close();

    auto second = start(dir.file("lumeth.db"));
    ASSERT_TRUE(second);
    EXPECT_EQ(snapshot(*second), before);
    // A start on a current file is also a no-op for init_database itself.
    ASSERT_TRUE(init_database(*second));
    EXPECT_EQ(snapshot(*second), before);
}

TEST(DatabaseStartup, AccountTablesKeepTheirConstraints) {
    TempDir dir;
    auto pool = start(dir.file("lumeth.db"));
    ASSERT_TRUE(pool);
    auto conn = pool->acquire();
    auto& c = **conn;
    ASSERT_TRUE(c.execute("INSERT INTO user (user_id, email, password_hash) VALUES ('u1', 'a@b', 'h')"));
    ASSERT_TRUE(c.execute("INSERT INTO vault (vault_id, name) VALUES ('v1', 'Personal')"));
    struct Case {
        const char* sql;
        bool accepted;
    };
    // The cases run in order on the same tables. The rejected 'admin' row leaves the pair u1 and
    // v1 free, so the next insert can succeed. The last one is refused because no such user
    // exists, which depends on foreign keys being switched on.
    const Case cases[] = {
        {"INSERT INTO user (user_id, email, password_hash) VALUES ('u2', 'a@b', 'h')", false},  // same e-mail
        {"INSERT INTO user (user_id, email, password_hash) VALUES ('u3', 'A@b', 'h')", true},   // bytes differ
        {"INSERT INTO user_vault (user_id, vault_id, role) VALUES ('u1', 'v1', 'admin')", false},
        {"INSERT INTO user_vault (user_id, vault_id) VALUES ('u1', 'v1')", true},
        {"INSERT INTO user_vault (user_id, vault_id) VALUES ('nobody', 'v1')", false},  // foreign key
    };
    for (const auto& k : cases) EXPECT_EQ(c.execute(k.sql).has_value(), k.accepted) << k.sql;
    // The accepted membership named no role, so this reads the column default.
    EXPECT_EQ(*c.query_text("SELECT role FROM user_vault WHERE user_id = 'u1'"), "owner");
    EXPECT_EQ(*c.query_text("SELECT preferred_language FROM user WHERE user_id = 'u1'"), "en");
}

TEST(DatabaseStartup, EachErrorKindStopsStartUpWithItsText) {
    struct Case {
        const char* name;
        // Cases that tamper with the bookkeeping need a finished start first; the other two need
        // objects that are in the way before any migration has run.
        bool after_first_start;  // else the statement runs on a new, empty file
        const char* setup;
        MigrationError::Kind kind;
        const char* text;
    };
    // Version 90 is one past the 89 known migrations. The partial case marks 40 and 12 and expects
    // 12, so the lowest version is reported. An existing user table makes migration 1 itself fail,
    // while a bookkeeping table without its columns fails outside any single migration, so that
    // text names no version.
    const Case cases[] = {
        {"modified", true, "UPDATE _sqlx_migrations SET checksum = zeroblob(48) WHERE version = 12",
         MigrationError::Kind::AppliedButModified, "migration 12 was previously applied but has been modified"},
        {"missing", true,
         "INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) "
         "VALUES (90, 'later', 1, zeroblob(48), 0)",
         MigrationError::Kind::AppliedButMissing,
         "migration 90 was previously applied but is missing in the resolved migrations"},
        {"partial", true, "UPDATE _sqlx_migrations SET success = 0 WHERE version IN (40, 12)",
         MigrationError::Kind::PartiallyApplied,
         "migration 12 is partially applied; fix and remove row from `_sqlx_migrations` table"},
        {"script", false, "CREATE TABLE user (x)", MigrationError::Kind::Script,
         "while executing migration 1: error returned from database: (code: 1) table user already exists"},
        {"database", false, "CREATE TABLE _sqlx_migrations (version BIGINT)", MigrationError::Kind::Database,
         "while executing migrations: error returned from database: (code: 1) no such column: success"},
    };
    // Needed before the first Pool::create, because the cases on a new file do not go through
    // open_pool_with_retry first. Without the extension they would stop at the missing vec_version
    // function instead of the error under test.
    register_vector_extension();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const std::string path = dir.file("lumeth.db");
        if (k.after_first_start) {
            // The returned handle is dropped at the end of this statement, before the file is
            // opened again below.
            ASSERT_TRUE(start(path));
        }
        {
            auto pool = Pool::create({.path = path});
            ASSERT_TRUE(pool);
            // Runs on a pool whose migrations have not been started, so the damage is in place
            // before init_database looks.
            ASSERT_TRUE((*(*pool)->acquire())->exec(k.setup));
            auto result = init_database(**pool);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), k.kind);
            EXPECT_EQ(result.error().message(), k.text);
        }
        std::vector<std::string> lines;
        // The failed attempt above did not repair the file, so the same error comes back here, now
        // as the cause under a general message.
        auto started = open_pool_with_retry(path, {.log = [&](const std::string& l) { lines.push_back(l); }});
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message(), "Failed to run desktop SQLite migrations");
        ASSERT_NE(started.error().cause(), nullptr);
        EXPECT_EQ(started.error().cause()->message(), k.text);
        // A retry would have logged a line; these failures do not go away by waiting.
        EXPECT_TRUE(lines.empty());
    }
}

TEST(DatabaseStartupDeathTest, MissingVectorExtensionFailsTheProbeWithoutTouchingTheFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing registered yet
    // The child's exit code names the step that went wrong: 2 for the pool, 3 for the wrong
    // outcome of init_database, 4 for a schema that is not empty. Code 0 is reached only when the
    // probe failed before anything was created. The expected text is a pattern matched against
    // stderr, so dots stand in for the parentheses, which have a special meaning there.
    EXPECT_EXIT(
        {
            TempDir dir;
            register_vector_extension_from(dir.path() / "vec0.so");  // no such file
            auto pool = Pool::create({.path = dir.file("lumeth.db")});
            if (!pool) std::exit(2);
            auto result = init_database(**pool);
            if (result || result.error().kind() != MigrationError::Kind::Database) std::exit(3);
            auto tables = (*(*pool)->acquire())->query_int("SELECT COUNT(*) FROM sqlite_master");
            if (!tables || **tables != 0) std::exit(4);
            std::fprintf(stderr, "%s\n", result.error().message().c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "while executing migrations: error returned from database: .code: 1. no such function: vec_version");
}

TEST(DatabaseStartup, RegisteringTwiceIsHarmless) {
    register_vector_extension();
    register_vector_extension();
    TempDir dir;
    // Opened after both registrations, so the second one must not spoil what new connections load.
    auto pool = Pool::create({.path = dir.file("x.db")});
    ASSERT_TRUE(pool);
    EXPECT_TRUE((*(*pool)->acquire())->query_text("SELECT vec_version()"));
}

TEST(DatabaseStartup, LockErrorsAreRecognisedAnywhereInTheChain) {
    struct Case {
        Error error;
        bool lock;
    };
    // One matching link anywhere in the chain of causes is enough, and letter case does not count.
    // SQLite's code 5 means busy and 6 means locked, so both match while 7 does not. The word
    // "locked" alone is not enough, as the row message shows.
    const Case cases[] = {
        {Error("Failed to create desktop SQLite pool"), false},
        {Error("Failed to run desktop SQLite migrations", Error("error returned from database: (code: 5) database is locked")), true},
        {Error("a", Error("b", Error("c", Error("(code: 5) DATABASE IS LOCKED")))), true},
        {Error("Database Is Busy"), true},
        {Error("wrapped", Error("SQLite error 6")), true},
        {Error("sqlite error 5: gone"), true},
        {Error("the row is locked"), false},
        {Error("sqlite error 7"), false},
    };
    for (const auto& k : cases) EXPECT_EQ(is_sqlite_lock_error(k.error), k.lock) << k.error.chain();
}

TEST(DatabaseStartup, OtherFailuresReturnAtOnceWithoutRetrying) {
    TempDir dir;
    std::vector<std::string> lines;
    // SQLite can create a missing file but not the directories above it, so opening fails for good
    // and waiting would not help.
    auto pool = open_pool_with_retry(dir.file("missing/dir/lumeth.db"),
                                     {.log = [&](const std::string& l) { lines.push_back(l); }});
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message(), "Failed to create desktop SQLite pool");
    EXPECT_TRUE(pool.error().chain_contains("unable to open database file")) << pool.error().chain();
    EXPECT_TRUE(lines.empty());
}

// A child process that opens `path` with the plain C API, switches the journal mode,
// takes the lock with `begin`, reports through a pipe, holds it for `hold`, and exits.
pid_t hold_lock_in_child(const std::string& path, const char* journal_mode, const char* begin,
                         std::chrono::milliseconds hold) {
    // Created before the fork, so that both processes hold its ends.
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        sqlite3* db = nullptr;
        // Each step that can fail has its own exit code, 10 to 15. _exit is used because a forked
        // child must not run the parent's exit handlers or flush its copied output buffers.
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) _exit(10);
        const std::string mode = std::string("PRAGMA journal_mode=") + journal_mode;
        // The journal mode cannot be switched to or from WAL inside a transaction, so this comes
        // before the lock is taken.
        if (sqlite3_exec(db, mode.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) _exit(11);
        // Commits on its own before the lock is taken, so the insert below has a table to write
        // to.
        if (sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS held (x)", nullptr, nullptr, nullptr) != SQLITE_OK) _exit(12);
        if (sqlite3_exec(db, begin, nullptr, nullptr, nullptr) != SQLITE_OK) _exit(13);
        if (sqlite3_exec(db, "INSERT INTO held VALUES (1)", nullptr, nullptr, nullptr) != SQLITE_OK) _exit(14);
        char ready = 'r';
        // Sent only once the lock is held, so the parent cannot start too early and miss it.
        if (write(fds[1], &ready, 1) != 1) _exit(15);
        // usleep counts microseconds: a hold of 1500 ms becomes 1,500,000.
        usleep(static_cast<useconds_t>(hold.count() * 1000));
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read below
    // return 0 instead of blocking for ever.
    close(fds[1]);
    char ready = 0;
    // No byte means that the child never got the lock; callers see -1 and stop.
    if (read(fds[0], &ready, 1) != 1) pid = -1;
    close(fds[0]);
    return pid;
}

TEST(DatabaseStartup, RetriesWhileAnotherProcessHoldsTheLockThenSucceeds) {
    struct Case {
        const char* name;
        const char* journal_mode;
        const char* begin;
        // Retry lines begin with the message of the failing step, so this shows whether the lock
        // was met while opening or while migrating.
        const char* wrapper;  // the step that meets the lock
    };
    const Case cases[] = {
        // A writer holds the WAL file: the pool opens, the migrations wait for the lock.
        {"wal writer", "WAL", "BEGIN IMMEDIATE", "Failed to run desktop SQLite migrations"},
        // An exclusive lock on a rollback-journal file: switching to WAL waits already.
        {"exclusive", "DELETE", "BEGIN EXCLUSIVE", "Failed to create desktop SQLite pool"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const std::string path = dir.file("lumeth.db");
        // The hold is longer than the 200 ms busy wait but shorter than that wait plus the 2000 ms
        // pause. The first attempt should therefore fail, and a later one should find the lock
        // gone.
        pid_t child = hold_lock_in_child(path, k.journal_mode, k.begin, std::chrono::milliseconds(1500));
        ASSERT_GT(child, 0);

        std::vector<std::string> lines;
        // A short busy wait keeps the test quick; the attempts and the pause are the real ones.
        auto pool = open_pool_with_retry(path, {.busy_timeout = std::chrono::milliseconds(200),
                                                .log = [&](const std::string& l) { lines.push_back(l); }});
        int status = 0;
        waitpid(child, &status, 0);
        // Exit code 0 confirms that the child went through all its steps and ended normally.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_TRUE(pool) << pool.error().chain();
        // The full count shows that the attempts which failed left nothing behind to stop the last
        // one.
        EXPECT_EQ(*(*(*pool)->acquire())->query_int("SELECT COUNT(*) FROM _sqlx_migrations"), 89);

        // At least one line proves that the lock was really met. Four attempts have three pauses
        // between them, so more than three lines cannot be right.
        ASSERT_GE(lines.size(), 1u);
        ASSERT_LE(lines.size(), 3u);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Lines are numbered from attempt 1, so entry 0 must read 1/4.
            const std::string prefix = "[desktop:startup] sqlite startup lock/busy on attempt " + std::to_string(i + 1) +
                                       "/4; retrying in 2000ms: " + k.wrapper + ": ";
            EXPECT_EQ(lines[i].substr(0, prefix.size()), prefix) << lines[i];
            EXPECT_NE(lines[i].find("(code: 5) database is locked"), std::string::npos) << lines[i];
        }
    }
}

TEST(DatabaseStartup, ALockHeldThroughEveryAttemptEndsAfterTheFourth) {
    TempDir dir;
    const std::string path = dir.file("lumeth.db");
    // Far longer than the attempts need: their three pauses take 6 s and each busy wait is only
    // 100 ms.
    pid_t child = hold_lock_in_child(path, "WAL", "BEGIN IMMEDIATE", std::chrono::milliseconds(60'000));
    ASSERT_GT(child, 0);
    std::vector<std::string> lines;
    auto pool = open_pool_with_retry(path, {.busy_timeout = std::chrono::milliseconds(100),
                                            .log = [&](const std::string& l) { lines.push_back(l); }});
    // Done before the checks, so a failing ASSERT does not leave the child holding the file for
    // the rest of the minute.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message(), "Failed to run desktop SQLite migrations");
    EXPECT_TRUE(pool.error().chain_contains("database is locked")) << pool.error().chain();
    ASSERT_EQ(lines.size(), 3u);  // no retry line after the last attempt
    // The first 66 characters reach just past the attempt number, which is the part that matters
    // here.
    EXPECT_EQ(lines[2].substr(0, 66), "[desktop:startup] sqlite startup lock/busy on attempt 3/4; retryin");
}

TEST(DatabaseStartup, ConcurrentWritersBesideALongReaderNeverSeeLocked) {
    TempDir dir;
    auto pool = start(dir.file("lumeth.db"));
    ASSERT_TRUE(pool);
    // The threads only count problems in atomics; the assertions are made on the main thread after
    // the joins.
    std::atomic<int> failures{0};
    std::atomic<int> locked{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> reading{false};

    std::thread reader([&] {
        auto conn = pool->acquire();
        if (!conn) {
            ++failures;
            return;
        }
        // Keeps one read transaction open for the whole run. In SQLite such a transaction fixes
        // its view at the first read, not at its start, hence the query that follows.
        auto tx = (*conn)->begin_read();
        (void)(*conn)->query_int("SELECT COUNT(*) FROM vault");  // the snapshot starts here
        // Set after that first query, so the writers start only once the old snapshot is in use.
        reading = true;
        while (!stop) {
            if (!(*conn)->query_int("SELECT COUNT(*) FROM user_vault")) ++failures;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    while (!reading) std::this_thread::yield();

    // Every error counts as a failure and lock errors are counted a second time, so the final
    // checks tell contention from other trouble.
    auto note = [&](const DbError& e) {
        ++failures;
        if (e.message.find("locked") != std::string::npos) ++locked;
    };
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        // The thread number is copied because the loop changes it; the rest can be captured by
        // reference, since the threads are joined before those variables go away.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                auto conn = pool->acquire();
                if (!conn) {
                    note(conn.error());
                    continue;
                }
                auto& c = **conn;
                // Takes the write lock at the start. A transaction that reads first and asks for
                // the lock later can be refused at once if another writer has committed in
                // between, and the busy wait would not help.
                auto tx = c.begin_immediate();
                if (!tx) {
                    note(tx.error());
                    continue;
                }
                // Read, then write in the same transaction.
                const std::string user = "u" + std::to_string(t) + "-" + std::to_string(i);
                // Reads before writing on purpose, since that is the pattern that fails without
                // the early lock.
                auto n = c.query_int("SELECT COUNT(*) FROM vault");
                if (!n) note(n.error());
                // The braces run all three inserts from left to right before the loop body looks
                // at a result. The order matters, because the membership row refers to the user
                // and the vault made just before it.
                for (auto r : {c.execute("INSERT INTO user (user_id, email, password_hash) VALUES (?, ?, 'h')", user,
                                         user + "@x"),
                               c.execute("INSERT INTO vault (vault_id, name) VALUES (?, 'Personal')", user),
                               c.execute("INSERT INTO user_vault (user_id, vault_id) VALUES (?, ?)", user, user)})
                    if (!r) note(r.error());
                if (auto r = tx->commit(); !r) note(r.error());
            }
        });
    }
    // The writers finish first while the reader still holds its snapshot, so it is present through
    // all their commits; only then is it told to stop.
    for (auto& w : writers) w.join();
    stop = true;
    reader.join();
    EXPECT_EQ(locked, 0);
    EXPECT_EQ(failures, 0);
    // 8 threads with 100 rounds each leave 800 memberships, so no commit was lost without an
    // error.
    EXPECT_EQ(*(*pool->acquire())->query_int("SELECT COUNT(*) FROM user_vault"), 8 * 100);
}

}  // namespace
}  // namespace lumeth::db
