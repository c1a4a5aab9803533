/*
 * Runs two FTS5 searches over chunk_fts, each held to one vault and joined to document so that
 * chunks of deleted documents drop out. best_chunk_matches gives whole chunk bodies in order of
 * relevance, while chunk_excerpts gives short excerpts in no promised order. Both use the caller's
 * connection and return their outcome as a DbResult.
 */
#include "lumeth/backend/services/retrieval/chunk_search.h"

#include "lumeth/base/rows.h"

namespace lumeth::retrieval {

// A title lives in a different table for each kind of document, so three LEFT JOINs try note,
// source and think_session and COALESCE takes the first that is not null. match is bound as a
// value, yet FTS5 still parses it as a query expression, so malformed syntax fails the query.
db::DbResult<std::vector<ChunkMatch>> best_chunk_matches(db::Connection& conn, const VaultId& vault_id,
                                                         const std::string& match, std::int64_t limit) {
    // FTS5's rank is smaller for a better match, hence the ascending order.
    return db::query_rows<ChunkMatch>(conn,
                                      "SELECT chunk_fts.chunk_id, chunk_fts.doc_version_id, chunk_fts.body,\n"
                                      "chunk_fts.doc_id, d.doc_type,\n"
                                      "COALESCE(n.title, s.title, ts.topic, '') as title\n"
                                      "FROM chunk_fts\n"
                                      "JOIN document d ON chunk_fts.doc_id = d.doc_id\n"
                                      "LEFT JOIN note n ON d.doc_id = n.doc_id\n"
                                      "LEFT JOIN source s ON d.doc_id = s.doc_id\n"
                                      "LEFT JOIN think_session ts ON d.doc_id = ts.doc_id\n"
                                      "WHERE chunk_fts MATCH ? AND d.vault_id = ? AND d.deleted_at IS NULL\n"
                                      "ORDER BY rank\n"
                                      "LIMIT ?",
                                      match, vault_id.str(), limit);
}

db::DbResult<std::vector<ChunkExcerpt>> chunk_excerpts(db::Connection& conn, const VaultId& vault_id,
                                                       const std::string& match, std::int64_t limit) {
    // The table is aliased f, but chunk_fts still resolves in MATCH and snippet() because FTS5
    // gives a table a hidden column of its own name. The excerpt is at most 24 tokens without
    // highlight marks. The vault is bound before the match text here, the reverse of
    // best_chunk_matches.
    return db::query_rows<ChunkExcerpt>(conn,
                                        "\n        SELECT\n"
                                        "            f.chunk_id,\n"
                                        "            f.doc_id,\n"
                                        "            f.doc_type,\n"
                                        "            COALESCE(f.title, '') AS title,\n"
                                        "            COALESCE(snippet(chunk_fts, 7, '', '', ' … ', 24), f.body, '') "
                                        "AS snippet\n"
                                        "        FROM chunk_fts f\n"
                                        "        JOIN document d ON d.doc_id = f.doc_id\n"
                                        "        WHERE f.vault_id = ?\n"
                                        "          AND d.deleted_at IS NULL\n"
                                        "          AND chunk_fts MATCH ?\n"
                                        "        LIMIT ?\n        ",
                                        vault_id.str(), match, limit);
}

}  // namespace lumeth::retrieval
