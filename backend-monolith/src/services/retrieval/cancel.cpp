/*
 * Turns pool errors into AppError and provides a time limit that cancels work through a stop
 * source. Deadline starts a timer thread that sleeps until the budget runs out or the object is
 * destroyed. Only the first case marks it expired and requests the stop.
 */
#include "lumeth/backend/services/retrieval/cancel.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "lumeth/backend/db/db_error.h"

namespace lumeth::retrieval {

AppError database_failure(const db::DbError& error) {
    return AppError::database(db::database_error_text(error));
}

Result<db::PooledConnection, AppError> acquire_connection(db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(database_failure(conn.error()));
    return std::move(*conn);
}

struct Deadline::State {
    std::stop_source source;
    std::atomic<bool> expired{false};
};

Deadline::Deadline(std::stop_source source, std::chrono::milliseconds budget)
    : state_(std::make_shared<State>()) {
    state_->source = std::move(source);
    const auto until = std::chrono::steady_clock::now() + budget;
    timer_ = std::jthread([state = state_, until](std::stop_token cancelled) {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::unique_lock lock(mutex);
        // The predicate is always false, so spurious wakeups do not end the wait.
        cv.wait_until(lock, cancelled, until, [] { return false; });
        if (cancelled.stop_requested()) return;
        // Set before the stop request, so code woken by that stop already sees expired() as true.
        state->expired.store(true);
        state->source.request_stop();
    });
}

Deadline::~Deadline() {
    timer_.request_stop();
    if (timer_.joinable()) timer_.join();
}

bool Deadline::expired() const { return state_->expired.load(); }

}  // namespace lumeth::retrieval
