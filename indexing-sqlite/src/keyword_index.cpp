/*
 * Writes, deletes and searches the full-text rows of document versions. Each text row in chunk_fts
 * is paired with a row in chunk_fts_row that records its rowid under the version's id, and both
 * are written together so that the pair stays complete. Replacing a version's rows first checks,
 * inside the write transaction, that the version is still current. Deletion works version by
 * version, and search reads chunk_fts alone.
 */
#include "lumeth/indexing/keyword_index.h"

#include "lumeth/indexing/db_errors.h"
#include "lumeth/indexing/version_guard.h"
#include "index_writes.h"

namespace lumeth::indexing {
namespace {

using detail::internal;

}  // namespace

namespace detail {

// Adds without clearing: a version that already has rows must go through write_keyword_rows, or
// its old text stays searchable beside the new. The first failed statement ends the loop, and the
// rows already written are left to the caller's transaction.
db::DbResult<void> insert_keyword_rows(db::Connection& conn, const ChunkIndexTarget& target,
                                       std::span<const Chunk> chunks) {
    for (const auto& chunk : chunks) {
        const auto chunk_id = compute_chunk_id(target.doc_version_id, chunk.ordinal, chunk.content_hash);
        TRY(conn.execute(
            "INSERT INTO chunk_fts (chunk_id, doc_version_id, doc_id, vault_id, doc_type, language_code, title, body) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            chunk_id, target.doc_version_id, target.doc_id, target.vault_id, target.doc_type, target.language_code,
            target.title, chunk.text));
        // The rowid must be read straight after the chunk_fts insert, because another insert on
        // this connection would replace it and the pair would point at the wrong text.
        TRY(conn.execute("INSERT INTO chunk_fts_row (fts_rowid, doc_version_id, chunk_id) VALUES (?, ?, ?)",
                         conn.last_insert_rowid(), target.doc_version_id, chunk_id));
    }
    return {};
}

db::DbResult<void> write_keyword_rows(db::Connection& conn, const ChunkIndexTarget& target,
                                      std::span<const Chunk> chunks) {
    TRY(delete_keyword_rows(conn, target.doc_version_id));
    return insert_keyword_rows(conn, target, chunks);
}

}  // namespace detail

// The immediate transaction takes the write lock before the version's state is read, so no other
// writer can retire the version between the check and the inserts.
Status replace_keyword_index_rows(db::Pool& pool, const ChunkIndexTarget& target, std::span<const Chunk> chunks) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(internal("Failed to begin keyword index tx", conn.error()));
    auto tx = (*conn)->begin_immediate();
    if (!tx) return std::unexpected(internal("Failed to begin keyword index tx", tx.error()));
    auto state = detail::version_state(target.check, **conn, target.doc_version_id);
    if (!state) return std::unexpected(internal("Failed to read the version's state", state.error()));
    // A version that is no longer current counts as success and gets no new rows. Only a version
    // that is gone has its rows dropped here.
    if (*state != VersionState::Current) {
        // A newer version's job or the deletion already took this version's rows away.
        if (*state == VersionState::Gone)
            if (auto dropped = detail::drop_version_rows(**conn, target.doc_version_id); !dropped)
                return std::unexpected(internal("Failed to clear keyword index rows", dropped.error()));
        if (auto done = tx->commit(); !done)
            return std::unexpected(internal("Failed to commit keyword index tx", done.error()));
        return {};
    }
    // The same two steps as write_keyword_rows, called separately so that each failure carries its
    // own message.
    if (auto cleared = detail::delete_keyword_rows(**conn, target.doc_version_id); !cleared)
        return std::unexpected(internal("Failed to clear keyword index rows", cleared.error()));
    if (auto written = detail::insert_keyword_rows(**conn, target, chunks); !written)
        return std::unexpected(internal("Failed to insert keyword index row", written.error()));
    if (auto done = tx->commit(); !done)
        return std::unexpected(internal("Failed to commit keyword index tx", done.error()));
    return {};
}

// Each version is deleted in its own transaction, which keeps the write lock short. If the second
// of three ids fails, the first stays deleted and the caller gets the error instead of a count.
// Running the call again is harmless, since ids without rows are skipped.
Result<std::uint64_t, Error> delete_chunk_fts(db::Pool& pool, std::span<const std::string> doc_version_ids) {
    if (doc_version_ids.empty()) return 0;
    constexpr std::string_view kWhat = "Failed to delete keyword index rows";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(internal(kWhat, conn.error()));
    std::uint64_t total = 0;
    for (const auto& id : doc_version_ids) {
        // Stripped versions have no book rows: one index probe, no write transaction.
        auto any = (*conn)->exists("SELECT 1 FROM chunk_fts_row WHERE doc_version_id = ?", id);
        if (!any) return std::unexpected(internal(kWhat, any.error()));
        if (!*any) continue;
        auto tx = (*conn)->begin_immediate();
        if (!tx) return std::unexpected(internal(kWhat, tx.error()));
        auto removed = detail::delete_keyword_rows(**conn, id);
        if (!removed) return std::unexpected(internal(kWhat, removed.error()));
        if (auto done = tx->commit(); !done) return std::unexpected(internal(kWhat, done.error()));
        total += *removed;
    }
    return total;
}

// FTS5 gives better matches a smaller bm25 value, so the ascending order puts the best hit first.
// A title match weighs 6.0 against 1.6 for the body.
Result<std::vector<KeywordHit>, Error> keyword_search(db::Pool& pool, const KeywordQuery& query) {
    // bm25 weights go by column position, the six UNINDEXED columns included.
    std::string sql =
        "SELECT chunk_id, doc_version_id, doc_id, doc_type, title, "
        "bm25(chunk_fts, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 6.0, 1.6) AS score "
        "FROM chunk_fts WHERE chunk_fts MATCH ? AND vault_id = ?";
    // Only the number of types shapes the SQL text; the values are bound below. An empty list
    // means no filter on type.
    if (!query.doc_types.empty()) sql += " AND doc_type IN (" + db::placeholders(query.doc_types.size()) + ")";
    sql += " ORDER BY score LIMIT ?";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(detail::with_context("Keyword search failed", conn.error()));
    auto stmt = (*conn)->prepare_uncached(sql);
    if (!stmt) return std::unexpected(detail::with_context("Keyword search failed", stmt.error()));
    // Binding follows the order of the placeholders: match, vault, types, limit. With two types
    // the limit is parameter 5.
    int index = 1;
    stmt->bind(index++, query.match);
    stmt->bind(index++, query.vault_id);
    for (const auto& type : query.doc_types) stmt->bind(index++, type);
    stmt->bind(index, static_cast<std::int64_t>(query.limit));
    std::vector<KeywordHit> hits;
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(detail::with_context("Keyword search failed", row.error()));
        if (!*row) break;
        hits.push_back(
            KeywordHit{stmt->text(0), stmt->text(1), stmt->text(2), stmt->text(3), stmt->text(4), stmt->real(5)});
    }
    return hits;
}

// Makes one FTS5 string of the text, so that words such as AND or a star are not read as query
// operators. Inner quotes are doubled: a"b becomes "a""b", and empty text becomes "".
std::string quote_fts_phrase(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace lumeth::indexing
