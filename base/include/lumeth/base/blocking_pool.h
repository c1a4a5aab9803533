// A pool of threads for blocking work (database statements, LLM calls, file parsing,
// password hashing), kept off the I/O threads. It grows on demand up to a bound and lets
// idle threads end after a while. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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

    void post(std::move_only_function<void()> task);

private:
    void worker();

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_exit_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<std::move_only_function<void()>> tasks_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace lumeth
