#include "lumeth/backend/jobs/events.h"

#include <cmath>

namespace lumeth::jobs {

Json job_event_json(const JobEvent& event) {
    Json out = Json::object();
    out["job_id"] = event.job_id;
    out["vault_id"] = encode_json(event.vault_id);
    out["status"] = std::string(status_name(event.status));
    out["progress"] =
        event.progress && std::isfinite(*event.progress) ? json_float32(*event.progress) : Json(nullptr);
    out["message"] = encode_json(event.message);
    return out;
}

JobEventChannel::JobEventChannel(std::size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}

void JobEventChannel::send(JobEvent event) {
    auto shared = std::make_shared<const JobEvent>(std::move(event));
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        ring_[written_ % ring_.size()] = std::move(shared);
        ++written_;
    }
    cv_.notify_all();
}

void JobEventChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

JobEventChannel::Receiver JobEventChannel::subscribe() {
    std::lock_guard lock(mutex_);
    return Receiver(shared_from_this(), written_);
}

JobEventChannel::Receiver::Item JobEventChannel::Receiver::recv(std::stop_token stop,
                                                                std::chrono::steady_clock::time_point deadline) {
    auto& ch = *channel_;
    std::unique_lock lock(ch.mutex_);
    ch.cv_.wait_until(lock, stop, deadline, [&] { return ch.closed_ || next_ < ch.written_; });
    if (next_ < ch.written_) {
        const std::uint64_t oldest = ch.written_ > ch.ring_.size() ? ch.written_ - ch.ring_.size() : 0;
        if (next_ < oldest) {
            Item lagged{Item::Kind::Lagged, nullptr, oldest - next_};
            next_ = oldest;
            return lagged;
        }
        Item item{Item::Kind::Event, ch.ring_[next_ % ch.ring_.size()], 0};
        ++next_;
        return item;
    }
    if (ch.closed_) return Item{Item::Kind::Closed, nullptr, 0};
    if (stop.stop_requested()) return Item{Item::Kind::Stopped, nullptr, 0};
    return Item{Item::Kind::Timeout, nullptr, 0};
}

}  // namespace lumeth::jobs
