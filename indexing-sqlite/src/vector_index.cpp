#include "lumeth/indexing/vector_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "lumeth/indexing/embeddings.h"
#include "vector_code.h"
#include "vector_copy.h"

namespace lumeth::indexing {
namespace {

using detail::CodeHeader;
using detail::kCodeBytes;
using Clock = std::chrono::steady_clock;

// The largest k that chunk_vectors accepts; a query above it is left to chunk_vectors.
constexpr std::size_t kMaxK = 4096;
// Scans of fewer vectors than this run on the calling thread.
constexpr std::size_t kParallelFrom = 20'000;
// Rows repaired per write transaction at start-up.
constexpr std::size_t kRepairBatch = 32;

// Small integers for the few distinct texts of a column.
class Interner {
public:
    std::uint32_t id(const std::string& text) {
        auto [it, added] = ids_.try_emplace(text, static_cast<std::uint32_t>(ids_.size()));
        return it->second;
    }
    std::optional<std::uint32_t> find(const std::string& text) const {
        auto it = ids_.find(text);
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::unordered_map<std::string, std::uint32_t> ids_;
};

// The codes of one vault, in rowid order. A removed row stays as a hole (rowid kept, norm
// NaN) until holes make up a quarter of the rows.
struct Partition {
    std::vector<std::int64_t> rowids;
    std::vector<detail::CodeFactors> headers;
    std::vector<std::uint8_t> codes;
    std::vector<std::uint32_t> doc_types;
    std::vector<std::uint32_t> projects;
    std::size_t holes = 0;

    std::size_t live() const { return rowids.size() - holes; }
    static bool is_hole(const detail::CodeFactors& h) { return h.norm != h.norm; }

    std::optional<std::size_t> slot(std::int64_t rowid) const {
        auto it = std::lower_bound(rowids.begin(), rowids.end(), rowid);
        if (it == rowids.end() || *it != rowid) return std::nullopt;
        const auto i = static_cast<std::size_t>(it - rowids.begin());
        if (is_hole(headers[i])) return std::nullopt;
        return i;
    }

    void put(std::int64_t rowid, const detail::CodeFactors& header, const std::uint8_t* code, std::uint32_t doc_type,
             std::uint32_t project) {
        auto it = std::lower_bound(rowids.begin(), rowids.end(), rowid);
        const auto i = static_cast<std::size_t>(it - rowids.begin());
        if (it != rowids.end() && *it == rowid) {
            if (is_hole(headers[i])) --holes;
        } else {
            // Rowids only grow, so this is an append but for repairs.
            rowids.insert(it, rowid);
            headers.insert(headers.begin() + static_cast<std::ptrdiff_t>(i), detail::CodeFactors{});
            codes.insert(codes.begin() + static_cast<std::ptrdiff_t>(i * kCodeBytes), kCodeBytes, 0);
            doc_types.insert(doc_types.begin() + static_cast<std::ptrdiff_t>(i), 0);
            projects.insert(projects.begin() + static_cast<std::ptrdiff_t>(i), 0);
        }
        headers[i] = header;
        std::memcpy(codes.data() + i * kCodeBytes, code, kCodeBytes);
        doc_types[i] = doc_type;
        projects[i] = project;
    }

    bool erase(std::int64_t rowid) {
        auto i = slot(rowid);
        if (!i) return false;
        headers[*i].norm = std::numeric_limits<float>::quiet_NaN();
        ++holes;
        if (holes * 4 > rowids.size()) compact();
        return true;
    }

    void compact() {
        std::size_t out = 0;
        for (std::size_t i = 0; i < rowids.size(); ++i) {
            if (is_hole(headers[i])) continue;
            if (out != i) {
                rowids[out] = rowids[i];
                headers[out] = headers[i];
                std::memcpy(codes.data() + out * kCodeBytes, codes.data() + i * kCodeBytes, kCodeBytes);
                doc_types[out] = doc_types[i];
                projects[out] = projects[i];
            }
            ++out;
        }
        rowids.resize(out);
        headers.resize(out);
        codes.resize(out * kCodeBytes);
        doc_types.resize(out);
        projects.resize(out);
        rowids.shrink_to_fit();
        headers.shrink_to_fit();
        codes.shrink_to_fit();
        doc_types.shrink_to_fit();
        projects.shrink_to_fit();
        holes = 0;
    }

    std::size_t bytes() const {
        return rowids.capacity() * sizeof(std::int64_t) + headers.capacity() * sizeof(detail::CodeFactors) + codes.capacity() +
               doc_types.capacity() * sizeof(std::uint32_t) + projects.capacity() * sizeof(std::uint32_t);
    }
};

// One change of the index tables, as a committed transaction leaves it.
struct Change {
    enum class Kind { Put, Erase, Project } kind = Kind::Put;
    std::int64_t rowid = 0;
    std::string vault_id;
    std::string doc_type;
    std::string project_id;
    std::string code;  // the code blob (Put)
};

enum class Status { Loading, Ready, Closed };

// A few threads that share the scans of large vaults. The caller scans parts too, so a
// query never waits for a busy pool: at worst it scans every part itself.
class ScanPool {
public:
    // `path`: the database file whose copies the threads read, each on a connection of its own.
    ScanPool(std::size_t workers, std::string path) : path_(std::move(path)), connections_(workers + 1) {
        for (std::size_t i = 0; i < workers; ++i)
            threads_.emplace_back([this, i](std::stop_token stop) { work(stop, i + 1); });
    }
    ~ScanPool() {
        for (auto& t : threads_) t.request_stop();
        threads_.clear();  // joins
    }
    ScanPool(const ScanPool&) = delete;
    ScanPool& operator=(const ScanPool&) = delete;

    using Part = std::function<void(std::size_t part, std::size_t slot)>;

    // Runs part(0, slot) .. part(parts - 1, slot) and returns when all have run; `slot` is 0
    // on the calling thread and tells the pool's threads apart (see connection()).
    void run(std::size_t parts, const Part& part) {
        auto job = std::make_shared<Job>(part, parts);
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(job);
        }
        wake_.notify_all();
        job->work(0);
        {
            std::unique_lock lock(job->mutex);
            job->finished.wait(lock, [&] { return job->done == job->parts; });
        }
        std::lock_guard lock(mutex_);
        std::erase(queue_, job);
    }

    // The read connection of a pool thread's slot (1 and up), opened on first use; none when
    // it cannot be opened. Only that thread uses it.
    db::Connection* connection(std::size_t slot) {
        if (slot == 0 || slot >= connections_.size()) return nullptr;
        auto& conn = connections_[slot];
        if (!conn) {
            auto opened = db::Connection::open(path_, false);
            if (!opened || !(*opened)->exec("PRAGMA busy_timeout = 5000")) return nullptr;
            conn = std::move(*opened);
        }
        return conn.get();
    }

private:
    struct Job {
        Job(const Part& f, std::size_t n) : part(f), parts(n) {}
        const Part& part;
        const std::size_t parts;
        std::atomic<std::size_t> next{0};
        std::mutex mutex;
        std::condition_variable finished;
        std::size_t done = 0;
        void work(std::size_t slot) {
            for (std::size_t i; (i = next.fetch_add(1)) < parts;) {
                part(i, slot);
                {
                    std::lock_guard lock(mutex);
                    ++done;
                }
                finished.notify_all();
            }
        }
    };

