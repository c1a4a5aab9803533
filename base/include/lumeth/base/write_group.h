// Group commit: concurrent small writes share one IMMEDIATE transaction and so one commit,
// which writes each page they have in common to the write-ahead log once instead of once
// per write. A writer hands its work to run() and gets the answer once the transaction
// holding it has committed (or failed), so an acknowledged write is as durable as one of
// its own. The first writer to arrive leads: it opens the transaction, runs every work
// queued by the time it holds the write lock, each under its own savepoint, and commits;
// writes that arrive meanwhile wait for the next transaction, led by one of them. A work that fails is rolled back
// alone. One group may serve several pools: a transaction holds the writes of one pool.
// Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "lumeth/base/pool.h"

namespace lumeth::db {

class WriteGroup {
public:
    // The work of one writer, on the shared transaction. Gives false when it failed (it
    // keeps its own error): its writes are then rolled back, the others' are kept.
    using Work = std::function<bool(Transaction&)>;

    explicit WriteGroup(std::size_t max_writes = 32) : max_writes_(max_writes) {}

    // Runs `work` in a transaction of `pool` shared with the writes queued beside it.
    // Gives the error of the transaction (the connection, BEGIN, a savepoint or COMMIT)
    // when it did not commit; none when it committed, whatever `work` gave.
    std::optional<DbError> run(Pool& pool, Work work);

private:
    struct Entry {
        Pool* pool;
        Work work;
        bool done = false;
        std::optional<DbError> error;
    };
    // Runs the queued writes to `pool` in one transaction and marks them done.
    void lead(Pool& pool);
    std::vector<Entry*> take_queued(Pool& pool);

    const std::size_t max_writes_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::vector<Entry*> queue_;
    bool leading_ = false;
};

}  // namespace lumeth::db
