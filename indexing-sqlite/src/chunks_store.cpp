/*
 * Splits a text into chunks and takes them through the indexes: chunk rows first, then keyword
 * rows, then vectors when a store is given. The same chunk list goes to the three steps, so the
 * ids computed from it agree. The chunk rows are committed before the keyword step starts, so an
 * error in a later step leaves them in place. The row writer is shared with the embedding code,
 * which calls it inside its own transaction and adds a token count.
 */
#include "lumeth/indexing/chunks_store.h"

#include "lumeth/indexing/db_errors.h"
#include "index_writes.h"

namespace lumeth::indexing {
namespace {

Status upsert_chunk_rows(db::Pool& pool, const ChunkIndexTarget& target, std::span<const Chunk> chunks) {
    if (chunks.empty()) return {};
    constexpr std::string_view kWhat = "Failed to upsert chunk";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(detail::internal(kWhat, conn.error()));
    auto tx = (*conn)->begin_immediate();
    if (!tx) return std::unexpected(detail::internal(kWhat, tx.error()));
    // The version's document moved on meanwhile: its rows are not written again (the
    // steps after this one make the same check).
    auto state = detail::version_state(target.check, **conn, target.doc_version_id);
    if (!state) return std::unexpected(detail::internal(kWhat, state.error()));
    // A version that is no longer current counts as success, since nothing went wrong. Nothing was
    // written in this transaction, so it can end without a commit.
    if (*state != VersionState::Current) return {};
    for (const auto& chunk : chunks) {
        // No token count is known at this step; a chunk that gets a vector has its row written
        // again with an estimate.
        auto done = detail::write_chunk_row(**conn, target.doc_version_id, target.language_code, chunk, std::nullopt);
        if (!done) return std::unexpected(detail::internal(kWhat, done.error()));
    }
    if (auto done = tx->commit(); !done) return std::unexpected(detail::internal(kWhat, done.error()));
    return {};
}

}  // namespace

namespace detail {

// Opens no transaction, so the row stands or falls with the caller's. The id comes from version,
// ordinal and content hash: writing the same chunk again replaces its row instead of adding a
// second.
db::DbResult<void> write_chunk_row(db::Connection& conn, const std::string& doc_version_id,
                                   const std::string& language_code, const Chunk& chunk,
                                   std::optional<std::int64_t> token_count) {
    TRY(conn.execute(
        "INSERT OR REPLACE INTO chunk (chunk_id, doc_version_id, ordinal, start_offset, end_offset, content_hash, "
        "language_code, token_count_est, text_preview) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        compute_chunk_id(doc_version_id, chunk.ordinal, chunk.content_hash), doc_version_id, chunk.ordinal,
        chunk.start_offset, chunk.end_offset, chunk.content_hash, language_code, token_count,
        text_preview(chunk.text)));
    return {};
}

}  // namespace detail

Status index_text_chunks(db::Pool& pool, const EmbeddingStore* store, const ChunkIndexTarget& target,
                         std::string_view text) {
    const auto chunks = chunk_text(text);
    TRY(upsert_chunk_rows(pool, target, chunks));
    TRY(replace_keyword_index_rows(pool, target, chunks));
    // Without a store the text is still indexed by keyword.
    if (store)
        TRY(embed_document_chunks(*store, pool, target.doc_version_id, target.vault_id, target.doc_type,
                                  target.language_code, chunks, target.check));
    return {};
}

// Both values must match, so a chunk id that belongs to another version gives false.
db::DbResult<bool> chunk_in_version(db::Connection& conn, std::string_view chunk_id, std::string_view doc_version_id) {
    return conn.exists("SELECT 1 FROM chunk WHERE chunk_id = ? AND doc_version_id = ?", chunk_id, doc_version_id);
}

}  // namespace lumeth::indexing
