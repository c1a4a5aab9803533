#include "lumeth/base/stop_timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace lumeth {
namespace {

// The deadlines of every timer, in order, and the one thread that waits for them.
class Timers {
public:
    using Key = std::pair<StopTimer::Clock::time_point, std::uint64_t>;

    static Timers& instance() {
        static Timers timers;
        return timers;
    }

    std::uint64_t add(StopTimer::Clock::time_point deadline, std::stop_source source) {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = ++last_id_;
        waiting_.emplace(Key{deadline, id}, std::move(source));
        // The thread is woken only for a deadline before the time it wakes at anyway: while
        // calls come and go under the same limit, each new deadline lies after the one the
        // thread waits for, and it finds the new one when it wakes.
        if (deadline < wakes_at_) changed_.notify_one();
        return id;
    }

    void remove(StopTimer::Clock::time_point deadline, std::uint64_t id) {
        std::unique_lock lock(mutex_);
        waiting_.erase(Key{deadline, id});
        fired_.wait(lock, [&] { return firing_ != id; });
    }

    ~Timers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }

private:
    Timers() : thread_([this] { run(); }) {}

    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (waiting_.empty()) {
                wakes_at_ = StopTimer::Clock::time_point::max();
                changed_.wait(lock);
                continue;
            }
            const auto first = waiting_.begin();
            if (StopTimer::Clock::now() < first->first.first) {
                wakes_at_ = first->first.first;
                changed_.wait_until(lock, wakes_at_);
                continue;
            }
            // The stop's callbacks run without the lock, so that they may start timers too.
            std::stop_source source = std::move(first->second);
            firing_ = first->first.second;
            waiting_.erase(first);
            lock.unlock();
            source.request_stop();
            lock.lock();
            firing_ = 0;
            fired_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;  // a deadline before wakes_at_, or stopping
    std::condition_variable fired_;    // a stop was requested
    std::map<Key, std::stop_source> waiting_;
    std::uint64_t last_id_ = 0;
    std::uint64_t firing_ = 0;
    // When the thread wakes by itself: the first deadline when it went to sleep (a timer
    // destroyed since leaves it in place), never while nothing waited.
    StopTimer::Clock::time_point wakes_at_ = StopTimer::Clock::time_point::max();
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace

StopTimer::StopTimer(std::stop_source source, Clock::time_point deadline) : deadline_(deadline) {
    if (Clock::now() >= deadline) {
        source.request_stop();
        return;
    }
    id_ = Timers::instance().add(deadline, std::move(source));
}

StopTimer::~StopTimer() {
    if (id_ != 0) Timers::instance().remove(deadline_, id_);
}

}  // namespace lumeth
