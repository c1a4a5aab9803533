#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumeth/base/pool.h"
#include "lumeth/base/write_group.h"
#include "support/temp_dir.h"

namespace lumeth::db {
namespace {

TEST(Sqlite, StatementsTransactionsAndTypedColumns) {
    testing::TempDir dir;
    auto conn = Connection::open(dir.file("a.db"));
    ASSERT_TRUE(conn);
    auto& c = **conn;
    ASSERT_TRUE(c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL)"));
    {
        auto tx = c.begin_immediate();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(c.execute("INSERT INTO t (name, score) VALUES (?, ?)", "a'; DROP TABLE t; --", 1.5));
        ASSERT_TRUE(c.execute("INSERT INTO t (name, score) VALUES (?, ?)", std::optional<std::string>{}, nullptr));
        ASSERT_TRUE(tx->commit());
    }
    {
        auto tx = c.begin_immediate();
        ASSERT_TRUE(c.execute("INSERT INTO t (name) VALUES ('rolled back')"));
    }  // destroyed without commit
    auto stmt = c.prepare("SELECT name, score FROM t ORDER BY id");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->text(0), "a'; DROP TABLE t; --");
    EXPECT_DOUBLE_EQ(stmt->real(1), 1.5);
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->optional_text(0), std::nullopt);
    EXPECT_FALSE(*stmt->step());
    EXPECT_EQ(*c.query_int("SELECT COUNT(*) FROM t"), 2);
    auto bad = c.execute("INSERT INTO missing VALUES (1)");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("no such table"), std::string::npos);
}

TEST(Pool, AppliesSettingsAndLimitsConnections) {
    testing::TempDir dir;
    auto pool = Pool::create({.path = dir.file("p.db"), .acquire_timeout = std::chrono::milliseconds(200)});
    ASSERT_TRUE(pool);
    EXPECT_EQ((*pool)->size(), 1u);
    {
        auto c = (*pool)->acquire();
        ASSERT_TRUE(c);
        EXPECT_EQ(*(*c)->query_text("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(*(*c)->query_int("PRAGMA foreign_keys"), 1);
        EXPECT_EQ(*(*c)->query_int("PRAGMA synchronous"), 1);
        EXPECT_EQ(*(*c)->query_int("PRAGMA journal_size_limit"), 16 << 20);
    }
    std::vector<PooledConnection> held;
    for (int i = 0; i < 5; ++i) held.push_back(std::move(*(*pool)->acquire()));
    auto sixth = (*pool)->acquire();
    ASSERT_FALSE(sixth);
    EXPECT_EQ(sixth.error().message, kPoolTimedOut);
    held.clear();
    (*pool)->close();
    EXPECT_EQ((*pool)->size(), 0u);
    EXPECT_FALSE((*pool)->acquire());
}

// SQLite's LOWER and LIKE fold ASCII only; unicode_lower folds every script on every
// pooled connection, so "Étude" is found by "étude" and the other way round.
TEST(Pool, ConnectionsLowerCaseWithFullUnicode) {
    testing::TempDir dir;
    auto pool = Pool::create({.path = dir.file("u.db")});
    ASSERT_TRUE(pool);
    std::vector<PooledConnection> held;  // several connections: each one carries the function
    for (int i = 0; i < 3; ++i) held.push_back(std::move(*(*pool)->acquire()));
    struct Case {
        const char* value;
        std::optional<std::string> lowered;
    };
    const Case cases[] = {
        {"Étude Über ΣΑΣ", "étude über σας"},
        {"PLAIN ascii 50%", "plain ascii 50%"},
        {"İstanbul", "i̇stanbul"},
        {"", ""},
    };
    for (auto& conn : held) {
        for (const auto& c : cases) EXPECT_EQ(*conn->query_text("SELECT unicode_lower(?)", c.value), c.lowered) << c.value;
        EXPECT_EQ(*conn->query_text("SELECT unicode_lower(NULL)"), std::nullopt);
        EXPECT_EQ(*conn->query_text("SELECT unicode_lower(12)"), "12");
        EXPECT_EQ(*conn->query_int("SELECT unicode_lower('ÉTUDE') LIKE '%étude%'"), 1);
        EXPECT_EQ(*conn->query_int("SELECT LOWER('ÉTUDE') LIKE '%étude%'"), 0);  // why the function exists
    }
}

TEST(Pool, MemoryDatabaseSkipsJournalSettings) {
    auto pool = Pool::create({.path = ":memory:"});
    ASSERT_TRUE(pool);
    auto c = (*pool)->acquire();
    EXPECT_EQ(*(*c)->query_text("PRAGMA journal_mode"), "memory");
    EXPECT_EQ(*(*c)->query_int("PRAGMA synchronous"), 2);  // the default, FULL
    EXPECT_EQ(*(*c)->query_int("PRAGMA foreign_keys"), 1);
}

TEST(Pool, WaitersAreServedInArrivalOrder) {
    testing::TempDir dir;
    auto pool = *Pool::create({.path = dir.file("w.db"), .max_connections = 1});
    auto held = pool->acquire();
    ASSERT_TRUE(held);
    std::vector<int> order;
    std::mutex m;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            auto c = pool->acquire();
            ASSERT_TRUE(c);
            std::lock_guard lock(m);
            order.push_back(i);
        });
        // Let each waiter queue up before the next one arrives.
        while (pool->waiter_count() < static_cast<std::size_t>(i + 1))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    { auto released = std::move(*held); }
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Pool, ConcurrentImmediateWritersNeverSeeLocked) {
    testing::TempDir dir;
    auto pool = *Pool::create({.path = dir.file("c.db")});
    ASSERT_TRUE((*pool->acquire())->exec("CREATE TABLE n (v INTEGER)"));
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        auto c = pool->acquire();
        auto tx = (*c)->begin_read();
        while (!stop) {
            (void)(*c)->query_int("SELECT COUNT(*) FROM n");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto c = pool->acquire();
                if (!c) {
                    ++failures;
                    continue;
                }
                auto tx = (*c)->begin_immediate();
                if (!tx || !(*c)->query_int("SELECT COUNT(*) FROM n") || !(*c)->execute("INSERT INTO n VALUES (?)", i) ||
                    !tx->commit())
                    ++failures;
            }
        });
    }
    for (auto& w : writers) w.join();
    stop = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(*(*pool->acquire())->query_int("SELECT COUNT(*) FROM n"), 200);
}

