// A pool of threads for blocking work (database statements, LLM calls, file parsing,
// password hashing), kept off the I/O threads. It grows on demand up to a bound and lets
// idle threads end after a while; when the system refuses a new thread, the caller hears
// of it instead of the process ending. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace lumeth {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads = 512,
                          std::chrono::milliseconds idle_exit = std::chrono::seconds(60));
    ~BlockingPool();  // waits for queued and running tasks
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `task` on an idle thread, on a new one, or (at the bound) on the next thread to
    // free up. When a new thread is needed and the system refuses it (out of threads or of
    // address space), `task` stays with the caller and the answer is false.
    [[nodiscard]] bool try_post(std::move_only_function<void()>& task);
    // The same for callers with no answer to a refusal: the task then waits for a busy
    // thread; when there is none, it is dropped and std::system_error is thrown.
    void post(std::move_only_function<void()> task);

#if LUMETH_TEST_SEAMS
    // Test builds only: after `allowed` more submissions, the next `refused` are refused as
    // if the system had refused their thread.
    void refuse_submissions_for_tests(std::size_t allowed, std::size_t refused);
#endif

private:
    enum class WhenRefused { GiveBack, WaitForBusy };
    bool submit(std::move_only_function<void()>& task, WhenRefused when_refused);
    void worker();

    struct Queued {
        std::uint64_t id;
        std::move_only_function<void()> run;
    };

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_exit_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<Queued> tasks_;
    std::uint64_t next_id_ = 0;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::size_t seam_allowed_ = 0;  // used by the test-build seam alone
    std::size_t seam_refused_ = 0;
};

}  // namespace lumeth