    void work(const std::stop_token& stop, std::size_t slot) {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex_);
                if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
                job = queue_.front();
                if (job->next.load() >= job->parts) {
                    queue_.pop_front();
                    continue;
                }
            }
            job->work(slot);
        }
    }

    std::string path_;
    std::vector<std::unique_ptr<db::Connection>> connections_;  // by slot
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::vector<std::jthread> threads_;
};

}  // namespace

struct VectorIndex::State {
    db::PoolHandle pool;
    VectorIndexOptions options;
    std::string path;

    mutable std::shared_mutex mutex;  // guards everything below but the loader and stats
    Status status = Status::Loading;
    std::vector<Change> log;  // changes committed while loading, replayed once loaded
    std::map<std::string, Partition, std::less<>> partitions;  // by vault (a handful)
    Interner doc_types;
    Interner projects;

    mutable std::mutex ready_mutex;  // guards the two below; never taken while `mutex` is held
    mutable std::condition_variable ready_cv;
    Stats stats;
    bool ready_flag = false;
    std::unique_ptr<ScanPool> scan_pool;  // made with the state, before any search
    std::jthread loader;

    void apply_locked(const Change& change) {
        switch (change.kind) {
            case Change::Kind::Put: {
                CodeHeader header;
                const std::uint8_t* code = nullptr;
                if (!detail::read_code(change.code, header, code)) return;
                for (auto& [vault, p] : partitions)
                    if (vault != change.vault_id) p.erase(change.rowid);
                partitions[change.vault_id].put(change.rowid, header.factors(), code, doc_types.id(change.doc_type),
                                                projects.id(change.project_id));
                return;
            }
            case Change::Kind::Erase:
                erase_locked(change.rowid);
                return;
            case Change::Kind::Project:
                for (auto& [vault, p] : partitions)
                    if (auto i = p.slot(change.rowid)) p.projects[*i] = projects.id(change.project_id);
                return;
        }
    }

    void erase_locked(std::int64_t rowid) {
        for (auto p = partitions.begin(); p != partitions.end(); ++p)
            if (p->second.erase(rowid)) {
                if (p->second.live() == 0) partitions.erase(p);
                return;
            }
    }

    void apply(std::vector<Change>&& changes) {
        std::unique_lock lock(mutex);
        if (status == Status::Closed) return;
        if (status == Status::Loading) {
            for (auto& c : changes) log.push_back(std::move(c));
            return;
        }
        for (const auto& c : changes) apply_locked(c);
    }
};

namespace {

// --- the index of each database file ------------------------------------------------------

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::weak_ptr<VectorIndex::State>>& registry() {
    static std::map<std::string, std::weak_ptr<VectorIndex::State>> r;
    return r;
}

std::string file_of(sqlite3* db) {
    const char* name = sqlite3_db_filename(db, "main");
    return name ? std::string(name) : std::string();
}

std::shared_ptr<VectorIndex::State> state_for(sqlite3* db) {
    const std::string path = file_of(db);
    if (path.empty()) return nullptr;
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(path);
    if (it == registry().end()) return nullptr;
    return it->second.lock();
}

// --- changes waiting for their transaction's commit ------------------------------------------

struct PendingChanges {
    std::weak_ptr<VectorIndex::State> state;
    std::vector<Change> changes;
};

std::mutex& pending_mutex() {
    static std::mutex m;
    return m;
}
std::unordered_map<sqlite3*, PendingChanges>& pending() {
    static std::unordered_map<sqlite3*, PendingChanges> p;
    return p;
}

// Runs inside COMMIT, while the write lock is held: changes reach the index in commit order.
int on_commit(void* arg) {
    auto* db = static_cast<sqlite3*>(arg);
    PendingChanges taken;
    {
        std::lock_guard lock(pending_mutex());
        auto it = pending().find(db);
        if (it == pending().end()) return 0;
        taken = std::move(it->second);
        pending().erase(it);
    }
    if (auto state = taken.state.lock()) state->apply(std::move(taken.changes));
    return 0;
}

void on_rollback(void* arg) {
    std::lock_guard lock(pending_mutex());
    pending().erase(static_cast<sqlite3*>(arg));
}

void stage(db::Connection& conn, Change change) {
    sqlite3* db = conn.handle();
    auto state = state_for(db);
    if (!state) return;
    std::lock_guard lock(pending_mutex());
    auto [it, added] = pending().try_emplace(db);
    if (added || it->second.state.lock() != state) {
        it->second = PendingChanges{state, {}};
        sqlite3_commit_hook(db, on_commit, db);
        sqlite3_rollback_hook(db, on_rollback, db);
    }
    it->second.changes.push_back(std::move(change));
    // A statement outside any transaction commits by itself at once.
    if (sqlite3_get_autocommit(db)) {
        auto taken = std::move(it->second);
        pending().erase(it);
        if (auto s = taken.state.lock()) s->apply(std::move(taken.changes));
    }
}

std::string blob_of(std::span<const float> v) {
    std::string blob(v.size() * sizeof(float), '\0');
    if (!v.empty()) std::memcpy(blob.data(), v.data(), blob.size());
    return blob;
}

}  // namespace

// --- the tables ----------------------------------------------------------------------------

// The index's two tables, derived from chunk_vectors row for row and kept by the index
// itself (not by the migrations: they can always be built again from chunk_vectors).
// chunk_vector_code holds each vector's 2-bit code (what start-up loads), chunk_vector_copy
// the vector with the fields of a hit (what the exact re-ranking reads by rowid, which
// chunk_vectors answers only slowly). vector_rowid is the row's rowid in chunk_vectors.
constexpr std::string_view kCreateTables = R"(
CREATE TABLE IF NOT EXISTS chunk_vector_code (
    vector_rowid INTEGER PRIMARY KEY,
    vault_id TEXT NOT NULL,
    doc_type TEXT NOT NULL,
    project_id TEXT NOT NULL,
    code BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS chunk_vector_copy (
    vector_rowid INTEGER PRIMARY KEY,
    chunk_id TEXT NOT NULL,
    doc_version_id TEXT NOT NULL,
    vault_id TEXT NOT NULL,
    doc_type TEXT NOT NULL,
    language_code TEXT NOT NULL,
    project_id TEXT NOT NULL,
    text TEXT NOT NULL,
    embedding BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS chunk_vector_tally (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    copies INTEGER NOT NULL,
    rowid_hash INTEGER NOT NULL,
    codes_laid_out INTEGER NOT NULL DEFAULT 0
);
)";

// The codes are written one row beside each vector, so a large file's code pages lie
// scattered between the vectors' pages, and reading them at start-up from the disk reads
// most of the file. Once the codes have grown by a quarter since they were last laid out
// (and are many), the table is written again in one piece, right after the start-up read
// (its pages are then in the page cache), under the write lock for the second or two that
// takes at 1M codes (VectorIndexOptions::lay_out_from). chunk_vector_tally.codes_laid_out
// keeps the count of that time.
constexpr std::string_view kLayOutCodes = R"(
DROP TABLE IF EXISTS chunk_vector_code_next;
CREATE TABLE chunk_vector_code_next (
    vector_rowid INTEGER PRIMARY KEY,
    vault_id TEXT NOT NULL,
    doc_type TEXT NOT NULL,
    project_id TEXT NOT NULL,
    code BLOB NOT NULL
);
INSERT INTO chunk_vector_code_next (vector_rowid, vault_id, doc_type, project_id, code)
    SELECT vector_rowid, vault_id, doc_type, project_id, code FROM chunk_vector_code ORDER BY vector_rowid;
DROP TABLE chunk_vector_code;
ALTER TABLE chunk_vector_code_next RENAME TO chunk_vector_code;
UPDATE chunk_vector_tally SET codes_laid_out = (SELECT COUNT(*) FROM chunk_vector_code) WHERE id = 1;
)";

