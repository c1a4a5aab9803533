// Job events: the progress notices the workers publish (started, completed, failed,
// rescheduled) and the broadcast channel that carries them to the event streams. The
// channel keeps the newest `capacity` notices in a ring; a send never waits for a
// subscriber and overwrites the oldest notice when the ring is full; each subscriber
// reads from its own position and learns how many notices it lost when it fell behind.
// Thread-safe: any thread may send, each Receiver is used by one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/base/json.h"

namespace lumeth::jobs {

struct JobEvent {
    std::string job_id;
    std::optional<std::string> vault_id;
    JobStatus status = JobStatus::Pending;
    std::optional<float> progress;
    std::optional<std::string> message;
};

// {"job_id","vault_id","status","progress","message"}, compact, in that order.
Json job_event_json(const JobEvent& event);

inline constexpr std::size_t kJobEventCapacity = 128;

class JobEventChannel : public std::enable_shared_from_this<JobEventChannel> {
public:
    explicit JobEventChannel(std::size_t capacity = kJobEventCapacity);

    // Never blocks on subscribers; a notice sent while nobody listens is simply kept in
    // the ring until overwritten, and no later subscriber sees it.
    void send(JobEvent event);
    // Ends every subscription once its receiver has read what is left.
    void close();

    class Receiver {
    public:
        struct Item {
            enum class Kind { Event, Lagged, Timeout, Closed, Stopped } kind = Kind::Timeout;
            std::shared_ptr<const JobEvent> event;  // Event
            std::uint64_t skipped = 0;              // Lagged: notices lost
        };
        // The next notice, waiting until `deadline`, until `stop` is requested or until
        // the channel closes.
        Item recv(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

    private:
        friend class JobEventChannel;
        Receiver(std::shared_ptr<JobEventChannel> channel, std::uint64_t next)
            : channel_(std::move(channel)), next_(next) {}
        std::shared_ptr<JobEventChannel> channel_;
        std::uint64_t next_;
    };

    // A receiver that sees the notices sent from now on.
    Receiver subscribe();

    std::size_t capacity() const { return ring_.size(); }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::vector<std::shared_ptr<const JobEvent>> ring_;
    std::uint64_t written_ = 0;  // notices sent so far; the next one goes to written_ % capacity
    bool closed_ = false;
};

}  // namespace lumeth::jobs
