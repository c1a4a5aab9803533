#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "lumeth/base/pool.h"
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

}  // namespace
}  // namespace lumeth::db
