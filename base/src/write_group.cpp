#include "lumeth/base/write_group.h"

#include <algorithm>
#include <utility>

namespace lumeth::db {

std::optional<DbError> WriteGroup::run(Pool& pool, Work work) {
    Entry entry{&pool, std::move(work)};
    std::unique_lock lock(mutex_);
    queue_.push_back(&entry);
    while (!entry.done) {
        if (leading_) {
            finished_.wait(lock);
            continue;
        }
        leading_ = true;
        lock.unlock();
        lead(pool);
        lock.lock();
        leading_ = false;
        finished_.notify_all();
    }
    return std::move(entry.error);
}

std::vector<WriteGroup::Entry*> WriteGroup::take_queued(Pool& pool) {
    std::lock_guard lock(mutex_);
    std::vector<Entry*> batch;
    std::erase_if(queue_, [&](Entry* queued) {
        if (queued->pool != &pool || batch.size() >= max_writes_) return false;
        batch.push_back(queued);
        return true;
    });
    return batch;
}

void WriteGroup::lead(Pool& pool) {
    std::vector<Entry*> batch;
    // Marks every entry of the batch done; `error` for all that have none yet.
    auto finish = [&](const std::optional<DbError>& error) {
        std::lock_guard lock(mutex_);
        for (Entry* entry : batch) {
            if (error && !entry->error) entry->error = error;
            entry->done = true;
        }
    };
    // The writes are taken once the write lock is held, so that every write queued while
    // another transaction held it joins this one (the leader's own write among them, the
    // oldest first).
    auto conn = pool.acquire();
    if (!conn) {
        batch = take_queued(pool);
        return finish(conn.error());
    }
    auto tx = (*conn)->begin_immediate();
    batch = take_queued(pool);
    if (!tx) return finish(tx.error());
    if (batch.size() == 1) {
        // Alone: no savepoint needed, a failed work rolls the transaction back.
        bool ok = false;
        try {
            ok = batch.front()->work(*tx);
        } catch (...) {
            ok = false;
        }
        if (!ok) {
            (void)tx->rollback();
            return finish(std::nullopt);
        }
        if (auto committed = tx->commit(); !committed) return finish(committed.error());
        return finish(std::nullopt);
    }
    for (Entry* entry : batch) {
        if (auto opened = (*conn)->exec("SAVEPOINT write_group"); !opened) return finish(opened.error());
        bool ok = false;
        try {
            ok = entry->work(*tx);
        } catch (...) {
            ok = false;
        }
        if (!ok)
            if (auto undone = (*conn)->exec("ROLLBACK TO write_group"); !undone) return finish(undone.error());
        if (auto released = (*conn)->exec("RELEASE write_group"); !released) return finish(released.error());
    }
    if (auto committed = tx->commit(); !committed) return finish(committed.error());
    finish(std::nullopt);
}

}  // namespace lumeth::db
