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
        // Lead the writes to this pool queued so far, this one among them (the oldest first).
        leading_ = true;
        std::vector<Entry*> batch;
        std::erase_if(queue_, [&](Entry* queued) {
            if (queued->pool != &pool || batch.size() >= max_writes_) return false;
            batch.push_back(queued);
            return true;
        });
        lock.unlock();
        lead(pool, std::move(batch));
        lock.lock();
        leading_ = false;
        finished_.notify_all();
    }
    return std::move(entry.error);
}

void WriteGroup::lead(Pool& pool, std::vector<Entry*> batch) {
    // Marks every entry of the batch done; `error` for all that have none yet.
    auto finish = [&](const std::optional<DbError>& error) {
        std::lock_guard lock(mutex_);
        for (Entry* entry : batch) {
            if (error && !entry->error) entry->error = error;
            entry->done = true;
        }
    };
    auto conn = pool.acquire();
    if (!conn) return finish(conn.error());
    auto tx = (*conn)->begin_immediate();
    if (!tx) return finish(tx.error());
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
