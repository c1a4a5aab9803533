#include "lumeth/base/pool.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <mutex>
#include <thread>
#include <utility>

#include "lumeth/base/sql_functions.h"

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

namespace {

// The busy handler of pooled connections: rather than sleep in growing steps (up to 100 ms
// at a time while the lock was free long before), a writer waits until a connection of the
// pool commits, and tries again then; every 2 ms at the latest, for a lock held by a
// rollback or by another process. Gives up after the busy time-out.
int wait_for_commit(void* context, int attempt) {
    auto* signal = static_cast<Pool::ReaperSignal*>(context);
    thread_local Clock::time_point since;
    const auto now = Clock::now();
    if (attempt == 0) since = now;
    if (now - since >= signal->busy_timeout) return 0;
    std::unique_lock lock(signal->commit_mutex);
    const auto seen = signal->commits;
    signal->committed.wait_for(lock, std::chrono::milliseconds(2), [&] { return signal->commits != seen; });
    return 1;
}

// Held while a pool of the process checkpoints. SQLite refuses a second checkpoint while
// one runs (without waiting), so a writer that must copy the log back itself waits for the
// background one here rather than give up.
std::mutex& checkpointing() {
    static std::mutex mutex;
    return mutex;
}

// Runs after every commit of a pooled connection, once its locks are released.
int on_commit(void* context, sqlite3* db, const char* name, int log_pages) {
    auto* signal = static_cast<Pool::ReaperSignal*>(context);
    {
        std::lock_guard lock(signal->commit_mutex);
        ++signal->commits;
    }
    signal->committed.notify_all();
    if (const int check = signal->wal_check_pages.load(std::memory_order_relaxed); check > 0 && log_pages >= check) {
        // The log may have grown past the size the pool keeps it under: the background
        // thread looks (at most once per check period).
        {
            std::lock_guard lock(signal->mutex);
            signal->wal_check_due = true;
        }
        signal->cv.notify_all();
    }
    if (signal->checkpoint_pages <= 0 || log_pages < signal->checkpoint_pages) return 0;
    if (log_pages >= 4 * signal->checkpoint_pages) {
        // The background checkpoints fall behind a writer that commits back to back (a bulk
        // load): the log only starts over when a writer begins after a complete checkpoint,
        // so this writer copies it back itself, as SQLite's own automatic checkpoint did.
        std::lock_guard lock(checkpointing());
        (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return 0;
    }
    {
        std::lock_guard lock(signal->mutex);
        signal->checkpoint_due = true;
    }
    signal->cv.notify_all();
    return 0;
}

}  // namespace

Pool::Pool(PoolOptions options) : options_(std::move(options)), reaper_(std::make_shared<ReaperSignal>()) {
    reaper_->busy_timeout = options_.busy_timeout;
    reaper_->checkpoint_pages = options_.path == ":memory:" ? 0 : options_.checkpoint_pages;
}

void Pool::install_hooks(Connection& conn) const {
    sqlite3_busy_handler(conn.handle(), wait_for_commit, reaper_.get());
    // Replaces SQLite's automatic checkpoint, which ran inside the commit that filled the log.
    sqlite3_wal_hook(conn.handle(), on_commit, reaper_.get());
}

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

std::uint64_t Pool::commit_count() const {
    std::lock_guard lock(reaper_->commit_mutex);
    return reaper_->commits;
}

bool Pool::wait_for_commit_after(std::uint64_t seen, std::chrono::steady_clock::time_point deadline,
                                 std::stop_token stop) const {
    std::unique_lock lock(reaper_->commit_mutex);
    return reaper_->committed.wait_until(lock, stop, deadline, [&] { return reaper_->commits != seen; });
}

void Pool::start_reaper() {
    const auto shortest = std::min<Clock::duration>(options_.idle_timeout, options_.max_lifetime);
    const auto reap_period =
        std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(100), std::chrono::seconds(60));
    const Clock::duration wal_period =
        std::max<Clock::duration>(options_.checkpoint_check_period, std::chrono::milliseconds(10));
    // The thread sleeps until there is work: a commit that asks for a checkpoint or left
    // the log long enough to look at, the next retirement round, or (while the log stays
    // past its threshold, say behind an old reader) the next try to cut it back. It holds
    // the pool only weakly, so it never keeps a dropped pool alive; it ends when the pool
    // is closed or destroyed.
    std::thread([weak = weak_from_this(), signal = reaper_, reap_period, wal_period] {
        auto next_reap = Clock::now() + reap_period;
        std::optional<Clock::time_point> next_wal_check;  // while the log may be too long
        Clock::time_point last_wal_check{};
        std::unique_lock lock(signal->mutex);
        while (true) {
            const auto wake = next_wal_check ? std::min(next_reap, *next_wal_check) : next_reap;
            signal->cv.wait_until(lock, wake, [&] {
                return signal->stop || signal->checkpoint_due || (signal->wal_check_due && !next_wal_check);
            });
            if (signal->stop) break;
            ++signal->rounds;
            const bool due = std::exchange(signal->checkpoint_due, false);
            const auto now = Clock::now();
            // A commit's request to look at the log waits for the pending try, if any.
            if (std::exchange(signal->wal_check_due, false) && !next_wal_check)
                next_wal_check = std::max(now, last_wal_check + wal_period);
            lock.unlock();
            if (auto pool = weak.lock()) {
                if (due) (void)pool->checkpoint(CheckpointMode::Passive);
                if (now >= next_reap) {
                    pool->reap();
                    next_reap = now + reap_period;
                }
                if (next_wal_check && now >= *next_wal_check) {
                    next_wal_check.reset();
                    const bool bounded = pool->bound_wal();
                    last_wal_check = Clock::now();
                    if (!bounded) next_wal_check = last_wal_check + wal_period;
                }
            }
            lock.lock();
        }
    }).detach();
}

