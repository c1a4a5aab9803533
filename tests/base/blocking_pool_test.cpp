// The blocking pool when the system refuses it a thread: the caller hears of it, and the
// pool keeps working once threads can be started again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "lumeth/base/blocking_pool.h"
#include "support/threads_refused.h"

namespace lumeth {
namespace {

using namespace std::chrono_literals;

// Crosses the pool's state at the time of refusal with the two ways of posting. try_post gives the
// task back unless an idle thread can take it; post queues it behind a busy thread, and throws
// when there is no thread that could ever reach it.
TEST(BlockingPool, RefusedThreadsAreReportedAndTheTaskStaysWithTheCaller) {
    enum class Before { NoThread, OneBusyThread, OneIdleThread };
    enum class Call { TryPost, Post };
    enum class Outcome { Runs, GivenBack, Throws, RunsWhenTheBusyThreadIsFree };
    struct Case {
        const char* name;
        Before before;
        Call call;
        Outcome outcome;
    };
    const Case cases[] = {
        {"try_post, no thread yet", Before::NoThread, Call::TryPost, Outcome::GivenBack},
        {"try_post, the only thread is busy", Before::OneBusyThread, Call::TryPost, Outcome::GivenBack},
        {"try_post, an idle thread takes it", Before::OneIdleThread, Call::TryPost, Outcome::Runs},
        {"post, no thread yet", Before::NoThread, Call::Post, Outcome::Throws},
        {"post, the only thread is busy", Before::OneBusyThread, Call::Post, Outcome::RunsWhenTheBusyThreadIsFree},
        {"post, an idle thread takes it", Before::OneIdleThread, Call::Post, Outcome::Runs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockingPool pool(8);
        std::promise<void> release;
        // Shared, so that the worker's lambda can hold its own copy of the future.
        std::shared_future<void> released = release.get_future().share();
        if (c.before != Before::NoThread) {
            std::promise<void> started;
            const bool busy = c.before == Before::OneBusyThread;
            pool.post([&started, released, busy] {
                started.set_value();
                if (busy) released.wait();
            });
            // Proves that the pool has a thread inside the first task before new threads are
            // refused.
            started.get_future().wait();
            // The signal comes from within the task, and nothing tells when the thread is back
            // waiting for work, hence the pause.
            if (!busy) std::this_thread::sleep_for(200ms);  // let it go idle
        }

        std::atomic<int> ran{0};
        std::move_only_function<void()> task = [&ran] { ++ran; };
        {
            // Refusal lasts for this block alone, so the final check can start threads again.
            testing::ThreadsRefused refused;
            switch (c.call) {
                case Call::TryPost: {
                    // The task is passed as an lvalue, not moved, so a refusal can leave it in the
                    // caller's hands.
                    const bool taken = pool.try_post(task);
                    EXPECT_EQ(taken, c.outcome == Outcome::Runs);
                    break;
                }
                case Call::Post:
                    if (c.outcome == Outcome::Throws) {
                        EXPECT_THROW(pool.post(std::move(task)), std::system_error);
                    } else {
                        EXPECT_NO_THROW(pool.post(std::move(task)));
                    }
                    break;
            }
        }
        if (c.outcome == Outcome::GivenBack) {
            ASSERT_TRUE(task);  // still the caller's, and whole
            task();
            EXPECT_EQ(ran, 1);
        }
        // Must come before the wait below: a task queued behind the busy thread cannot run until
        // that thread is let go.
        release.set_value();
        if (c.outcome == Outcome::Runs || c.outcome == Outcome::RunsWhenTheBusyThreadIsFree) {
            // Polls for up to 5 seconds (500 times 10 ms) and stops as soon as the task has run.
            for (int i = 0; i < 500 && ran == 0; ++i) std::this_thread::sleep_for(10ms);
            EXPECT_EQ(ran, 1);
        }

        // Threads start again once the system allows them.
        std::promise<void> later;
        std::move_only_function<void()> next = [&later] { later.set_value(); };
        ASSERT_TRUE(pool.try_post(next));
        // The lambda refers to a local promise, so the test waits for it here before the promise
        // goes out of scope.
        EXPECT_EQ(later.get_future().wait_for(5s), std::future_status::ready);
    }
}

}  // namespace
}  // namespace lumeth