// The count of chunk_vector_copy's rows and a sum of a hash of their rowids, kept by
// triggers whoever writes the table, so that start-up can tell without reading the copies
// whether they still hold the rows of the codes. Writers of the copy never replace a row
// (a replaced row fires no delete trigger): they update it in place.
constexpr std::string_view kCreateTally = R"(
CREATE TRIGGER IF NOT EXISTS chunk_vector_copy_added AFTER INSERT ON chunk_vector_copy BEGIN
    UPDATE chunk_vector_tally SET copies = copies + 1,
        rowid_hash = rowid_hash + ((new.vector_rowid % 1000000007) * 2654435761) % 1000000007 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS chunk_vector_copy_removed AFTER DELETE ON chunk_vector_copy BEGIN
    UPDATE chunk_vector_tally SET copies = copies - 1,
        rowid_hash = rowid_hash - ((old.vector_rowid % 1000000007) * 2654435761) % 1000000007 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS chunk_vector_copy_moved AFTER UPDATE OF vector_rowid ON chunk_vector_copy BEGIN
    UPDATE chunk_vector_tally SET
        rowid_hash = rowid_hash - ((old.vector_rowid % 1000000007) * 2654435761) % 1000000007
                                + ((new.vector_rowid % 1000000007) * 2654435761) % 1000000007 WHERE id = 1;
END;
)";
// The count and rowid hash of the copies (reads every copy row: only when the tally is new
// or found wrong).
constexpr std::string_view kCountCopies =
    "SELECT COUNT(*), COALESCE(SUM(((vector_rowid % 1000000007) * 2654435761) % 1000000007), 0) "
    "FROM chunk_vector_copy";

constexpr std::int64_t rowid_hash(std::int64_t rowid) {
    return ((rowid % 1000000007) * 2654435761LL) % 1000000007;
}

namespace detail {

// Writers keep the tables only where an index has made them.
db::DbResult<bool> has_index_tables(db::Connection& conn) {
    return conn.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'chunk_vector_copy'");
}

EncodedVector encode_for_index(std::span<const float> embedding) {
    std::vector<float> padded(kVectorDimensions, 0.0f);
    std::copy_n(embedding.begin(), std::min(embedding.size(), kVectorDimensions), padded.begin());
    return EncodedVector{blob_of(padded), encode_vector(padded)};
}

db::DbResult<void> insert_vector_copy(db::Connection& conn, std::int64_t rowid, const VectorCopy& row,
                                      std::span<const float> embedding) {
    if (!TRY(has_index_tables(conn))) return {};
    return insert_encoded_vector_copy(conn, rowid, row, encode_for_index(embedding));
}

db::DbResult<void> insert_encoded_vector_copy(db::Connection& conn, std::int64_t rowid, const VectorCopy& row,
                                              const EncodedVector& vector) {
    TRY(conn.execute(
        "INSERT OR REPLACE INTO chunk_vector_code (vector_rowid, vault_id, doc_type, project_id, code) "
        "VALUES (?, ?, ?, ?, ?)",
        rowid, row.vault_id, row.doc_type, row.project_id, db::Blob{vector.code}));
    TRY(conn.execute(
        "INSERT INTO chunk_vector_copy (vector_rowid, chunk_id, doc_version_id, vault_id, doc_type, "
        "language_code, project_id, text, embedding) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (vector_rowid) DO UPDATE SET chunk_id = excluded.chunk_id, "
        "doc_version_id = excluded.doc_version_id, vault_id = excluded.vault_id, doc_type = excluded.doc_type, "
        "language_code = excluded.language_code, project_id = excluded.project_id, text = excluded.text, "
        "embedding = excluded.embedding",
        rowid, row.chunk_id, row.doc_version_id, row.vault_id, row.doc_type, row.language_code, row.project_id,
        row.text, db::Blob{vector.blob}));
    stage(conn, Change{Change::Kind::Put, rowid, row.vault_id, row.doc_type, row.project_id, vector.code});
    return {};
}

db::DbResult<void> delete_vector_copy(db::Connection& conn, std::int64_t rowid) {
    if (!TRY(has_index_tables(conn))) return {};
    TRY(conn.execute("DELETE FROM chunk_vector_code WHERE vector_rowid = ?", rowid));
    TRY(conn.execute("DELETE FROM chunk_vector_copy WHERE vector_rowid = ?", rowid));
    stage(conn, Change{Change::Kind::Erase, rowid, {}, {}, {}, {}});
    return {};
}

db::DbResult<void> update_vector_copy_project(db::Connection& conn, std::int64_t rowid, const std::string& project_id) {
    if (!TRY(has_index_tables(conn))) return {};
    TRY(conn.execute("UPDATE chunk_vector_code SET project_id = ? WHERE vector_rowid = ?", project_id, rowid));
    TRY(conn.execute("UPDATE chunk_vector_copy SET project_id = ? WHERE vector_rowid = ?", project_id, rowid));
    stage(conn, Change{Change::Kind::Project, rowid, {}, {}, project_id, {}});
    return {};
}

}  // namespace detail

db::DbResult<std::int64_t> insert_vector_row(db::Connection& conn, const VectorRowInput& row,
                                             std::span<const float> vector) {
    std::vector<float> padded(kVectorDimensions, 0.0f);
    std::copy_n(vector.begin(), std::min(vector.size(), kVectorDimensions), padded.begin());
    const std::string blob = blob_of(padded);
    TRY(conn.execute(
        "INSERT INTO chunk_vectors (chunk_id, embedding, doc_version_id, vault_id, doc_type, language_code, "
        "project_id, text) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        row.chunk_id, db::Blob{blob}, row.doc_version_id, row.vault_id, row.doc_type, row.language_code,
        row.project_id, row.text));
    const std::int64_t rowid = conn.last_insert_rowid();
    TRY(detail::insert_vector_copy(conn, rowid,
                                   detail::VectorCopy{row.chunk_id, row.doc_version_id, row.vault_id, row.doc_type,
                                                      row.language_code, row.project_id, row.text},
                                   padded));
    return rowid;
}

db::DbResult<bool> delete_vector_row(db::Connection& conn, std::int64_t rowid) {
    const auto removed = TRY(conn.execute("DELETE FROM chunk_vectors WHERE rowid = ?", rowid));
    TRY(detail::delete_vector_copy(conn, rowid));
    return removed > 0;
}

// --- start-up: check against chunk_vectors, then load -------------------------------------

