// The one database connection pool of the process. It opens connections lazily (one
// eagerly at creation), applies the connection settings and our SQL functions
// (sql_functions.h) to each, hands each connection to one user at a time, serves waiters
// in arrival order, retires idle and old connections (on hand-out, on return, and from a
// background thread), keeps the write-ahead log bounded (the same thread checkpoints and
// truncates a log grown past a threshold), and can be closed completely. A Pool is shared
// by handle (std::shared_ptr) and is safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "lumeth/base/sqlite.h"

namespace lumeth::db {

struct PoolOptions {
    std::string path;  // a file path, or ":memory:"
    std::size_t max_connections = 5;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds busy_timeout{30'000};
    std::chrono::seconds idle_timeout{600};
    std::chrono::seconds max_lifetime{1800};
    bool test_before_acquire = true;
    // The write-ahead log file is cut back to this size whenever SQLite starts it over
    // (PRAGMA journal_size_limit on every connection).
    std::uint64_t journal_size_limit_bytes = 16ull << 20;
    // Connections never checkpoint as they commit (a commit would then wait for the
    // copy and its fsyncs): once a commit leaves the log at least this many pages long,
    // the background thread copies it back with a passive checkpoint, beside the writers.
    // A page changed by many commits between two checkpoints is copied back once, so a
    // longer log means fewer writes (32 MB of log: a third fewer bytes per indexed note
    // than with 16 MB).
    int checkpoint_pages = 8192;
    // A log grown past this size is checkpointed and truncated from the background
    // thread. It looks after a commit that may have left the log that long, at most once
    // per `checkpoint_check_period`, and again every period while the log stays too long
    // (an older reader holds it); a period of 0 means the pool does not watch the log.
    std::uint64_t checkpoint_threshold_bytes = 64ull << 20;
    std::chrono::milliseconds checkpoint_check_period{250};
    // The longest one checkpoint waits, in all, for a connection, for the writer lock, for
    // another connection's checkpoint and for the readers of older snapshots.
    std::chrono::milliseconds checkpoint_wait{1000};
};

// How much of the log a checkpoint copied back. Truncate empties the log file when it
// completes.
enum class CheckpointMode { Passive, Truncate };
struct CheckpointOutcome {
    bool complete = false;  // every frame copied (and, for Truncate, the log emptied)
    int log_frames = 0;
    int copied_frames = 0;
};

class Pool;

// A connection on loan from the pool; it goes back when this handle is destroyed.
class PooledConnection {
public:
    PooledConnection(PooledConnection&& other) noexcept;
    PooledConnection& operator=(PooledConnection&&) = delete;
    PooledConnection(const PooledConnection&) = delete;
    ~PooledConnection();

    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }
    Connection& get() const { return *conn_; }

private:
    friend class Pool;
    PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn,
                     std::chrono::steady_clock::time_point created);
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
    std::chrono::steady_clock::time_point created_;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    // Creates the pool and opens, checks and returns one connection, so a database that
    // cannot be opened or configured fails here.
    static DbResult<std::shared_ptr<Pool>> create(PoolOptions options);
    ~Pool();

    // A connection, waiting up to the acquire time-out for one to become free.
    DbResult<PooledConnection> acquire();

    // How many write transactions the pool's connections have committed so far.
    std::uint64_t commit_count() const;
    // Waits until a connection of the pool commits after commit_count() gave `seen`, until
    // `deadline`, or until `stop` is requested; true when a commit ended the wait.
    bool wait_for_commit_after(std::uint64_t seen, std::chrono::steady_clock::time_point deadline,
                               std::stop_token stop) const;

    // Copies the write-ahead log back into the database on a pooled connection. Passive
    // copies what no reader still needs and never waits; Truncate waits up to
    // checkpoint_wait in all for the writer lock and for older readers, then empties the
    // log file. A checkpoint cut short by readers or writers is no error: its outcome is
    // not complete. An in-memory database has no log: complete at once.
    DbResult<CheckpointOutcome> checkpoint(CheckpointMode mode);
    // The size of the write-ahead log file in bytes (0 when there is none).
    std::uint64_t wal_size() const;

    // Marks the pool closed, closes idle connections and waits until every connection on
    // loan has come back and been closed. Later acquires fail.
    void close();
    bool is_closed() const;

    const PoolOptions& options() const { return options_; }

    // Wakes the background thread (reaper and log check); shared with that detached
    // thread, which outlives the pool. The hooks of every connection point at it too:
    // each commit wakes the writers waiting for the lock, and asks for a checkpoint once
    // the log is long.
    struct ReaperSignal {
        std::mutex mutex;
        std::condition_variable cv;
        bool stop = false;
        bool checkpoint_due = false;
        bool wal_check_due = false;
        std::uint64_t rounds = 0;  // times the thread woke to work
        // Log pages from which a commit asks for a look at the log's size (0: never).
        std::atomic<int> wal_check_pages{0};
        std::mutex commit_mutex;
        std::condition_variable_any committed;
        std::uint64_t commits = 0;
        std::chrono::milliseconds busy_timeout{0};
        int checkpoint_pages = 0;
    };

    // How many times the background thread has woken to work (it sleeps while nothing
    // happens).
    std::uint64_t background_rounds() const;

    std::size_t size() const;  // open connections, idle and on loan
    std::size_t idle_count() const;
    std::size_t waiter_count() const;

private:
    friend class PooledConnection;
    explicit Pool(PoolOptions options);

    struct Idle {
        std::unique_ptr<Connection> conn;
        std::chrono::steady_clock::time_point created;
        std::chrono::steady_clock::time_point idle_since;
    };
    struct Waiter {
        std::condition_variable cv;
        std::unique_ptr<Connection> handed;  // a connection handed over directly
        std::chrono::steady_clock::time_point handed_created;
        bool may_open = false;  // a free slot was handed over instead
        bool closed = false;
    };


    DbResult<std::unique_ptr<Connection>> open_connection() const;
    // The busy handler and the commit hook of a pooled connection.
    void install_hooks(Connection& conn) const;
    DbResult<PooledConnection> acquire_until(std::chrono::steady_clock::time_point deadline);
    bool expired(const Idle& idle, std::chrono::steady_clock::time_point now) const;
    bool usable(Idle& idle, std::chrono::steady_clock::time_point now) const;
    // Closes idle connections past their idle time or lifetime.
    void reap();
    // Checkpoints with truncation when the log has grown past the threshold; false when
    // it is still past it afterwards.
    bool bound_wal();
    bool watches_wal() const;
    void start_reaper();
    void stop_reaper();
    void give_back(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point created);
    void slot_freed_locked();

    PoolOptions options_;
    // Before the connections, which point at it until they close.
    std::shared_ptr<ReaperSignal> reaper_;
    mutable std::mutex mutex_;
    std::condition_variable drained_;
    std::vector<Idle> idle_;
    std::deque<Waiter*> waiters_;
    std::size_t open_ = 0;  // connections counted against the maximum (idle + on loan + opening)
    bool closed_ = false;
};

using PoolHandle = std::shared_ptr<Pool>;

// Error texts used by the pool itself.
inline constexpr const char* kPoolTimedOut = "pool timed out while waiting for an open connection";
inline constexpr const char* kPoolClosed = "attempted to acquire a connection on a closed pool";

}  // namespace lumeth::db
