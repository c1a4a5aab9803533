// A bounded single-producer, single-consumer channel between two threads. The sender waits
// while `capacity` items are unread; the receiver waits for the next item (without a limit,
// or until a deadline, so that a consumer can do something else while nothing arrives).
// Either end can close: a closed sender ends the stream after the queued items, a closed
// receiver makes every later send fail at once (and runs the sender's wake-up hook, so a
// producer blocked elsewhere, e.g. inside a network transfer, can notice). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace lumeth::llm {

// How a wait for the next item ended.
enum class Receipt : std::uint8_t {
    Item,      // an item arrived
    Ended,     // the sender closed and nothing is queued
    TimedOut,  // the deadline passed first
    Stopped,   // the stop token was requested first
};

template <typename T>
class BoundedChannel {
public:
    explicit BoundedChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    std::size_t capacity() const { return capacity_; }

    // Queues `item`, waiting while the channel is full. False when the receiver has gone
    // (or `stop` was requested while waiting); the item is then dropped.
    bool send(T item, std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        if (!not_full_.wait(lock, stop, [&] { return receiver_closed_ || queue_.size() < capacity_; })) return false;
        if (receiver_closed_) return false;
        queue_.push_back(std::move(item));
        not_empty_.notify_one();
        return true;
    }

    // The next item; absent at the end of the stream (sender closed and nothing queued) or
    // when `stop` was requested while waiting.
    std::optional<T> receive(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        if (!not_empty_.wait(lock, stop, [&] { return sender_closed_ || !queue_.empty(); })) return std::nullopt;
        if (queue_.empty()) return std::nullopt;
        T item = std::move(queue_.front());
        queue_.pop_front();
        not_full_.notify_one();
        return item;
    }

    // The next item, waiting at most until `deadline`; the receipt says why nothing came.
    std::pair<Receipt, std::optional<T>> receive_until(std::chrono::steady_clock::time_point deadline,
                                                       std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        const bool ready =
            not_empty_.wait_until(lock, stop, deadline, [&] { return sender_closed_ || !queue_.empty(); });
        if (!ready) return {stop.stop_requested() ? Receipt::Stopped : Receipt::TimedOut, std::nullopt};
        if (queue_.empty()) return {Receipt::Ended, std::nullopt};
        T item = std::move(queue_.front());
        queue_.pop_front();
        not_full_.notify_one();
        return {Receipt::Item, std::optional<T>(std::move(item))};
    }

    void close_sender() {
        std::lock_guard lock(mutex_);
        sender_closed_ = true;
        not_empty_.notify_all();
    }

    void close_receiver() {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            if (receiver_closed_) return;
            receiver_closed_ = true;
            queue_.clear();
            not_full_.notify_all();
            hook = wake_hook_;
        }
        if (hook) hook();
    }

    bool receiver_closed() const {
        std::lock_guard lock(mutex_);
        return receiver_closed_;
    }

    // Set by the producer: called (outside the channel's lock) when the receiver closes.
    // Clear it (pass an empty function) before whatever the hook touches goes away.
    void set_wake_hook(std::function<void()> hook) {
        std::function<void()> call_now;
        {
            std::lock_guard lock(mutex_);
            wake_hook_ = std::move(hook);
            if (receiver_closed_) call_now = wake_hook_;
        }
        if (call_now) call_now();
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable_any not_full_;
    std::condition_variable_any not_empty_;
    std::deque<T> queue_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
    std::function<void()> wake_hook_;
};

}  // namespace lumeth::llm