namespace {

template <typename... Args>
db::DbResult<std::vector<std::int64_t>> rowids_of(db::Connection& conn, std::string_view sql, const Args&... args) {
    auto stmt = TRY(conn.prepare_uncached(sql));
    stmt.bind_all(args...);
    std::vector<std::int64_t> out;
    while (TRY(stmt.step())) out.push_back(stmt.int64(0));
    std::sort(out.begin(), out.end());
    return out;
}

// One row of chunk_vectors or chunk_vector_copy (the same columns) with its vector.
struct SourceRow {
    detail::VectorCopy fields;
    std::vector<float> vector;
};
db::DbResult<std::optional<SourceRow>> read_source_row(db::Connection& conn, std::string_view sql, std::int64_t rowid) {
    auto stmt = TRY(conn.prepare(sql));
    stmt.bind(1, rowid);
    if (!TRY(stmt.step())) return std::optional<SourceRow>{};
    SourceRow row{{stmt.text(0), stmt.text(1), stmt.text(2), stmt.text(3), stmt.text(4), stmt.text(5), stmt.text(6)},
                  {}};
    const std::string blob = stmt.blob(7);
    row.vector.resize(blob.size() / sizeof(float));
    if (!row.vector.empty()) std::memcpy(row.vector.data(), blob.data(), row.vector.size() * sizeof(float));
    return std::optional<SourceRow>(std::move(row));
}

constexpr std::string_view kVectorRow =
    "SELECT chunk_id, doc_version_id, vault_id, doc_type, language_code, project_id, text, embedding "
    "FROM chunk_vectors WHERE rowid = ?";
constexpr std::string_view kCopyRow =
    "SELECT chunk_id, doc_version_id, vault_id, doc_type, language_code, project_id, text, embedding "
    "FROM chunk_vector_copy WHERE vector_rowid = ?";

// Makes the two index tables hold exactly the rows of chunk_vectors: rows of theirs that
// chunk_vectors lacks go, rows of chunk_vectors that either lacks are copied (read through
// chunk_vectors itself, in small write transactions so writers are not held up long).
// Gives the number of rows repaired.
db::DbResult<std::size_t> repair(db::Pool& pool, const std::stop_token& stop) {
    auto conn = TRY(pool.acquire());
    std::vector<std::int64_t> vectors, codes, copies;
    {
        auto tx = TRY(conn->begin_read());
        vectors = TRY(rowids_of(*conn, "SELECT rowid FROM chunk_vectors"));
        codes = TRY(rowids_of(*conn, "SELECT vector_rowid FROM chunk_vector_code"));
        copies = TRY(rowids_of(*conn, "SELECT vector_rowid FROM chunk_vector_copy"));
        TRY(tx.commit());
    }
    std::vector<std::int64_t> both, extra, missing;
    std::set_intersection(codes.begin(), codes.end(), copies.begin(), copies.end(), std::back_inserter(both));
    std::vector<std::int64_t> any;
    std::set_union(codes.begin(), codes.end(), copies.begin(), copies.end(), std::back_inserter(any));
    std::set_difference(any.begin(), any.end(), vectors.begin(), vectors.end(), std::back_inserter(extra));
    std::set_difference(vectors.begin(), vectors.end(), both.begin(), both.end(), std::back_inserter(missing));

    std::size_t repaired = 0;
    if (!extra.empty()) {
        auto tx = TRY(conn->begin_immediate());
        for (auto rowid : extra) TRY(detail::delete_vector_copy(*conn, rowid));
        TRY(tx.commit());
        repaired += extra.size();
    }
    for (std::size_t start = 0; start < missing.size(); start += kRepairBatch) {
        if (stop.stop_requested()) return repaired;
        MappedVectorPages mapped(*conn);
        auto tx = TRY(conn->begin_immediate());
        for (std::size_t i = start; i < std::min(missing.size(), start + kRepairBatch); ++i) {
            auto row = TRY(read_source_row(*conn, kVectorRow, missing[i]));
            if (!row) continue;  // removed meanwhile
            TRY(detail::insert_vector_copy(*conn, missing[i], row->fields, row->vector));
            ++repaired;
        }
        TRY(tx.commit());
    }
    return repaired;
}

struct Loaded {
    std::map<std::string, Partition, std::less<>> partitions;
    std::vector<std::int64_t> stale;  // codes of another format
    // The codes hold exactly the rows of chunk_vectors and the copies those of the codes
    // (by the tally): nothing was written past the index since its tables were last whole.
    bool consistent = false;
    Clock::duration check_time{};  // of the check, a part of the load
};

std::string_view column_text(sqlite3_stmt* stmt, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
                : std::string_view();
}

// Whether chunk_vectors holds exactly `rowids` (sorted), read from its own rowid table in
// the caller's snapshot.
db::DbResult<bool> vectors_are(db::Connection& conn, const std::vector<std::int64_t>& rowids) {
    auto stmt = conn.prepare_uncached("SELECT rowid FROM chunk_vectors_rowids ORDER BY rowid");
    if (!stmt) return false;
    std::size_t i = 0;
    while (TRY(stmt->step())) {
        if (i >= rowids.size() || rowids[i] != stmt->int64(0)) return false;
        ++i;
    }
    return i == rowids.size();
}

// The codes of one range of rowids, read on a connection of its own; doc types and
// projects carry ids of the slice's own, turned into the index's when the slices are joined.
struct Slice {
    std::map<std::string, Partition, std::less<>> partitions;
    std::vector<std::string> types, projects;  // by the slice's ids
    std::vector<std::int64_t> rowids;          // of every code, stale ones too, in order
    std::vector<std::int64_t> stale;
    std::int64_t hash = 0;
    std::optional<db::DbError> error;
};

db::DbResult<void> read_slice(const std::string& path, std::int64_t from, std::int64_t to, Slice& slice,
                              const std::stop_token& stop) {
    auto conn = TRY(db::Connection::open(path, false));
    TRY(conn->exec("PRAGMA busy_timeout = 5000"));
    auto tx = TRY(conn->begin_read());
    auto stmt = TRY(conn->prepare_uncached(
        "SELECT vector_rowid, vault_id, doc_type, project_id, code FROM chunk_vector_code "
        "WHERE vector_rowid BETWEEN ? AND ? ORDER BY vector_rowid"));
    stmt.bind_all(from, to);
    auto local_id = [](std::vector<std::string>& texts, std::string_view text) {
        for (std::size_t i = texts.size(); i-- > 0;)
            if (texts[i] == text) return static_cast<std::uint32_t>(i);
        texts.emplace_back(text);
        return static_cast<std::uint32_t>(texts.size() - 1);
    };
    // Rows come in runs of the same vault, type and project: the last ones are kept at hand.
    std::string last_vault, last_type, last_project;
    Partition* partition = nullptr;
    std::uint32_t doc_type = 0, project = 0;
    bool have_type = false, have_project = false;
    std::size_t n = 0;
    while (TRY(stmt.step())) {
        if ((++n & 4095) == 0 && stop.stop_requested()) return {};
        sqlite3_stmt* raw = stmt.raw();
        const std::int64_t rowid = sqlite3_column_int64(raw, 0);
        slice.rowids.push_back(rowid);
        slice.hash += rowid_hash(rowid);
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(raw, 4));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(raw, 4));
        CodeHeader header;
        const std::uint8_t* code = nullptr;
        if (!blob || !detail::read_code(std::string_view(blob, size), header, code)) {
            slice.stale.push_back(rowid);
            continue;
        }
        const std::string_view vault = column_text(raw, 1), type = column_text(raw, 2), proj = column_text(raw, 3);
        if (!partition || vault != last_vault) {
            last_vault.assign(vault);
            partition = &slice.partitions[last_vault];
        }
        if (!have_type || type != last_type) {
            last_type.assign(type);
            doc_type = local_id(slice.types, type);
            have_type = true;
        }
        if (!have_project || proj != last_project) {
            last_project.assign(proj);
            project = local_id(slice.projects, proj);
            have_project = true;
        }
        partition->rowids.push_back(rowid);
        partition->headers.push_back(header.factors());
        partition->codes.insert(partition->codes.end(), code, code + kCodeBytes);
        partition->doc_types.push_back(doc_type);
        partition->projects.push_back(project);
    }
    (void)tx.commit();
    return {};
}

