// Single instance over the Unix socket in the data directory.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "lumeth/desktop/core/instance.h"
#include "support/temp_dir.h"

namespace lumeth::desktop {
namespace {

// Collects launches reported by the running instance. The callback may run on another thread,
// hence the mutex, and it captures `this`, so the object must outlive the guard that holds the
// callback. Declaring it before the claim ensures that.
struct Reports {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::vector<std::string>, std::string>> seen;
    SecondInstanceCallback callback() {
        return [this](std::vector<std::string> args, std::string cwd) {
            std::lock_guard lock(mutex);
            seen.emplace_back(std::move(args), std::move(cwd));
            cv.notify_all();
        };
    }
};

TEST(SingleInstance, ALaterLaunchIsHandedToTheRunningOne) {
    testing::TempDir tmp;
    Reports reports;
    auto first = InstanceClaim::claim(tmp.path(), {"lumeth"}, "/", reports.callback());
    ASSERT_TRUE(first) << first.error().chain();
    ASSERT_TRUE(first->guard);
    EXPECT_FALSE(first->forwarded);

    // The non-ASCII argument and the differing working directory show that both reach the first
    // instance unchanged.
    auto later = InstanceClaim::claim(tmp.path(), {"lumeth", "--x", "ü"}, "/home/someone", {});
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->forwarded);
    EXPECT_FALSE(later->guard);
    {
        std::unique_lock lock(reports.mutex);
        // The forwarding claim may return before the callback has run, so the test waits. The
        // predicate also covers a report that arrived before the wait began.
        ASSERT_TRUE(reports.cv.wait_for(lock, std::chrono::seconds(10), [&] { return !reports.seen.empty(); }));
        EXPECT_EQ(reports.seen[0].first, (std::vector<std::string>{"lumeth", "--x", "ü"}));
        EXPECT_EQ(reports.seen[0].second, "/home/someone");
    }

    // Once released (before a relaunch), the next launch becomes the running instance.
    first->guard->release();
    auto next = InstanceClaim::claim(tmp.path(), {"lumeth"}, "/", {});
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->guard);
}

TEST(SingleInstance, ASocketLeftBehindByACrashDoesNotBlock) {
    testing::TempDir tmp;
    {
        auto crashed = InstanceClaim::claim(tmp.path(), {}, "", {});
        ASSERT_TRUE(crashed && crashed->guard);
        // Simulate a crash: the socket file stays but nobody listens.
        auto path = tmp.path() / kInstanceSocketFile;
        // Releasing ends the listener, and the empty file created next occupies the socket's path.
        // A claim must replace such a leftover instead of taking it for a running instance.
        crashed->guard->release();
        std::ofstream(path) << "";
    }
    auto claim = InstanceClaim::claim(tmp.path(), {}, "", {});
    ASSERT_TRUE(claim) << claim.error().chain();
    EXPECT_TRUE(claim->guard);
}

TEST(SingleInstance, WorksInDirectoriesWithLongPaths) {
    testing::TempDir tmp;
    // The two names and the slash alone take 121 bytes, more than the 108 that a Unix socket
    // address holds on Linux. The directories do not exist yet either, so the claim has to create
    // them.
    const auto deep = tmp.path() / std::string(60, 'a') / std::string(60, 'b');
    auto first = InstanceClaim::claim(deep, {}, "", {});
    ASSERT_TRUE(first) << first.error().chain();
    ASSERT_TRUE(first->guard);
    auto later = InstanceClaim::claim(deep, {}, "", {});
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->forwarded);
}

}  // namespace
}  // namespace lumeth::desktop
