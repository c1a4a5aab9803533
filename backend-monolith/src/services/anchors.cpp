/*
 * Creates, finds and deletes anchors, rows that tie a quote and an offset range to a document and
 * optionally to one version and chunk of it. Requests go through create_anchor, which checks that
 * document, version and chunk belong together before it inserts. The functions that take a
 * connection run on the caller's connection and so can join its transaction. The cleanup hook
 * removes anchors in bulk for a version or a whole document.
 */
#include "lumeth/backend/services/anchors.h"

namespace lumeth::anchors {

Result<Anchor, AppError> create_anchor(db::Pool& pool, const VaultId& vault_id, const CreateAnchorRequest& request) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    return create_anchor(**conn, vault_id, request);
}

// The checks run from the outside in, document in vault, version in document, chunk in version,
// and each relies on the one before it. Nothing is written until all have passed.
Result<Anchor, AppError> create_anchor(db::Connection& c, const VaultId& vault_id, const CreateAnchorRequest& request) {

    auto document = c.exists("SELECT 1 FROM document WHERE doc_id = ? AND vault_id = ? AND deleted_at IS NULL",
                             request.doc_id, vault_id.str());
    if (!document) return lumeth::database_error(document.error());
    if (!*document) return std::unexpected(AppError::not_found("Document not found: " + request.doc_id));

    if (request.doc_version_id) {
        auto version = c.exists("SELECT 1 FROM document_version WHERE doc_version_id = ? AND doc_id = ?",
                                *request.doc_version_id, request.doc_id);
        if (!version) return lumeth::database_error(version.error());
        if (!*version) return std::unexpected(AppError::bad_request("doc_version_id does not belong to doc_id"));
    }
    if (request.chunk_id) {
        // A chunk is verified through its version, so without a version there is nothing to check
        // it against.
        if (!request.doc_version_id)
            return std::unexpected(AppError::bad_request("chunk_id requires doc_version_id"));
        auto chunk = c.exists("SELECT 1 FROM chunk WHERE chunk_id = ? AND doc_version_id = ?", *request.chunk_id,
                              *request.doc_version_id);
        if (!chunk) return lumeth::database_error(chunk.error());
        if (!*chunk) return std::unexpected(AppError::bad_request("chunk_id does not belong to doc_version_id"));
    }
    // An empty range is allowed: 5 to 5 passes, 5 to 4 does not. The end is not compared with the
    // length of the document.
    if (request.start_offset < 0 || request.end_offset < request.start_offset)
        return std::unexpected(AppError::bad_request("Invalid offset range"));

    Anchor anchor{new_uuid_v4(), request.doc_id, request.start_offset, request.end_offset, request.quote};
    if (auto r = c.execute(kInsertAnchor, anchor.anchor_id, request.doc_id, request.doc_version_id, request.chunk_id,
                           request.start_offset, request.end_offset, request.quote);
        !r)
        return std::unexpected(AppError::internal("Failed to create anchor: " + r.error().message));
    return anchor;
}

// Matches the exact quote within the document and ignores offsets. If several anchors share the
// quote, which one comes back is not fixed, since the query has no ordering.
db::DbResult<std::optional<std::string>> anchor_with_quote(db::Connection& conn, const std::string& doc_id,
                                                           const std::string& quote) {
    return conn.query_text("SELECT anchor_id FROM anchor WHERE doc_id = ? AND quote = ? LIMIT 1", doc_id, quote);
}

// Makes none of the checks of create_anchor, so the caller must vouch for the document and the
// range. Version and chunk stay null, so the version cleanup below passes such an anchor by and
// only the document cleanup removes it.
db::DbResult<std::string> insert_document_anchor(db::Connection& conn, const std::string& doc_id,
                                                 std::int32_t start_offset, std::int32_t end_offset,
                                                 const std::string& quote) {
    std::string anchor_id = new_uuid_v4();
    TRY(conn.execute(kInsertAnchor, anchor_id, doc_id, nullptr, nullptr, start_offset, end_offset, quote));
    return anchor_id;
}

// A row that still refers to the anchor through an enforced foreign key makes this fail, and the
// error goes back to the caller.
db::DbResult<void> delete_anchor(db::Connection& conn, const std::string& anchor_id) {
    TRY(conn.execute("DELETE FROM anchor WHERE anchor_id = ?", anchor_id));
    return {};
}

indexing::CleanupHook anchor_cleanup_hook() {
    return {"anchors",
            [](db::Connection& conn, const std::string&, const std::string& version) -> db::DbResult<void> {
                // Anchors can be tied to the version directly or through a chunk. The subquery
                // reads the chunk table, so the version's chunks must still exist when this runs.
                TRY(conn.execute("DELETE FROM anchor WHERE doc_version_id = ?1 "
                                 "OR chunk_id IN (SELECT chunk_id FROM chunk WHERE doc_version_id = ?1)",
                                 version));
                return {};
            },
            [](db::Connection& conn, const std::string& doc_id, const std::string&) -> db::DbResult<void> {
                TRY(conn.execute("DELETE FROM anchor WHERE doc_id = ?", doc_id));
                return {};
            }};
}

}  // namespace lumeth::anchors