std::uint64_t Pool::background_rounds() const {
    std::lock_guard lock(reaper_->mutex);
    return reaper_->rounds;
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

bool Pool::watches_wal() const {
    return options_.checkpoint_threshold_bytes > 0 && options_.checkpoint_check_period.count() > 0 &&
           options_.path != ":memory:";
}

std::uint64_t Pool::wal_size() const {
    struct stat st {};
    if (options_.path == ":memory:" || ::stat((options_.path + "-wal").c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

bool Pool::bound_wal() {
    if (!watches_wal() || is_closed() || wal_size() <= options_.checkpoint_threshold_bytes) return true;
    (void)checkpoint(CheckpointMode::Truncate);
    return wal_size() <= options_.checkpoint_threshold_bytes;
}

DbResult<CheckpointOutcome> Pool::checkpoint(CheckpointMode mode) {
    if (options_.path == ":memory:") return CheckpointOutcome{.complete = true};
    auto deadline = Clock::now() + options_.checkpoint_wait;
    auto conn = acquire_until(deadline);
    if (!conn) return std::unexpected(std::move(conn).error());
    sqlite3* db = (*conn)->handle();
    std::lock_guard lock(checkpointing());
    CheckpointOutcome out;
    // Copy what no reader needs any more without waiting, so that the wait below (during
    // which writers queue behind us) covers only the last frames. Busy here means another
    // connection's automatic checkpoint is running.
    int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &out.log_frames, &out.copied_frames);
    if (mode == CheckpointMode::Truncate) {
        // SQLite waits through the busy handler for the writer lock and for older readers,
        // but not for another checkpoint in progress: that one is retried here. The
        // handler looks again every millisecond (the usual one backs off to 100 ms), so
        // that the checkpoint gets the writer lock between two busy writers' transactions.
        sqlite3_busy_handler(
            db,
            [](void* until, int) -> int {
                if (Clock::now() >= *static_cast<const Clock::time_point*>(until)) return 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return 1;
            },
            &deadline);
        while (true) {
            rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &out.log_frames, &out.copied_frames);
            if ((rc & 0xFF) != SQLITE_BUSY || Clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        install_hooks(**conn);
    }
    if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) return out;
    if (rc != SQLITE_OK) {
        const char* text = sqlite3_errmsg(db);
        return std::unexpected(DbError{rc & 0xFF, sqlite3_extended_errcode(db), text ? text : sqlite3_errstr(rc)});
    }
    out.complete = out.log_frames == out.copied_frames;
    return out;
}

DbResult<std::unique_ptr<Connection>> Pool::open_connection() const {
    auto conn = Connection::open(options_.path, true);
    if (!conn) return std::unexpected(std::move(conn).error());
    install_hooks(**conn);
    const bool memory = options_.path == ":memory:";
    if (!memory) {
        if (auto r = (*conn)->exec("PRAGMA journal_mode = WAL"); !r) return std::unexpected(std::move(r).error());
        const std::string limit = "PRAGMA journal_size_limit = " + std::to_string(options_.journal_size_limit_bytes);
        if (auto r = (*conn)->exec(limit); !r) return std::unexpected(std::move(r).error());
    }
    if (auto r = (*conn)->exec("PRAGMA foreign_keys = ON"); !r) return std::unexpected(std::move(r).error());
    if (auto r = register_sql_functions(**conn); !r) return std::unexpected(std::move(r).error());
    if (!memory) {
        if (auto r = (*conn)->exec("PRAGMA synchronous = NORMAL"); !r) return std::unexpected(std::move(r).error());
    }
    if (watches_wal() && reaper_->wal_check_pages.load(std::memory_order_relaxed) == 0) {
        // The log file holds a 32-byte header and a 24-byte header before each page: a
        // commit leaves it past the threshold only once it holds this many pages.
        auto page_size = (*conn)->query_int("PRAGMA page_size");
        if (!page_size) return std::unexpected(std::move(page_size).error());
        const auto frame = static_cast<std::uint64_t>(std::max<std::int64_t>(page_size->value_or(4096), 512)) + 24;
        const auto pages = std::clamp<std::uint64_t>(options_.checkpoint_threshold_bytes / frame, 1, INT32_MAX);
        reaper_->wal_check_pages.store(static_cast<int>(pages), std::memory_order_relaxed);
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

DbResult<PooledConnection> Pool::acquire() { return acquire_until(Clock::now() + options_.acquire_timeout); }

DbResult<PooledConnection> Pool::acquire_until(Clock::time_point deadline) {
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
