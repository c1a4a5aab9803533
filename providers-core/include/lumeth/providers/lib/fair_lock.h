// FairLock: a lock that serves waiters in arrival order and lets a waiter give up when its
// stop token fires (it then leaves the queue). Held for the length of one refresh, so
// waiting on it blocks only the waiting thread. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

namespace lumeth::llm {

class FairLock {
public:
    // True once held; false when `stop` fired first.
    bool lock(std::stop_token stop = {}) {
        std::unique_lock guard(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        if (!cv_.wait(guard, stop, [&] { return serving_ == ticket; })) {
            // Leave the queue: later tickets must not wait for this one.
            abandoned_.push_back(ticket);
            skip_abandoned();
            cv_.notify_all();
            return false;
        }
        return true;
    }
    void unlock() {
        std::lock_guard guard(mutex_);
        ++serving_;
        skip_abandoned();
        cv_.notify_all();
    }

private:
    void skip_abandoned() {
        bool moved = true;
        while (moved) {
            moved = false;
            for (auto it = abandoned_.begin(); it != abandoned_.end(); ++it) {
                if (*it == serving_) {
                    abandoned_.erase(it);
                    ++serving_;
                    moved = true;
                    break;
                }
            }
        }
    }
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    std::vector<std::uint64_t> abandoned_;
};

// Holds a FairLock for a scope (after a successful lock()).
class FairLockGuard {
public:
    explicit FairLockGuard(FairLock& lock) : lock_(&lock) {}
    FairLockGuard(const FairLockGuard&) = delete;
    ~FairLockGuard() { lock_->unlock(); }

private:
    FairLock* lock_;
};

}  // namespace lumeth::llm
