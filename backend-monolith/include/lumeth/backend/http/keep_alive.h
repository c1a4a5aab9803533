// A StreamWriter that keeps a quiet event stream alive: it passes every write through to
// the writer it wraps and, whenever `interval` passes without one, writes a ":" comment
// line itself from a thread of its own. Writes of both threads are serialised, so an event
// is never split by a comment. Ticking stops once the client has gone or the object is
// destroyed (which joins the thread). When no thread can be started it only passes writes
// through. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "lumeth/backend/http/message.h"

namespace lumeth::http {

inline constexpr std::chrono::seconds kStreamKeepAlive{15};

class KeepAliveWriter final : public StreamWriter {
public:
    KeepAliveWriter(StreamWriter& inner, std::chrono::milliseconds interval);
    ~KeepAliveWriter() override;
    KeepAliveWriter(const KeepAliveWriter&) = delete;
    KeepAliveWriter& operator=(const KeepAliveWriter&) = delete;

    bool write(std::string_view bytes) override;
    std::stop_token stop_token() const override { return inner_.stop_token(); }

private:
    void tick(std::stop_token stop);

    StreamWriter& inner_;
    const std::chrono::milliseconds interval_;
    std::mutex mutex_;  // held while writing; guards last_write_
    std::condition_variable_any wake_;
    std::chrono::steady_clock::time_point last_write_;
    std::jthread ticker_;
};

}  // namespace lumeth::http
