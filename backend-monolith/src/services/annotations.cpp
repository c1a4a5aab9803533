/*
 * Creates, lists and deletes the annotations of a document, each with an optional anchor that
 * marks a span. Creating one either reuses an anchor of the same document or writes a new one in
 * the same transaction as the annotation. Deleting one also removes its anchor once no annotation
 * uses it and no other table refers to it. The cleanup hook removes annotations in bulk and finds
 * many of them through the anchor table, so it has to run while the anchors still exist.
 */
#include "lumeth/backend/services/annotations.h"

#include <sqlite3.h>

#include "lumeth/backend/lib/request_helpers.h"
#include "lumeth/backend/services/anchors.h"
#include "lumeth/base/time.h"

namespace lumeth::annotations {
namespace {

// A document that is missing, deleted or in another vault gives the same not-found error, so the
// answer does not tell these cases apart.
Result<void, AppError> require_live_document(db::Connection& conn, const VaultId& vault_id, const std::string& doc_id) {
    auto found = conn.exists("SELECT 1 FROM document WHERE doc_id = ? AND vault_id = ? AND deleted_at IS NULL", doc_id,
                             vault_id.str());
    if (!found) return lumeth::database_error(found.error());
    if (!*found) return std::unexpected(AppError::not_found("Document not found: " + doc_id));
    return {};
}

}  // namespace

// Stops at the first field that is too long, in the order type, comment, quote. Absent optional
// fields are skipped.
Result<void, AppError> check_annotation_lengths(const CreateAnnotationRequest& request) {
    TRY(max_length_error("annotation_type", request.type, kMaxTypeChars));
    if (request.comment) TRY(max_length_error("comment", *request.comment, kMaxCommentChars));
    if (request.quote) TRY(max_length_error("quote", *request.quote, kMaxQuoteChars));
    return {};
}

Result<Annotation, AppError> create_annotation(db::Pool& pool, const VaultId& vault_id,
                                               const CreateAnnotationRequest& request) {
    const std::string& type = request.type;
    // The comparison is exact, so "Highlight" with a capital is refused. It comes first because it
    // needs no connection.
    if (type != "highlight" && type != "comment" && type != "bookmark")
        return std::unexpected(AppError::bad_request("annotation_type must be 'highlight', 'comment', or 'bookmark'"));

    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    db::Connection& c = **conn;
    TRY(require_live_document(c, vault_id, request.target_doc_id));

    std::optional<std::string> anchor_id;
    bool new_span = false;
    // An anchor ID takes precedence, and any offsets sent with it are ignored. Without one, a
    // start and end together ask for a new anchor; otherwise the annotation has no anchor and
    // belongs to the document as a whole.
    if (request.anchor_id) {
        auto owner = c.query_text("SELECT doc_id FROM anchor WHERE anchor_id = ?", *request.anchor_id);
        if (!owner) return lumeth::database_error(owner.error());
        if (!*owner) return std::unexpected(AppError::not_found("Anchor not found: " + *request.anchor_id));
        // Keeps an annotation from pointing at a span in a document other than its target.
        if (**owner != request.target_doc_id)
            return std::unexpected(AppError::bad_request("Anchor does not belong to the target document"));
        anchor_id = request.anchor_id;
    } else if (request.start_offset && request.end_offset) {
        if (*request.start_offset < 0 || *request.end_offset < *request.start_offset)
            return std::unexpected(AppError::bad_request("Invalid offset range"));
        // Only noted here; the row itself is written inside the transaction below, together with
        // the annotation.
        new_span = true;
    }

    // Takes SQLite's write lock at the start instead of at the first insert. Both inserts become
    // visible with the one commit, so a failed annotation does not leave a new anchor behind.
    auto tx = c.begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    if (new_span) {
        // The anchor must be inserted before the annotation that refers to it. It is tied to the
        // document only, with no version or chunk.
        anchor_id = new_uuid_v4();
        if (auto r = c.execute(anchors::kInsertAnchor, *anchor_id, request.target_doc_id, nullptr, nullptr,
                               *request.start_offset, *request.end_offset, request.quote);
            !r)
            return lumeth::internal_error("Failed to create anchor: ", r.error());
    }
    // The insert binds the fields of this object, so the caller gets back the same ID and creation
    // time that are stored.
    Annotation annotation{new_uuid_v4(), request.target_doc_id, anchor_id,    type,
                          request.comment, request.color,       now_rfc3339()};
    if (auto r = c.execute("INSERT INTO annotation (annotation_id, target_doc_id, anchor_id, annotation_type, comment, "
                           "color, created_at) \n         VALUES (?, ?, ?, ?, ?, ?, ?)",
                           annotation.annotation_id, annotation.target_doc_id, annotation.anchor_id, annotation.type,
                           annotation.comment, annotation.color, annotation.created_at);
        !r)
        return lumeth::internal_error("Failed to create annotation: ", r.error());
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return annotation;
}

// Newest first and without paging. The document is checked beforehand, so an unknown one is an
// error while a known one without annotations gives an empty list.
Result<AnnotationList, AppError> list_annotations(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    TRY(require_live_document(**conn, vault_id, doc_id.str()));
    auto stmt = (*conn)->prepare(
        "\n        SELECT \n            ann.annotation_id, ann.target_doc_id, ann.annotation_type, \n            "
        "ann.comment, ann.color, ann.created_at,\n            a.anchor_id, a.start_offset, a.end_offset, a.quote\n     "
        "   FROM annotation ann\n        LEFT JOIN anchor a ON ann.anchor_id = a.anchor_id\n        WHERE "
        "ann.target_doc_id = ?\n        ORDER BY ann.created_at DESC\n        ");
    if (!stmt) return lumeth::database_error(stmt.error());
    stmt->bind_all(doc_id.str());
    AnnotationList list;
    while (true) {
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        if (!*row) break;
        AnnotationWithAnchor item;
        item.annotation_id = stmt->text(0);
        item.target_doc_id = stmt->text(1);
        item.type = stmt->text(2);
        item.comment = stmt->optional_text(3);
        item.color = stmt->optional_text(4);
        item.created_at = stmt->text(5);
        // Column 6 is the anchor's own ID from the LEFT JOIN. It is null when the annotation has
        // no anchor, and the offsets are then null too and must not be read as 0.
        if (!stmt->is_null(6))
            item.anchor = AnnotationAnchor{stmt->text(6), static_cast<std::int32_t>(stmt->int64(7)),
                                           static_cast<std::int32_t>(stmt->int64(8)), stmt->optional_text(9)};
        list.items.push_back(std::move(item));
    }
    list.total = static_cast<std::int64_t>(list.items.size());
    return list;
}

// The vault is checked through the target document, so an annotation in another vault counts as
// not found. Unlike create and list, this does not require the document to be live.
Result<void, AppError> delete_annotation(db::Pool& pool, const VaultId& vault_id, const std::string& annotation_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    db::Connection& c = **conn;
    std::optional<std::string> anchor_id;
    {
        auto stmt = c.prepare(
            "\n        SELECT ann.annotation_id, ann.anchor_id\n        FROM annotation ann\n        JOIN document d ON "
            "ann.target_doc_id = d.doc_id\n        WHERE ann.annotation_id = ? AND d.vault_id = ?\n        ");
        if (!stmt) return lumeth::database_error(stmt.error());
        stmt->bind_all(annotation_id, vault_id.str());
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        if (!*row) return std::unexpected(AppError::not_found("Annotation not found: " + annotation_id));
        // The anchor ID has to be read now, since the row that holds it is deleted below.
        anchor_id = stmt->optional_text(1);
    }

    auto tx = c.begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    if (auto r = c.execute("DELETE FROM annotation WHERE annotation_id = ?", annotation_id); !r)
        return lumeth::internal_error("Failed to delete annotation: ", r.error());
    if (anchor_id) {
        // Counted after the delete and in the same transaction, so the removed annotation is no
        // longer included. With two annotations on one anchor, deleting the first finds 1 and
        // keeps the anchor; deleting the second finds 0 and tries to remove it.
        auto users = c.query_int("SELECT COUNT(*) FROM annotation WHERE anchor_id = ?", *anchor_id);
        if (!users) return lumeth::database_error(users.error());
        if (users->value_or(0) == 0) {
            // Other tables (relation evidence, entity mentions, the extraction's and the graph's
            // anchor lists) may still refer to the anchor; the enforced foreign keys refuse the
            // delete then, and the anchor stays for them while the annotation goes.
            auto r = c.execute("DELETE FROM anchor WHERE anchor_id = ?", *anchor_id);
            // Only the foreign key refusal is tolerated. SQLite undoes just the refused statement,
            // so the transaction stays open and the annotation's delete can still be committed.
            if (!r && r.error().extended_code != SQLITE_CONSTRAINT_FOREIGNKEY)
                return lumeth::internal_error("Failed to delete orphaned anchor: ", r.error());
        }
    }
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return {};
}

indexing::CleanupHook annotation_cleanup_hook() {
    return {"annotations",
            [](db::Connection& conn, const std::string&, const std::string& version) -> db::DbResult<void> {
                // Reaches annotations only through anchors tied to the version or its chunks.
                // Those without an anchor, or with an anchor on the document alone, outlive the
                // version.
                TRY(conn.execute("DELETE FROM annotation WHERE anchor_id IN (SELECT anchor_id FROM anchor WHERE "
                                 "doc_version_id = ?1 OR chunk_id IN (SELECT chunk_id FROM chunk WHERE "
                                 "doc_version_id = ?1))",
                                 version));
                return {};
            },
            [](db::Connection& conn, const std::string& doc_id, const std::string&) -> db::DbResult<void> {
                // The first condition also catches annotations without an anchor. The second
                // catches any that use one of this document's anchors, which would otherwise block
                // the removal of that anchor.
                TRY(conn.execute("DELETE FROM annotation WHERE target_doc_id = ?1 OR anchor_id IN "
                                 "(SELECT anchor_id FROM anchor WHERE doc_id = ?1)",
                                 doc_id));
                return {};
            }};
}

}  // namespace lumeth::annotations