// Loads the codes and checks them against chunk_vectors' rowids and the copies' tally.
// The slices are read in snapshots of their own, the check in another: a write committed
// meanwhile can only make the check fail, which costs a row-by-row comparison, never a
// wrong index (the writes since opening are replayed over the codes).
db::DbResult<Loaded> load_codes(db::Pool& pool, VectorIndex::State& state, const std::stop_token& stop) {
    Loaded loaded;
    std::int64_t low = 0, high = -1;
    {
        auto conn = TRY(pool.acquire());
        auto stmt = TRY(conn->prepare_uncached("SELECT MIN(vector_rowid), MAX(vector_rowid) FROM chunk_vector_code"));
        if (TRY(stmt.step()) && sqlite3_column_type(stmt.raw(), 0) != SQLITE_NULL) {
            low = stmt.int64(0);
            high = stmt.int64(1);
        }
    }
    std::vector<Slice> slices;
    if (high >= low) {
        const auto span = static_cast<std::uint64_t>(high - low) + 1;
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(state.options.load_threads, 1), span));
        slices.resize(count);
        std::vector<std::jthread> readers;
        for (std::size_t t = 0; t < count; ++t) {
            const auto from = low + static_cast<std::int64_t>(span * t / count);
            const auto to = low + static_cast<std::int64_t>(span * (t + 1) / count) - 1;
            readers.emplace_back([&, t, from, to] {
                if (auto read = read_slice(state.path, from, to, slices[t], stop); !read)
                    slices[t].error = read.error();
            });
        }
    }
    if (stop.stop_requested()) return loaded;
    for (auto& slice : slices)
        if (slice.error) return std::unexpected(*slice.error);

    // Join the slices in rowid order, with the index's ids of doc types and projects.
    std::vector<std::int64_t> all;
    std::int64_t hash = 0;
    {
        std::map<std::string, std::size_t, std::less<>> rows;
        std::size_t total = 0;
        for (const auto& slice : slices) {
            total += slice.rowids.size();
            for (const auto& [vault, p] : slice.partitions) rows[vault] += p.rowids.size();
        }
        all.reserve(total);
        for (const auto& [vault, n] : rows) {
            auto& p = loaded.partitions[vault];
            p.rowids.reserve(n);
            p.headers.reserve(n);
            p.codes.reserve(n * kCodeBytes);
            p.doc_types.reserve(n);
            p.projects.reserve(n);
        }
    }
    for (auto& slice : slices) {
        std::vector<std::uint32_t> types, projects;
        {
            std::unique_lock lock(state.mutex);  // the interners are shared with writers' changes
            for (const auto& t : slice.types) types.push_back(state.doc_types.id(t));
            for (const auto& p : slice.projects) projects.push_back(state.projects.id(p));
        }
        for (auto& [vault, from] : slice.partitions) {
            auto& into = loaded.partitions[vault];
            into.rowids.insert(into.rowids.end(), from.rowids.begin(), from.rowids.end());
            into.headers.insert(into.headers.end(), from.headers.begin(), from.headers.end());
            into.codes.insert(into.codes.end(), from.codes.begin(), from.codes.end());
            for (auto t : from.doc_types) into.doc_types.push_back(types[t]);
            for (auto p : from.projects) into.projects.push_back(projects[p]);
            from = Partition{};
        }
        all.insert(all.end(), slice.rowids.begin(), slice.rowids.end());
        loaded.stale.insert(loaded.stale.end(), slice.stale.begin(), slice.stale.end());
        hash += slice.hash;
        slice = Slice{};
    }

    const auto checked = Clock::now();
    auto conn = TRY(pool.acquire());
    auto tx = TRY(conn->begin_read());
    auto tally = TRY(conn->prepare_uncached("SELECT copies, rowid_hash FROM chunk_vector_tally WHERE id = 1"));
    loaded.consistent = TRY(tally.step()) && tally.int64(0) == static_cast<std::int64_t>(all.size()) &&
                        tally.int64(1) == hash && TRY(vectors_are(*conn, all));
    (void)tx.commit();
    loaded.check_time = Clock::now() - checked;
    return loaded;
}

// Codes of another format are written again from the copies.
db::DbResult<void> recode(db::Pool& pool, const std::vector<std::int64_t>& rowids) {
    auto conn = TRY(pool.acquire());
    for (std::size_t start = 0; start < rowids.size(); start += kRepairBatch) {
        auto tx = TRY(conn->begin_immediate());
        for (std::size_t i = start; i < std::min(rowids.size(), start + kRepairBatch); ++i) {
            auto row = TRY(read_source_row(*conn, kCopyRow, rowids[i]));
            if (row) TRY(detail::insert_vector_copy(*conn, rowids[i], row->fields, row->vector));
        }
        TRY(tx.commit());
    }
    return {};
}

// Without its tables checked and loaded the index stays out of the way: searches go to
// chunk_vectors and writers' changes are not kept.
void give_up(VectorIndex::State& state) {
    std::unique_lock lock(state.mutex);
    state.status = Status::Closed;
    state.log.clear();
}

// Sets the tally from the copies without holding up writers while they are counted: the
// tally starts from zero (its triggers then add every later write) in a write transaction
// that a second connection's snapshot precedes, taken while that transaction holds the
// write lock; the copies counted in that snapshot are then added.
db::DbResult<void> count_tally(db::Pool& pool, bool only_when_missing) {
    if (only_when_missing) {
        auto conn = TRY(pool.acquire());
        if (TRY(conn->exists("SELECT 1 FROM chunk_vector_tally WHERE id = 1"))) return {};
    }
    auto writer = TRY(pool.acquire());
    auto reader = TRY(pool.acquire());
    std::int64_t copies = 0, hash = 0;
    {
        auto tx = TRY(writer->begin_immediate());
        TRY(writer->exec(kCreateTally));
        if (only_when_missing && TRY(writer->exists("SELECT 1 FROM chunk_vector_tally WHERE id = 1"))) {
            TRY(tx.commit());
            return {};
        }
        auto snapshot = TRY(reader->begin_read());
        // The snapshot begins with its first read; nobody else can commit meanwhile.
        (void)TRY(reader->exists("SELECT 1 FROM chunk_vector_copy LIMIT 1"));
        TRY(writer->exec("INSERT OR REPLACE INTO chunk_vector_tally (id, copies, rowid_hash) VALUES (1, 0, 0)"));
        TRY(tx.commit());
        auto stmt = TRY(reader->prepare_uncached(kCountCopies));
        if (TRY(stmt.step())) {
            copies = stmt.int64(0);
            hash = stmt.int64(1);
        }
        TRY(snapshot.commit());
    }
    auto tx = TRY(writer->begin_immediate());
    TRY(writer->execute("UPDATE chunk_vector_tally SET copies = copies + ?, rowid_hash = rowid_hash + ? WHERE id = 1",
                        copies, hash));
    TRY(tx.commit());
    return {};
}

