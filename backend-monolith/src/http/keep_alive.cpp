/*
 * Passes writes to an inner stream and, from a background thread, sends an SSE comment once
 * nothing was written for the interval. The mutex guards the stream and last_write_, so the two
 * writers never interleave.
 */
#include "lumeth/backend/http/keep_alive.h"

#include <system_error>

namespace lumeth::http {

KeepAliveWriter::KeepAliveWriter(StreamWriter& inner, std::chrono::milliseconds interval)
    : inner_(inner), interval_(interval), last_write_(std::chrono::steady_clock::now()) {
    try {
        ticker_ = std::jthread([this](std::stop_token stop) { tick(std::move(stop)); });
    } catch (const std::system_error&) {
        // No thread: writes still pass through, without keep-alive comments.
    }
}

KeepAliveWriter::~KeepAliveWriter() {
    if (ticker_.joinable()) {
        ticker_.request_stop();
        ticker_.join();
    }
}

bool KeepAliveWriter::write(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    last_write_ = std::chrono::steady_clock::now();
    return inner_.write(bytes);
}

void KeepAliveWriter::tick(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested() && !inner_.closed()) {
        const auto due = last_write_ + interval_;
        // write() does not wake this wait. With a 15 s interval and a write at 10 s, it times out
        // at 15 s, returns false, and the loop waits until 25 s.
        if (wake_.wait_until(lock, stop, due, [&] { return std::chrono::steady_clock::now() >= last_write_ + interval_; })) {
            last_write_ = std::chrono::steady_clock::now();
            if (!inner_.write(":\n\n")) return;
        }
    }
}

}  // namespace lumeth::http
