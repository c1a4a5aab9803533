// The keyword index of chunks: the FTS5 table `chunk_fts` (one row per chunk of a
// version's latest chunking) with the rowid book `chunk_fts_row`, through which rows are
// replaced and deleted by rowid. Also the keyword search over it. Functions take the pool
// and hold one connection at a time; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/domain/indexing/chunking.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"
#include "lumeth/indexing/version_guard.h"

namespace lumeth::indexing {

// What an indexing job hands to the chunk writer: the document and version whose text is
// indexed, with what the keyword and vector rows carry.
struct ChunkIndexTarget {
    std::string doc_id;
    std::string doc_version_id;
    std::string vault_id;
    std::string doc_type;       // "note", "source", "output" or "think_session"
    std::string language_code;  // of the whole text
    std::string title;          // the keyword row's title
    VersionCheck check;         // asked before each write (empty: always current)
};

// Replaces the version's keyword rows by one row per chunk (the chunk's whole text as
// body), in one IMMEDIATE transaction: on failure the version keeps its rows from before.
// A version the target's check finds superseded gets no rows; one that is gone loses all
// its index rows instead. Errors read "Internal server error: Failed to ...: <database error>".
Status replace_keyword_index_rows(db::Pool& pool, const ChunkIndexTarget& target, std::span<const Chunk> chunks);

// Deletes the keyword rows of each listed version (each version in its own transaction,
// in list order) and gives the number of rows removed. Versions already stripped cost one
// index probe. The first failure ends the loop with "Internal server error: Failed to
// delete keyword index rows: <database error>"; deletions before it stay.
Result<std::uint64_t, Error> delete_chunk_fts(db::Pool& pool, std::span<const std::string> doc_version_ids);

// --- search ------------------------------------------------------------------------------

struct KeywordQuery {
    std::string vault_id;
    // An FTS5 match expression over `title` and `body`, built by the caller (it must be a
    // valid expression: user text needs quoting first, see quote_fts_phrase).
    std::string match;
    std::vector<std::string> doc_types;  // empty: every type
    std::size_t limit = 20;
};

struct KeywordHit {
    std::string chunk_id;
    std::string doc_version_id;
    std::string doc_id;
    std::string doc_type;
    std::string title;
    double score = 0;  // bm25 with title weighted 6.0 and body 1.6; lower is better
};

// Best matches first. An invalid match expression fails with the database's message.
Result<std::vector<KeywordHit>, Error> keyword_search(db::Pool& pool, const KeywordQuery& query);

// `text` as one FTS5 phrase (double quotes, inner quotes doubled): safe to splice into a
// match expression whatever it holds.
std::string quote_fts_phrase(std::string_view text);

}  // namespace lumeth::indexing
