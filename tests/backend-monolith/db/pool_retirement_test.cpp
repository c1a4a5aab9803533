// The shared pool retires connections: idle ones after the idle time (by its background
// reaper, without any further use of the pool) and old ones when they come back.
#include <gtest/gtest.h>

#include <thread>

#include "lumeth/base/pool.h"
#include "support/temp_dir.h"

namespace lumeth::db {
namespace {

// Waits (bounded) until `done` holds; the bound only keeps a broken build from hanging.
template <typename Pred>
bool eventually(Pred done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return done();
}

TEST(PoolRetirement, IdleConnectionsAreClosedByTheReaper) {
    testing::TempDir dir;
    auto pool = *Pool::create({.path = dir.file("p.db"), .idle_timeout = std::chrono::seconds(1)});
    { auto a = pool->acquire(), b = pool->acquire(); }
    EXPECT_EQ(pool->idle_count(), 2u);
    EXPECT_TRUE(eventually([&] { return pool->size() == 0; })) << pool->size();
    EXPECT_EQ(pool->idle_count(), 0u);
    auto again = pool->acquire();  // a fresh connection opens on demand
    ASSERT_TRUE(again);
    EXPECT_EQ(*(*again)->query_int("SELECT 1"), 1);
}

TEST(PoolRetirement, ConnectionsPastTheirLifetimeCloseWhenReturned) {
    testing::TempDir dir;
    auto pool = *Pool::create({.path = dir.file("p.db"), .max_connections = 1, .max_lifetime = std::chrono::seconds(1)});
    auto held = pool->acquire();
    ASSERT_TRUE(held);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // A waiter queued behind the old connection gets a fresh one.
    std::optional<DbResult<PooledConnection>> waited;
    std::thread waiter([&] { waited.emplace(pool->acquire()); });
    ASSERT_TRUE(eventually([&] { return pool->waiter_count() == 1; }));
    { auto released = std::move(*held); }
    waiter.join();
    ASSERT_TRUE(waited && *waited);
    EXPECT_EQ(pool->size(), 1u);
    EXPECT_EQ(*(**waited)->query_int("SELECT 1"), 1);
}

}  // namespace
}  // namespace lumeth::db