db::DbResult<bool> lay_out_codes(db::Pool& pool, std::size_t codes, std::size_t from) {
    if (codes < from) return false;
    auto conn = TRY(pool.acquire());
    {
        auto stmt = TRY(conn->prepare_uncached("SELECT codes_laid_out FROM chunk_vector_tally WHERE id = 1"));
        if (!TRY(stmt.step())) return false;
        const auto laid_out = static_cast<std::size_t>(std::max<std::int64_t>(stmt.int64(0), 0));
        if (codes * 4 <= laid_out * 5) return false;
    }
    // The old pages go to the free list as they are: they hold nothing the new ones do not
    // (zeroing them would write the table a second time).
    std::string secure = "1";
    if (auto stmt = conn->prepare_uncached("PRAGMA secure_delete"); stmt && stmt->step().value_or(false))
        secure = std::to_string(stmt->int64(0));
    TRY(conn->exec("PRAGMA secure_delete = FAST"));
    auto laid = [&]() -> db::DbResult<void> {
        auto tx = TRY(conn->begin_immediate());
        TRY(conn->exec(kLayOutCodes));
        TRY(tx.commit());
        return {};
    }();
    (void)conn->exec("PRAGMA secure_delete = " + secure);
    TRY(laid);
    return true;
}

// Start-up: the codes are loaded and, in the same snapshot, checked against chunk_vectors'
// rowids and the copies' tally. Only when they disagree (rows written past the index, by
// another program or an older version) are the tables compared row by row and repaired
// before the index is ready; the repair's changes reach the loaded codes through the log
// of changes made while loading.
void run_loader(const std::shared_ptr<VectorIndex::State>& state, const std::stop_token& stop) {
    {
        auto conn = state->pool->acquire();
        auto table = conn ? has_vector_table(**conn) : db::DbResult<bool>(false);
        // No vector extension, nothing to index.
        if (!table || !*table || !(*conn)->exec(kCreateTables)) return give_up(*state);
        // A tally made before the layout count was kept gets the column.
        auto counted = (*conn)->exists(
            "SELECT 1 FROM pragma_table_info('chunk_vector_tally') WHERE name = 'codes_laid_out'");
        if (!counted ||
            (!*counted &&
             !(*conn)->exec("ALTER TABLE chunk_vector_tally ADD COLUMN codes_laid_out INTEGER NOT NULL DEFAULT 0")))
            return give_up(*state);
    }
    if (!count_tally(*state->pool, true)) return give_up(*state);
    const auto t0 = Clock::now();
    auto loaded = load_codes(*state->pool, *state, stop);
    if (!loaded || stop.stop_requested()) return give_up(*state);
    const auto t1 = Clock::now();
    std::size_t repaired = 0;
    if (!loaded->consistent) {
        auto fixed = repair(*state->pool, stop);
        if (!fixed || stop.stop_requested() || !count_tally(*state->pool, false)) return give_up(*state);
        repaired = *fixed;
    }
    const auto t2 = Clock::now();
    std::size_t vectors = 0, bytes = 0;
    {
        std::unique_lock lock(state->mutex);
        if (state->status == Status::Closed) return;
        state->partitions = std::move(loaded->partitions);
        for (const auto& change : state->log) state->apply_locked(change);
        state->log.clear();
        state->log.shrink_to_fit();
        state->status = Status::Ready;
        for (const auto& [vault, p] : state->partitions) {
            vectors += p.live();
            bytes += p.bytes();
        }
    }
    {
        // Never taken while `mutex` is held (wait_ready takes them the other way round).
        std::lock_guard ready(state->ready_mutex);
        state->stats.vectors = vectors;
        state->stats.memory_bytes = bytes;
        state->stats.repaired = repaired;
        state->stats.check_time = std::chrono::duration_cast<std::chrono::milliseconds>(t2 - t1 + loaded->check_time);
        state->stats.load_time = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0 - loaded->check_time);
        state->ready_flag = true;
    }
    state->ready_cv.notify_all();
    if (!loaded->stale.empty()) (void)recode(*state->pool, loaded->stale);
    std::optional<std::chrono::milliseconds> layout_time;
    if (!stop.stop_requested()) {
        const auto t3 = Clock::now();
        if (auto laid = lay_out_codes(*state->pool, vectors + loaded->stale.size(), state->options.lay_out_from); laid && *laid)
            layout_time = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t3);
    }
    std::lock_guard ready(state->ready_mutex);
    state->stats.layout_time = layout_time;
    state->stats.settled = true;
}

}  // namespace

// --- the handle ----------------------------------------------------------------------------

VectorIndex::VectorIndex(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<VectorIndex> VectorIndex::open(db::PoolHandle pool, VectorIndexOptions options) {
    auto state = std::make_shared<State>();
    state->pool = std::move(pool);
    state->options = options;
    {
        auto conn = state->pool->acquire();
        if (conn) state->path = file_of((*conn)->handle());
    }
    if (options.scan_threads > 1) state->scan_pool = std::make_unique<ScanPool>(options.scan_threads - 1, state->path);
    if (!state->path.empty()) {
        std::lock_guard lock(registry_mutex());
        registry()[state->path] = state;
    }
    auto index = std::shared_ptr<VectorIndex>(new VectorIndex(state));
    if (!state->path.empty())
        state->loader = std::jthread([state](std::stop_token stop) { run_loader(state, stop); });
    return index;
}

VectorIndex::~VectorIndex() {
    if (state_->loader.joinable()) {
        state_->loader.request_stop();
        state_->loader.join();
    }
    {
        std::unique_lock lock(state_->mutex);
        state_->status = Status::Closed;
    }
    if (!state_->path.empty()) {
        std::lock_guard lock(registry_mutex());
        if (auto it = registry().find(state_->path); it != registry().end() && it->second.lock() == state_)
            registry().erase(it);
    }
}

bool VectorIndex::ready() const {
    std::shared_lock lock(state_->mutex);
    return state_->status == Status::Ready;
}

bool VectorIndex::wait_ready(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->ready_mutex);
    return state_->ready_cv.wait_for(lock, timeout, [&] { return state_->ready_flag; });
}

VectorIndex::Stats VectorIndex::stats() const {
    Stats out;
    {
        std::lock_guard lock(state_->ready_mutex);
        out = state_->stats;
    }
    std::shared_lock lock(state_->mutex);
    out.vectors = 0;
    out.memory_bytes = 0;
    for (const auto& [vault, p] : state_->partitions) {
        out.vectors += p.live();
        out.memory_bytes += p.bytes();
    }
    return out;
}

// --- search --------------------------------------------------------------------------------

