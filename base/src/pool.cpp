#include "lumeth/base/pool.h"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

namespace lumeth::db {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------
// PooledConnection

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn,
                                   Clock::time_point created)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)), created_(other.created_) {}

PooledConnection::~PooledConnection() {
    if (pool_ && conn_) pool_->give_back(std::move(conn_), created_);
}

// ---------------------------------------------------------------------------------------
// Pool

DbResult<std::shared_ptr<Pool>> Pool::create(PoolOptions options) {
    std::shared_ptr<Pool> pool(new Pool(std::move(options)));
    {
        auto first = pool->acquire();
        if (!first) return std::unexpected(std::move(first).error());
    }
    pool->start_reaper();
    return pool;
}

Pool::~Pool() { stop_reaper(); }

void Pool::start_reaper() {
    reaper_ = std::make_shared<ReaperSignal>();
    const auto shortest = std::min<Clock::duration>(options_.idle_timeout, options_.max_lifetime);
    const auto period = std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(100), std::chrono::seconds(60));
    // The thread holds the pool only weakly, so it never keeps a dropped pool alive; it
    // ends when the pool is closed or destroyed.
    std::thread([weak = weak_from_this(), signal = reaper_, period] {
        std::unique_lock lock(signal->mutex);
        while (!signal->cv.wait_for(lock, period, [&] { return signal->stop; })) {
            lock.unlock();
            if (auto pool = weak.lock()) pool->reap();
            lock.lock();
        }
    }).detach();
}

void Pool::stop_reaper() {
    if (!reaper_) return;
    {
        std::lock_guard lock(reaper_->mutex);
        reaper_->stop = true;
    }
    reaper_->cv.notify_all();
}

bool Pool::expired(const Idle& idle, Clock::time_point now) const {
    return now - idle.created >= options_.max_lifetime || now - idle.idle_since >= options_.idle_timeout;
}

void Pool::reap() {
    std::vector<Idle> retired;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        const auto now = Clock::now();
        auto keep = std::partition(idle_.begin(), idle_.end(), [&](const Idle& i) { return !expired(i, now); });
        retired.assign(std::make_move_iterator(keep), std::make_move_iterator(idle_.end()));
        idle_.erase(keep, idle_.end());
        open_ -= retired.size();
        if (!retired.empty()) drained_.notify_all();
    }
    retired.clear();  // closes them outside the lock
}

DbResult<std::unique_ptr<Connection>> Pool::open_connection() const {
    auto conn = Connection::open(options_.path, true);
    if (!conn) return std::unexpected(std::move(conn).error());
    sqlite3_busy_timeout((*conn)->handle(), static_cast<int>(options_.busy_timeout.count()));
    const bool memory = options_.path == ":memory:";
    if (!memory) {
        if (auto r = (*conn)->exec("PRAGMA journal_mode = WAL"); !r) return std::unexpected(std::move(r).error());
    }
    if (auto r = (*conn)->exec("PRAGMA foreign_keys = ON"); !r) return std::unexpected(std::move(r).error());
    if (!memory) {
        if (auto r = (*conn)->exec("PRAGMA synchronous = NORMAL"); !r) return std::unexpected(std::move(r).error());
    }
    return std::move(*conn);
}

bool Pool::usable(Idle& idle, Clock::time_point now) const {
    if (expired(idle, now)) return false;
    if (!options_.test_before_acquire) return true;
    // The check before hand-out: the connection answers and holds no transaction.
    if (idle.conn->in_transaction()) (void)idle.conn->exec("ROLLBACK");
    return idle.conn->exec("SELECT 1").has_value();
}

DbResult<PooledConnection> Pool::acquire() {
    const auto deadline = Clock::now() + options_.acquire_timeout;
    std::unique_lock lock(mutex_);
    if (closed_) return std::unexpected(DbError{SQLITE_MISUSE, SQLITE_MISUSE, kPoolClosed});

    bool may_open = false;
    if (waiters_.empty()) {
        // Take an idle connection (most recently used first), retiring stale ones.
        if (!idle_.empty()) {
            Idle idle = std::move(idle_.back());
            idle_.pop_back();
            lock.unlock();
            if (usable(idle, Clock::now()))
                return PooledConnection(shared_from_this(), std::move(idle.conn), idle.created);
            // Stale: close it and open a fresh connection in its place.
            idle.conn.reset();
            auto conn = open_connection();
            if (!conn) {
                lock.lock();
                slot_freed_locked();
                return std::unexpected(std::move(conn).error());
            }
            return PooledConnection(shared_from_this(), std::move(*conn), Clock::now());
        }
        if (open_ < options_.max_connections) {
            ++open_;
            may_open = true;
        }
    }

    if (!may_open) {
        Waiter waiter;
        waiters_.push_back(&waiter);
        bool timed_out = !waiter.cv.wait_until(lock, deadline, [&] {
            return waiter.handed || waiter.may_open || waiter.closed;
        });
        if (timed_out) {
            std::erase(waiters_, &waiter);
            return std::unexpected(DbError{SQLITE_BUSY, SQLITE_BUSY, kPoolTimedOut});
        }
        if (waiter.closed) return std::unexpected(DbError{SQLITE_MISUSE, SQLITE_MISUSE, kPoolClosed});
        if (waiter.handed) {
            Idle idle{std::move(waiter.handed), waiter.handed_created, Clock::now()};
            lock.unlock();
            if (usable(idle, Clock::now()))
                return PooledConnection(shared_from_this(), std::move(idle.conn), idle.created);
            idle.conn.reset();
            // The handed connection was stale: open a fresh one in its slot.
        } else {
            lock.unlock();
        }
    } else {
        lock.unlock();
    }

    auto conn = open_connection();
    if (!conn) {
        lock.lock();
        slot_freed_locked();
        return std::unexpected(std::move(conn).error());
    }
    return PooledConnection(shared_from_this(), std::move(*conn), Clock::now());
}

void Pool::give_back(std::unique_ptr<Connection> conn, Clock::time_point created) {
    // A connection must come back clean: an abandoned transaction is rolled back.
    if (conn->in_transaction()) (void)conn->exec("ROLLBACK");
    std::unique_lock lock(mutex_);
    if (closed_ || Clock::now() - created >= options_.max_lifetime) {
        // Closed pool or a connection past its lifetime: close it and free its slot.
        lock.unlock();
        conn.reset();
        lock.lock();
        slot_freed_locked();
        return;
    }
    if (!waiters_.empty()) {
        Waiter* w = waiters_.front();
        waiters_.pop_front();
        w->handed = std::move(conn);
        w->handed_created = created;
        w->cv.notify_one();
        return;
    }
    idle_.push_back(Idle{std::move(conn), created, Clock::now()});
}

void Pool::slot_freed_locked() {
    if (!waiters_.empty() && !closed_) {
        Waiter* w = waiters_.front();
        waiters_.pop_front();
        w->may_open = true;
        w->cv.notify_one();
        return;
    }
    --open_;
    drained_.notify_all();
}

void Pool::close() {
    stop_reaper();
    std::vector<Idle> idle;
    std::unique_lock lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
    for (Waiter* w : waiters_) {
        w->closed = true;
        w->cv.notify_one();
    }
    waiters_.clear();
    lock.unlock();
    idle.clear();  // closes the idle connections
    lock.lock();
    drained_.wait(lock, [&] { return open_ == 0; });
}

bool Pool::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t Pool::size() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::size_t Pool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

}  // namespace lumeth::db

namespace lumeth::db {
std::size_t Pool::waiter_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}
}  // namespace lumeth::db
