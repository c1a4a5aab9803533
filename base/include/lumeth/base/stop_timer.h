// A time limit for a call that runs on its caller's thread: a StopTimer requests stop on a
// std::stop_source once a point of the steady clock is reached, unless it is destroyed
// first. Every timer of the process waits on one shared thread, started on first use, so a
// call under a limit needs no thread of its own. Thread-safe; a timer belongs to the thread
// that made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace lumeth {

class StopTimer {
public:
    using Clock = std::chrono::steady_clock;

    // Requests stop on `source` at `deadline` (at once when it has passed).
    StopTimer(std::stop_source source, Clock::time_point deadline);
    // Cancels the timer; once it returns, this timer requests no stop any more (a stop
    // being requested as it runs has finished).
    ~StopTimer();
    StopTimer(const StopTimer&) = delete;
    StopTimer& operator=(const StopTimer&) = delete;

private:
    Clock::time_point deadline_;
    std::uint64_t id_ = 0;  // 0: nothing left to cancel
};

}  // namespace lumeth