namespace {

struct Candidate {
    std::int64_t rowid;
    float estimate;
    float band;
};

struct Ranked {
    std::int64_t rowid;
    float distance;
};

// What one part of a scan keeps: the smallest upper bounds it met (at most k), and the rows
// whose lower bound was within the largest of those when they were met. The k-th smallest
// upper bound of the whole vault is no larger, so a row left out could not be within it.
struct ScanPart {
    std::vector<float> best;  // a max-heap
    std::vector<Candidate> kept;
    std::size_t admitted = 0;
};

ScanPart scan_part(const Partition& p, const detail::QueryTable& table, float sigmas,
                   const std::optional<std::vector<std::uint32_t>>& types,
                   const std::optional<std::vector<std::uint32_t>>& projects, std::size_t k, std::size_t from,
                   std::size_t to) {
    auto admitted = [](const std::optional<std::vector<std::uint32_t>>& allowed, std::uint32_t value) {
        return !allowed || std::find(allowed->begin(), allowed->end(), value) != allowed->end();
    };
    constexpr std::size_t kBlock = 256;
    float estimates[kBlock];
    ScanPart out;
    out.best.reserve(k);
    for (std::size_t start = from; start < to; start += kBlock) {
        const std::size_t m = std::min(kBlock, to - start);
        table.estimate_many(p.headers.data() + start, p.codes.data() + start * kCodeBytes, m, estimates);
        for (std::size_t j = 0; j < m; ++j) {
            const std::size_t i = start + j;
            const auto& header = p.headers[i];
            if (Partition::is_hole(header)) continue;
            if (!admitted(types, p.doc_types[i]) || !admitted(projects, p.projects[i])) continue;
            ++out.admitted;
            const float estimate = estimates[j], band = table.band(header, sigmas);
            const float upper = estimate + band;
            if (out.best.size() < k) {
                out.best.push_back(upper);
                std::push_heap(out.best.begin(), out.best.end());
            } else if (upper < out.best.front()) {
                std::pop_heap(out.best.begin(), out.best.end());
                out.best.back() = upper;
                std::push_heap(out.best.begin(), out.best.end());
            }
            if (out.best.size() < k || estimate - band <= out.best.front())
                out.kept.push_back(Candidate{p.rowids[i], estimate, band});
        }
    }
    return out;
}

// The rows that may be among the k nearest: every row of the partition passing the filters
// whose lower bound is within the k-th smallest upper bound, at most `cap` of them (the
// lowest estimates first), in rowid order. Large partitions are scanned in parts on the pool.
std::vector<std::int64_t> shortlist(const Partition& p, const detail::QueryTable& table, float sigmas,
                                    const std::optional<std::vector<std::uint32_t>>& types,
                                    const std::optional<std::vector<std::uint32_t>>& projects, std::size_t k,
                                    std::size_t cap, ScanPool* pool, std::size_t threads) {
    const std::size_t n = p.rowids.size();
    const std::size_t parts = (!pool || threads <= 1 || n < kParallelFrom) ? 1 : threads;
    std::vector<ScanPart> results(parts);
    const std::size_t step = (n + parts - 1) / parts;
    const ScanPool::Part part = [&](std::size_t t, std::size_t) {
        results[t] = scan_part(p, table, sigmas, types, projects, k, std::min(n, t * step), std::min(n, (t + 1) * step));
    };
    if (parts == 1)
        part(0, 0);
    else
        pool->run(parts, part);

    std::vector<Candidate> rows = std::move(results[0].kept);
    std::vector<float> upper = std::move(results[0].best);
    std::size_t admitted = results[0].admitted;
    for (std::size_t t = 1; t < parts; ++t) {
        rows.insert(rows.end(), results[t].kept.begin(), results[t].kept.end());
        upper.insert(upper.end(), results[t].best.begin(), results[t].best.end());
        admitted += results[t].admitted;
    }
    std::vector<std::int64_t> out;
    if (admitted <= k) {
        for (const auto& r : rows) out.push_back(r.rowid);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::nth_element(upper.begin(), upper.begin() + static_cast<std::ptrdiff_t>(k - 1), upper.end());
    const float tau = upper[k - 1];
    auto end = std::partition(rows.begin(), rows.end(), [&](const Candidate& c) { return c.estimate - c.band <= tau; });
    auto count = static_cast<std::size_t>(end - rows.begin());
    if (count > cap) {
        std::nth_element(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(cap), end,
                         [](const Candidate& a, const Candidate& b) { return a.estimate < b.estimate; });
        count = cap;
    }
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(rows[i].rowid);
    std::sort(out.begin(), out.end());  // reads in rowid order touch the copy's pages in order
    return out;
}

// Rows at equal distances come out of chunk_vectors in the order of where it stored them:
// by its storage chunk, and within a chunk from the last slot back. Ties that reach into
// the answer are put in that order, read from chunk_vectors' own rowid table; when that
// table cannot be read, `ranked` is emptied and chunk_vectors answers the query itself.
db::DbResult<void> order_ties(db::Connection& conn, std::vector<Ranked>& ranked, std::size_t keep) {
    for (std::size_t i = 0; i < keep && i < ranked.size();) {
        std::size_t end = i + 1;
        while (end < ranked.size() && ranked[end].distance == ranked[i].distance) ++end;
        if (end - i > 1) {
            auto stmt = conn.prepare("SELECT chunk_id, chunk_offset FROM chunk_vectors_rowids WHERE rowid = ?");
            if (!stmt) {
                ranked.clear();
                return {};
            }
            std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, Ranked>> keyed;
            for (std::size_t j = i; j < end; ++j) {
                stmt->bind(1, ranked[j].rowid);
                if (!TRY(stmt->step())) {
                    ranked.clear();
                    return {};
                }
                keyed.push_back({{stmt->int64(0), -stmt->int64(1)}, ranked[j]});
                sqlite3_reset(stmt->raw());
            }
            std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (std::size_t j = i; j < end; ++j) ranked[j] = keyed[j - i].second;
        }
        i = end;
    }
    return {};
}

bool contains(const std::optional<std::vector<std::string>>& list, const std::string& value) {
    return !list || std::find(list->begin(), list->end(), value) != list->end();
}

// The exact distances of `rowids` (in rowid order) from their copies, read on `conn`.
db::DbResult<void> read_distances(db::Connection& conn, const std::vector<float>& q, std::span<const std::int64_t> rowids,
                                  std::vector<Ranked>& out) {
    auto stmt = TRY(conn.prepare("SELECT embedding FROM chunk_vector_copy WHERE vector_rowid = ?"));
    for (auto rowid : rowids) {
        stmt.bind(1, rowid);
        if (TRY(stmt.step())) {
            const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt.raw(), 0));
            const auto* data = static_cast<const float*>(sqlite3_column_blob(stmt.raw(), 0));
            if (data && bytes == kVectorDimensions * sizeof(float))
                out.push_back(Ranked{rowid, detail::exact_l2(q.data(), data, kVectorDimensions)});
        }
        sqlite3_reset(stmt.raw());
    }
    return {};
}

// Shortlists from this size on are read in parts on the pool: the copies of a large file
// are mostly outside the page cache, and the disk serves several reads at once.
constexpr std::size_t kParallelReadsFrom = 128;