// Appends rows in their own transactions until the write-ahead log is larger than `size`.
void grow_log(Pool& pool, std::uint64_t size) {
    auto c = pool.acquire();
    ASSERT_TRUE(c);
    const std::string row(4000, 'x');
    while (pool.wal_size() <= size) ASSERT_TRUE((*c)->execute("INSERT INTO t (v) VALUES (?)", row));
}

// A reader whose snapshot is older than everything written after it was taken.
struct OldReader {
    explicit OldReader(Pool& pool) : conn(*pool.acquire()), tx(*conn->begin_read()) {
        EXPECT_TRUE(conn->query_int("SELECT COUNT(*) FROM t"));
    }
    PooledConnection conn;
    Transaction tx;
};

TEST(Pool, CheckpointsCopyTheLogAndTruncateItOnlyWithoutOlderReaders) {
    struct Case {
        const char* name;
        bool old_reader;
        CheckpointMode mode;
        bool complete;
        bool log_emptied;
    };
    const Case cases[] = {
        {"truncate", false, CheckpointMode::Truncate, true, true},
        {"passive copies all but leaves the file", false, CheckpointMode::Passive, true, false},
        {"truncate gives up after its wait", true, CheckpointMode::Truncate, false, false},
        {"passive stops at the reader", true, CheckpointMode::Passive, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        // No background checks here; a long lock wait shows whether the checkpoint keeps to its own.
        auto pool = *Pool::create({.path = dir.file("k.db"),
                                   .busy_timeout = std::chrono::milliseconds(120'000),
                                   .checkpoint_threshold_bytes = 0,
                                   .checkpoint_wait = std::chrono::milliseconds(200)});
        ASSERT_TRUE((*pool->acquire())->exec("CREATE TABLE t (v TEXT)"));
        std::optional<OldReader> reader;
        if (c.old_reader) reader.emplace(*pool);
        grow_log(*pool, 1 << 20);
        auto outcome = pool->checkpoint(c.mode);
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(outcome->complete, c.complete);
        EXPECT_EQ(pool->wal_size() == 0, c.log_emptied) << pool->wal_size();
        // Writers go on after a checkpoint, finished or not.
        EXPECT_TRUE((*pool->acquire())->execute("INSERT INTO t (v) VALUES ('after')"));
    }
}

TEST(Pool, ALogGrownPastTheThresholdIsTruncatedOnceItsReaderLeaves) {
    testing::TempDir dir;
    auto pool = *Pool::create({.path = dir.file("g.db"),
                               .checkpoint_threshold_bytes = 1 << 20,
                               .checkpoint_check_period = std::chrono::milliseconds(20),
                               .checkpoint_wait = std::chrono::milliseconds(100)});
    ASSERT_TRUE((*pool->acquire())->exec("CREATE TABLE t (v TEXT)"));
    std::int64_t rows = 0;
    {
        // The reader starves SQLite's own checkpoints: the log grows past the threshold.
        OldReader reader(*pool);
        grow_log(*pool, 3 << 20);
        rows = (*pool->acquire())->query_int("SELECT COUNT(*) FROM t")->value_or(-1);
        EXPECT_GT(pool->wal_size(), 1u << 20);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pool->wal_size() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pool->wal_size(), 0u);
    EXPECT_EQ(*(*pool->acquire())->query_int("SELECT COUNT(*) FROM t"), rows);
}

// A program that runs all day sleeps while nothing happens: the background thread wakes for
// a commit that leaves work (a long log) or for the next retirement round, never to poll.
TEST(Pool, TheBackgroundThreadSleepsWhileNothingHappens) {
    struct Case {
        const char* name;
        std::uint64_t threshold;
        std::chrono::milliseconds period;
    };
    const Case cases[] = {
        {"the process's pool", 64ull << 20, std::chrono::milliseconds(250)},
        {"a pool that leaves the log to another", 64ull << 20, std::chrono::milliseconds(0)},
        {"a pool that looks at the log often", 1 << 20, std::chrono::milliseconds(10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        auto pool = *Pool::create(
            {.path = dir.file("i.db"), .checkpoint_threshold_bytes = c.threshold, .checkpoint_check_period = c.period});
        {
            auto conn = *pool->acquire();
            ASSERT_TRUE(conn->exec("CREATE TABLE t (v TEXT)"));
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(conn->execute("INSERT INTO t (v) VALUES ('short')"));
        }
        // A busy machine can only make the thread wake less often in this time, not more.
        const auto before = pool->background_rounds();
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_EQ(pool->background_rounds(), before);
    }
}

TEST(Pool, AWriterCommittingBackToBackKeepsTheLogBounded) {
    // Commits leave the copying to the background thread; a writer that never pauses (the
    // log starts over only when a writer begins after a complete checkpoint) copies it back
    // itself once the log is four times the checkpoint size, so the log stays bounded.
    testing::TempDir dir;
    auto pool = *Pool::create({.path = dir.file("b.db"), .checkpoint_pages = 64, .checkpoint_threshold_bytes = 0});
    auto c = *pool->acquire();
    ASSERT_TRUE(c->exec("CREATE TABLE t (v TEXT)"));
    const std::string row(4000, 'x');
    std::uint64_t largest = 0;
    for (int round = 0; round < 100; ++round) {
        auto tx = c->begin_immediate();
        ASSERT_TRUE(tx);
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(c->execute("INSERT INTO t (v) VALUES (?)", row));
        ASSERT_TRUE(tx->commit());
        largest = std::max(largest, pool->wal_size());
    }
    EXPECT_LT(largest, 4u << 20);  // 40 MB were written
    EXPECT_EQ(*c->query_int("SELECT COUNT(*) FROM t"), 10'000);
}

}  // namespace
}  // namespace lumeth::db

namespace lumeth::db {
namespace {

// Concurrent writers share commits; a failed work is rolled back alone, and every writer is
// answered only once its transaction has committed (its row is there for any reader).
TEST(WriteGroup, ConcurrentWritesShareCommitsAndFailAlone) {
    testing::TempDir dir;
    auto pool = Pool::create({.path = dir.file("g.db"), .max_connections = 4});
    ASSERT_TRUE(pool);
    {
        auto conn = (*pool)->acquire();
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, writer INTEGER NOT NULL)"));
    }
    WriteGroup group(8);
    constexpr int kWriters = 8, kRounds = 25;
    std::atomic<int> missing{0}, errors{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                const int id = w * kRounds + r;
                const bool fails = id % 5 == 0;  // writes its row, then fails
                auto error = group.run(**pool, [&](Transaction& tx) {
                    if (!tx->execute("INSERT INTO t (id, writer) VALUES (?, ?)", id, w)) return false;
                    return !fails;
                });
                if (error) ++errors;
                auto conn = (*pool)->acquire();
                const auto found = (*conn)->query_int("SELECT COUNT(*) FROM t WHERE id = ?", id);
                if (!found || !*found || **found != (fails ? 0 : 1)) ++missing;
            }
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    auto conn = (*pool)->acquire();
    EXPECT_EQ(**(*conn)->query_int("SELECT COUNT(*) FROM t"), kWriters * kRounds * 4 / 5);
}

}  // namespace
}  // namespace lumeth::db
