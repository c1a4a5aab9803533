// The shared stop timer: a deadline requests stop on its source, in deadline order whatever
// the order the timers were made in, and a timer destroyed first never does.
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <optional>
#include <thread>
#include <vector>

#include "lumeth/base/stop_timer.h"

namespace lumeth {
namespace {

using namespace std::chrono_literals;
using Clock = StopTimer::Clock;

// Waits (at most a few seconds, for a busy machine) until `token` is stopped.
bool stopped_within(const std::stop_token& token, std::chrono::seconds limit) {
    const auto give_up = Clock::now() + limit;
    while (!token.stop_requested() && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    return token.stop_requested();
}

TEST(StopTimer, StopsAtItsDeadlineUnlessDestroyedFirst) {
    const auto start = Clock::now();
    std::stop_source late, early, passed, cancelled;
    // Made late first: the thread must wake for the earlier deadline that comes after it.
    std::optional<StopTimer> late_timer(std::in_place, late, start + 300ms);
    std::optional<StopTimer> early_timer(std::in_place, early, start + 50ms);
    StopTimer passed_timer(passed, start - 1s);
    EXPECT_TRUE(passed.stop_requested());  // a deadline already passed stops at once

    { StopTimer cancelled_timer(cancelled, start + 100ms); }
    ASSERT_TRUE(stopped_within(early.get_token(), 10s));
    EXPECT_GE(Clock::now() - start, 50ms);
    ASSERT_TRUE(stopped_within(late.get_token(), 10s));
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_FALSE(cancelled.stop_requested());
}

TEST(StopTimer, ATimerDestroyedBeforeFiringNeverFiresLater) {
    // Timers made and dropped from several threads at once around their deadlines: each
    // source is stopped when its timer is dropped, or never.
    struct Dropped {
        std::stop_source source;
        bool stopped_at_drop = false;
    };
    std::vector<std::vector<Dropped>> dropped(8);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&list = dropped[t], t] {
                for (int i = 0; i < 200; ++i) {
                    Dropped d;
                    {
                        StopTimer timer(d.source, Clock::now() + std::chrono::microseconds((i * 7 + t) % 50));
                        if (i % 3 == 0) std::this_thread::sleep_for(20us);
                    }
                    d.stopped_at_drop = d.source.stop_requested();
                    list.push_back(std::move(d));
                }
            });
    }
    std::this_thread::sleep_for(20ms);  // every deadline long passed
    int fired = 0;
    for (const auto& list : dropped)
        for (const auto& d : list) {
            EXPECT_EQ(d.source.stop_requested(), d.stopped_at_drop);
            fired += d.stopped_at_drop;
        }
    EXPECT_GT(fired, 0);
}

}  // namespace
}  // namespace lumeth