// The exact distances of the shortlisted rows. A row missing from the copies (removed
// meanwhile) has none. The pool's threads read on their own connections, in snapshots no
// older than the caller's: a row's vector never changes under its rowid, and the fields of
// the answer are read on the caller's connection afterwards.
db::DbResult<std::vector<Ranked>> exact_distances(db::Connection& conn, ScanPool* pool, const std::vector<float>& q,
                                                  const std::vector<std::int64_t>& rowids) {
    std::vector<Ranked> out;
    out.reserve(rowids.size());
    if (!pool || rowids.size() < kParallelReadsFrom) {
        TRY(read_distances(conn, q, rowids, out));
        return out;
    }
    const std::size_t parts = std::min<std::size_t>(8, rowids.size() / 16);
    const std::size_t step = (rowids.size() + parts - 1) / parts;
    std::vector<std::vector<Ranked>> results(parts);
    std::vector<char> done(parts, 0);
    const ScanPool::Part part = [&](std::size_t t, std::size_t slot) {
        const std::size_t from = std::min(rowids.size(), t * step), to = std::min(rowids.size(), (t + 1) * step);
        const auto share = std::span(rowids).subspan(from, to - from);
        if (slot == 0) {  // the caller, in its own snapshot
            done[t] = read_distances(conn, q, share, results[t]).has_value();
            return;
        }
        db::Connection* own = pool->connection(slot);
        if (!own) return;  // read by the caller afterwards
        auto snapshot = own->begin_read();
        if (!snapshot) return;
        done[t] = read_distances(*own, q, share, results[t]).has_value();
        (void)snapshot->commit();
    };
    pool->run(parts, part);
    for (std::size_t t = 0; t < parts; ++t) {
        if (!done[t]) {
            results[t].clear();
            const std::size_t from = std::min(rowids.size(), t * step), to = std::min(rowids.size(), (t + 1) * step);
            TRY(read_distances(conn, q, std::span(rowids).subspan(from, to - from), results[t]));
        }
        out.insert(out.end(), results[t].begin(), results[t].end());
    }
    return out;
}

// The k nearest of the shortlisted rows by their exact distances, read from the copies,
// with the fields of a hit; none when chunk_vectors must answer instead.
db::DbResult<std::optional<std::vector<VectorRow>>> exact_nearest(db::Connection& conn, const NearestQuery& query,
                                                                  const std::vector<float>& q,
                                                                  const std::optional<std::vector<std::string>>& types,
                                                                  std::vector<std::int64_t> shortlisted,
                                                                  ScanPool* pool, std::stop_token stop) {
    using Answer = std::optional<std::vector<VectorRow>>;
    if (stop.stop_requested()) return Answer{};

    // The reads below share one snapshot: outside a transaction every row read would
    // start a read transaction of its own.
    std::optional<db::Transaction> snapshot;
    if (sqlite3_get_autocommit(conn.handle()))
        if (auto begun = conn.begin_read()) snapshot.emplace(std::move(*begun));

    // Exact distances from the copies.
    std::vector<Ranked> ranked = TRY(exact_distances(conn, pool, q, shortlisted));
    if (stop.stop_requested()) return Answer{};
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.rowid < b.rowid);
    });
    const std::size_t keep = std::min(query.k, ranked.size());
    TRY(order_ties(conn, ranked, keep));
    if (ranked.empty() && keep) return Answer{};
    for (const auto& r : ranked)
        if (r.distance != r.distance) return Answer{};

    std::vector<VectorRow> rows;
    rows.reserve(keep);
    auto stmt = TRY(conn.prepare(
        "SELECT c.chunk_id, c.doc_version_id, c.doc_type, c.language_code, c.project_id, c.text, c.vault_id, "
        "(SELECT vr.embedding_model_id FROM vector_ref vr WHERE vr.vector_rowid = c.vector_rowid) "
        "FROM chunk_vector_copy c WHERE c.vector_rowid = ?"));
    for (std::size_t i = 0; i < keep; ++i) {
        stmt.bind(1, ranked[i].rowid);
        if (!TRY(stmt.step())) {
            sqlite3_reset(stmt.raw());
            return Answer{};  // removed meanwhile: let chunk_vectors answer
        }
        VectorRow row;
        row.rowid = ranked[i].rowid;
        row.chunk_id = stmt.text(0);
        row.doc_version_id = stmt.text(1);
        row.doc_type = stmt.text(2);
        row.language_code = stmt.text(3);
        row.project_id = stmt.text(4);
        row.text = stmt.text(5);
        const std::string vault = stmt.text(6);
        row.model = stmt.optional_text(7);
        row.distance = static_cast<double>(ranked[i].distance);
        sqlite3_reset(stmt.raw());
        // The memory disagrees with the tables: answer from chunk_vectors.
        if (vault != query.vault_id || !contains(types, row.doc_type) || !contains(query.project_ids, row.project_id))
            return Answer{};
        rows.push_back(std::move(row));
    }
    return Answer(std::move(rows));
}

// The rows of the partition that pass the filters, in rowid order.
std::vector<std::int64_t> admitted_rows(const Partition& p, const std::optional<std::vector<std::uint32_t>>& types,
                                        const std::optional<std::vector<std::uint32_t>>& projects) {
    auto admitted = [](const std::optional<std::vector<std::uint32_t>>& allowed, std::uint32_t value) {
        return !allowed || std::find(allowed->begin(), allowed->end(), value) != allowed->end();
    };
    std::vector<std::int64_t> out;
    out.reserve(p.live());
    for (std::size_t i = 0; i < p.rowids.size(); ++i)
        if (!Partition::is_hole(p.headers[i]) && admitted(types, p.doc_types[i]) && admitted(projects, p.projects[i]))
            out.push_back(p.rowids[i]);
    return out;
}

}  // namespace

db::DbResult<std::optional<std::vector<VectorRow>>> nearest_from_index(db::Connection& conn, const NearestQuery& query,
                                                                       std::stop_token stop) {
    using Answer = std::optional<std::vector<VectorRow>>;
    auto state = state_for(conn.handle());
    if (!state || query.k == 0 || query.k > kMaxK) return Answer{};
    if (query.embedding.size() > kVectorDimensions) return Answer{};
    std::vector<float> q(kVectorDimensions, 0.0f);
    std::copy(query.embedding.begin(), query.embedding.end(), q.begin());
    double squares = 0;
    for (float x : q) squares += static_cast<double>(x) * x;
    if (!(squares > 0) || !std::isfinite(squares)) return Answer{};  // zero or not finite
    const std::optional<std::vector<std::string>> types =
        query.doc_types.empty() ? std::nullopt : std::optional<std::vector<std::string>>(query.doc_types);

    std::vector<std::int64_t> shortlisted;
    {
        std::shared_lock lock(state->mutex);
        if (state->status != Status::Ready) return Answer{};
        auto p = state->partitions.find(query.vault_id);
        const std::size_t size = p == state->partitions.end() ? 0 : p->second.live();
        if (size < std::max<std::size_t>(state->options.exact_below, 1)) return Answer{};
        auto ids = [](const Interner& interner, const std::optional<std::vector<std::string>>& texts) {
            std::optional<std::vector<std::uint32_t>> out;
            if (!texts) return out;
            out.emplace();
            for (const auto& t : *texts)
                if (auto id = interner.find(t)) out->push_back(*id);
            return out;
        };
        const auto type_ids = ids(state->doc_types, types);
        const auto project_ids = ids(state->projects, query.project_ids);
        if (size <= query.k) {
            // Every row is re-ranked: the codes have nothing to decide.
            shortlisted = admitted_rows(p->second, type_ids, project_ids);
            lock.unlock();
            return exact_nearest(conn, query, q, types, std::move(shortlisted), state->scan_pool.get(), stop);
        }
        detail::QueryTable table(q);
        if (!table.usable()) return Answer{};
        const std::size_t cap =
            std::min(state->options.max_candidates, std::max(state->options.min_candidates, 4 * query.k));
        shortlisted = shortlist(p->second, table, state->options.sigmas, type_ids, project_ids, query.k, cap,
                                state->scan_pool.get(), state->options.scan_threads);
    }
    return exact_nearest(conn, query, q, types, std::move(shortlisted), state->scan_pool.get(), stop);
}

}  // namespace lumeth::indexing
