/*
 * Runs blocking tasks on detached threads that start on demand and end after sitting idle.
 * Submitting queues the task under the mutex, then either wakes an idle worker or starts a new
 * thread; workers take tasks in order of arrival. Counters under the same mutex replace joining:
 * the destructor waits until the thread count is zero.
 */
#include "lumeth/base/blocking_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace lumeth {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_exit_(idle_exit) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
    // A worker looks at stopping_ only when the queue is empty, so tasks already queued still run
    // before this wait ends.
    done_cv_.wait(lock, [&] { return threads_ == 0; });
}

bool BlockingPool::try_post(std::move_only_function<void()>& task) { return submit(task, WhenRefused::GiveBack); }

void BlockingPool::post(std::move_only_function<void()> task) {
    if (!submit(task, WhenRefused::WaitForBusy))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "no thread could be started for the task");
}

#if LUMETH_TEST_SEAMS
void BlockingPool::refuse_submissions_for_tests(std::size_t allowed, std::size_t refused) {
    std::lock_guard lock(mutex_);
    seam_allowed_ = allowed;
    seam_refused_ = refused;
}
#endif

bool BlockingPool::submit(std::move_only_function<void()>& task, WhenRefused when_refused) {
    std::unique_lock lock(mutex_);
#if LUMETH_TEST_SEAMS
    if (seam_allowed_ > 0) {
        --seam_allowed_;
    } else if (seam_refused_ > 0) {
        --seam_refused_;
        return false;
    }
#endif
    const std::uint64_t id = next_id_++;
    tasks_.push_back(Queued{id, std::move(task)});
    // A woken worker counts as idle until it has the lock again, so idle workers are compared with
    // queued tasks: one idle and two queued starts another thread.
    if (idle_ >= tasks_.size() || threads_ >= max_threads_) {
        cv_.notify_one();
        return true;
    }
    ++threads_;
    lock.unlock();
    try {
        std::thread([this] { worker(); }).detach();
        return true;
    } catch (...) {
        // The system has no thread for us now: std::system_error with EAGAIN (a thread
        // limit, or no address space left for another stack), or std::bad_alloc.
    }
    lock.lock();
    // Takes back the count made before the unlock, else the destructor would wait for a thread
    // that never ran.
    --threads_;
    done_cv_.notify_all();
    if (when_refused == WhenRefused::WaitForBusy && threads_ > 0) {
        cv_.notify_one();
        return true;
    }
    // The lock was released, so the task is looked up by id; if still queued, it goes back to the
    // caller intact.
    auto queued = std::find_if(tasks_.begin(), tasks_.end(), [&](const Queued& q) { return q.id == id; });
    if (queued == tasks_.end()) return true;  // a worker took it meanwhile
    task = std::move(queued->run);
    tasks_.erase(queued);
    return false;
}

void BlockingPool::worker() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (tasks_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke = cv_.wait_for(lock, idle_exit_, [&] { return !tasks_.empty() || stopping_; });
            --idle_;
            if (!woke) break;  // idle for too long
            continue;
        }
        auto task = std::move(tasks_.front().run);
        tasks_.pop_front();
        lock.unlock();
        task();
        // Destroys what the task captured before the mutex is taken again.
        task = nullptr;
        lock.lock();
    }
    --threads_;
    done_cv_.notify_all();
}

}  // namespace lumeth
