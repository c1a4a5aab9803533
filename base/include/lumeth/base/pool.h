// The one database connection pool of the process. It opens connections lazily (one
// eagerly at creation), applies the connection settings and our SQL functions
// (sql_functions.h) to each, hands each connection to one user at a time, serves waiters
// in arrival order, retires idle and old connections (on hand-out, on return, and from a
// background reaper), and can be closed completely. A Pool is shared by handle (std::shared_ptr)
// and is safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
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

    // Marks the pool closed, closes idle connections and waits until every connection on
    // loan has come back and been closed. Later acquires fail.
    void close();
    bool is_closed() const;

    const PoolOptions& options() const { return options_; }
    std::size_t size() const;  // open connections, idle and on loan
    std::size_t idle_count() const;
    std::size_t waiter_count() const;

private:
    friend class PooledConnection;
    explicit Pool(PoolOptions options) : options_(std::move(options)) {}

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

    // Wakes the background reaper; shared with its detached thread, which outlives the pool.
    struct ReaperSignal {
        std::mutex mutex;
        std::condition_variable cv;
        bool stop = false;
    };

    DbResult<std::unique_ptr<Connection>> open_connection() const;
    bool expired(const Idle& idle, std::chrono::steady_clock::time_point now) const;
    bool usable(Idle& idle, std::chrono::steady_clock::time_point now) const;
    // Closes idle connections past their idle time or lifetime.
    void reap();
    void start_reaper();
    void stop_reaper();
    void give_back(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point created);
    void slot_freed_locked();

    PoolOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable drained_;
    std::vector<Idle> idle_;
    std::deque<Waiter*> waiters_;
    std::size_t open_ = 0;  // connections counted against the maximum (idle + on loan + opening)
    bool closed_ = false;
    std::shared_ptr<ReaperSignal> reaper_;
};

using PoolHandle = std::shared_ptr<Pool>;

// Error texts used by the pool itself.
inline constexpr const char* kPoolTimedOut = "pool timed out while waiting for an open connection";
inline constexpr const char* kPoolClosed = "attempted to acquire a connection on a closed pool";

}  // namespace lumeth::db
