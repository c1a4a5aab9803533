/*
 * Answers whether a document version is current and deletes a version's rows from the index
 * tables. Removal works from the dependent rows inwards: vectors, their references, keyword rows,
 * and last the chunk rows by which the first two are found.
 */
#include "lumeth/indexing/version_guard.h"

#include <vector>

#include "lumeth/indexing/embeddings.h"
#include "vector_copy.h"

namespace lumeth::indexing::detail {

db::DbResult<VersionState> version_state(const VersionCheck& check, db::Connection& conn,
                                         const std::string& doc_version_id) {
    // With no check set, every version counts as current and the database is not asked.
    if (!check) return VersionState::Current;
    return check(conn, doc_version_id);
}

db::DbResult<std::uint64_t> delete_keyword_rows(db::Connection& conn, const std::string& doc_version_id) {
    std::vector<std::int64_t> rowids;
    {
        // The rowids are gathered first, so this statement is gone before the deletes begin.
        auto select = TRY(conn.prepare("SELECT fts_rowid FROM chunk_fts_row WHERE doc_version_id = ?"));
        select.bind(1, doc_version_id);
        while (TRY(select.step())) rowids.push_back(select.int64(0));
    }
    if (rowids.empty()) return 0;
    // Counts chunk_fts rows only: three mapped rowids that delete one row each give 3, not 6.
    std::uint64_t removed = 0;
    for (auto rowid : rowids)
        removed += static_cast<std::uint64_t>(TRY(conn.execute("DELETE FROM chunk_fts WHERE rowid = ?", rowid)));
    TRY(conn.execute("DELETE FROM chunk_fts_row WHERE doc_version_id = ?", doc_version_id));
    return removed;
}

db::DbResult<void> drop_version_rows(db::Connection& conn, const std::string& doc_version_id) {
    if (TRY(has_vector_table(conn))) {
        std::vector<std::int64_t> rowids;
        {
            auto stmt = TRY(conn.prepare(
                "SELECT vr.vector_rowid FROM chunk c JOIN vector_ref vr ON vr.chunk_id = c.chunk_id "
                "WHERE c.doc_version_id = ? AND vr.vector_rowid IS NOT NULL"));
            stmt.bind(1, doc_version_id);
            while (TRY(stmt.step())) rowids.push_back(stmt.int64(0));
        }
        for (auto rowid : rowids) {
            TRY(conn.execute("DELETE FROM chunk_vectors WHERE rowid = ?", rowid));
            TRY(delete_vector_copy(conn, rowid));
        }
    }
    // Runs even without a vector table, and also clears references whose vector_rowid is NULL,
    // which the loop above skips.
    TRY(conn.execute("DELETE FROM vector_ref WHERE chunk_id IN (SELECT chunk_id FROM chunk WHERE doc_version_id = ?)",
                     doc_version_id));
    TRY(delete_keyword_rows(conn, doc_version_id));
    TRY(conn.execute("DELETE FROM chunk WHERE doc_version_id = ?", doc_version_id));
    return {};
}

}  // namespace lumeth::indexing::detail
