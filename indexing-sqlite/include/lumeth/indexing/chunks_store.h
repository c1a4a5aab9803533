// The chunk store: `chunk` rows (one per chunk of a version's chunking, kept until the
// version is cleaned up) and the routine every indexing job ends in, index_text_chunks,
// which chunks a text and writes its chunk rows, keyword rows and vectors; and the test
// other areas ask before they point at a chunk. Thread-safe; holds one pooled connection
// at a time and none across an embedding call.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/domain/indexing/chunking.h"
#include "lumeth/indexing/embeddings.h"
#include "lumeth/indexing/keyword_index.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::indexing {

// Chunks `text` and writes (insert or replace) the version's chunk rows, with their
// previews and no token estimate, in one IMMEDIATE transaction; then replaces its keyword
// rows; then (when `store` is given) embeds the chunks into the vector table. Each step's
// failure ends the routine with that step's error (the chunk rows' reads "Internal server
// error: Failed to upsert chunk: <database error>"); the steps before it stay done.
Status index_text_chunks(db::Pool& pool, const EmbeddingStore* store, const ChunkIndexTarget& target,
                         std::string_view text);

// One version to index, with its text.
struct ChunkIndexItem {
    ChunkIndexTarget target;
    std::string text;
};

// Most chunks indexed together in one call of index_text_chunks_together.
inline constexpr std::size_t kMaxChunksTogether = 256;

// How one version of index_text_chunks_together came out.
struct ChunkIndexOutcome {
    // False when nothing of it was written: the caller indexes it alone, which reports any
    // failure.
    bool written = false;
    // Its vault's embedding call failed: its chunk and keyword rows are written without
    // vectors, and this is the error index_text_chunks gives for the version alone.
    std::optional<Error> error;
};

// Indexes several versions as index_text_chunks indexes each, leaving the same rows, but
// with one embedding request per vault and every chunk row, keyword row and vector of all
// of them in one write transaction (each version's check is asked inside it). Gives one
// outcome per item. Nothing is written for more than kMaxChunksTogether chunks in all or a
// failure of the database; a vault whose embedding call fails takes that failure for its
// own versions alone, and the other vaults' versions are written with their vectors. A
// vault whose embedding model only the provider's answer tells learns it from the first
// answer, as one version alone does.
std::vector<ChunkIndexOutcome> index_text_chunks_together(db::Pool& pool, const EmbeddingStore* store,
                                                          std::span<const ChunkIndexItem> items);

// Whether a chunk of that id belongs to that version (the caller's connection, read only).
db::DbResult<bool> chunk_in_version(db::Connection& conn, std::string_view chunk_id, std::string_view doc_version_id);

}  // namespace lumeth::indexing
