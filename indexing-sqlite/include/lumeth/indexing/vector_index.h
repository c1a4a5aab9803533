// The fast nearest-neighbour search beside chunk_vectors. chunk_vectors stays the store of
// record; once an index has created its two tables in the database, every write of
// chunk_vectors also writes, in the same transaction, a 2-bit code of the vector
// (chunk_vector_code) and a plain copy of the row (chunk_vector_copy), keyed by the
// vector's rowid. A VectorIndex holds the codes of one database file in memory (416 bytes
// a vector), scans them for the rows whose estimated distance could place them
// among the k nearest, and re-ranks those with exact distances read from the copy, equal
// to those of chunk_vectors. Opening it loads the codes in the background and checks them against chunk_vectors'
// rowids and the copies' tally (rows written past the index are then repaired), and then keeps
// them current: every transaction that writes the tables hands its changes to the index
// of its database file as it commits. Until it is ready, and for a vault without vectors,
// searches answer from chunk_vectors. A vault of no more vectors than the k asked for is
// re-ranked whole, without the codes. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "lumeth/base/pool.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::indexing {

struct VectorIndexOptions {
    // A vault with fewer vectors than this is searched in chunk_vectors directly. (Its KNN
    // query reads every vector of the file whatever the vault, so the default leaves it
    // only the vaults without vectors.)
    std::size_t exact_below = 1;
    // Rows re-ranked exactly for one query: every row whose error band reaches the k
    // nearest, but no more than max(min_candidates, 4 k), and never more than
    // max_candidates (the rows with the lowest estimates first).
    std::size_t min_candidates = 1024;
    std::size_t max_candidates = 4096;
    // Width of the error band, in standard errors of the estimated distance.
    float sigmas = 3.0f;
    // Threads that scan one query's codes (vaults of 20,000 vectors and more): the caller
    // and a pool of scan_threads - 1 made with the index.
    std::size_t scan_threads = 4;
    // Threads that read the codes at start-up, each a range of rowids on a connection of its
    // own: a large file's code pages lie scattered between those of the vectors, and reads
    // of pages outside the page cache wait on the disk, which serves many at once.
    std::size_t load_threads = 12;
    // From this many codes, once they have grown by a quarter since the code table was last
    // written in one piece, start-up writes it again in one piece after the index is ready.
    std::size_t lay_out_from = 50'000;
};

class VectorIndex {
public:
    // Opens the index of the pool's database file and starts loading it in the background.
    // One index per file and process; a second open of the same file gives the same index.
    static std::shared_ptr<VectorIndex> open(db::PoolHandle pool, VectorIndexOptions options = {});
    ~VectorIndex();
    VectorIndex(const VectorIndex&) = delete;
    VectorIndex& operator=(const VectorIndex&) = delete;

    bool ready() const;
    // Waits until the index is ready (true) or `timeout` passes.
    bool wait_ready(std::chrono::milliseconds timeout) const;

    struct Stats {
        std::size_t vectors = 0;
        std::size_t memory_bytes = 0;  // what the in-memory codes take
        std::size_t repaired = 0;      // rows written or removed by the last start-up check
        // The check against chunk_vectors' rowids and the copies' tally, and the repair when
        // it failed.
        std::chrono::milliseconds check_time{0};
        std::chrono::milliseconds load_time{0};
        // When the start-up wrote the code table again in one piece (after it was ready).
        std::optional<std::chrono::milliseconds> layout_time;
        bool settled = false;  // the start-up's work after ready (layout, recoding) is done
    };
    Stats stats() const;

    struct State;

private:
    explicit VectorIndex(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// One row of a nearest-neighbour answer, with what chunk_vectors holds for it.
struct VectorRow {
    std::int64_t rowid = 0;
    std::string chunk_id;
    std::string doc_version_id;
    std::string doc_type;
    std::string language_code;
    std::string project_id;
    std::string text;
    double distance = 0;
    std::optional<std::string> model;  // the embedding model of its vector_ref row
};

struct NearestQuery {
    std::string vault_id;
    std::span<const float> embedding;
    std::size_t k = 0;
    std::optional<std::vector<std::string>> project_ids;  // when set: only these project_id texts
    std::vector<std::string> doc_types;                   // when not empty: only these
};

// The fields of one row of chunk_vectors.
struct VectorRowInput {
    std::string chunk_id;
    std::string doc_version_id;
    std::string vault_id;
    std::string doc_type;
    std::string language_code;
    std::string project_id;
    std::string text;
};

// Writes one vector row, to chunk_vectors and the index tables, inside the caller's
// transaction, and gives its rowid. For loading vectors in bulk (benchmarks, tests);
// indexing itself writes through embed_document_chunks.
db::DbResult<std::int64_t> insert_vector_row(db::Connection& conn, const VectorRowInput& row,
                                             std::span<const float> vector);
// Removes one vector row (chunk_vectors and the index tables) inside the caller's
// transaction; gives whether it existed.
db::DbResult<bool> delete_vector_row(db::Connection& conn, std::int64_t rowid);

// The k nearest vectors of the vault under the filters, nearest first, as the KNN query of
// chunk_vectors would give them, answered by the index of `conn`'s database file. None when
// that index cannot answer (not open or not ready, a small vault, equal distances whose
// order only chunk_vectors knows, a query vector that is zero or not finite): the caller
// then asks chunk_vectors.
db::DbResult<std::optional<std::vector<VectorRow>>> nearest_from_index(db::Connection& conn, const NearestQuery& query,
                                                                       std::stop_token stop = {});

}  // namespace lumeth::indexing
