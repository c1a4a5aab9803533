/*
 * Stores generated JSON payloads per document and artifact type, and finds, outdates or removes
 * them. The overloads taking a pool borrow a connection and call the one taking a connection,
 * which callers can use to make the write part of their own transaction. Rows are added as fresh
 * and later either flagged stale, replaced or deleted by the cleanup hook.
 */
#include "lumeth/backend/services/derived_artifacts.h"

#include "lumeth/base/rows.h"

namespace lumeth::derived_artifacts {

db::DbResult<void> mark_stale(db::Pool& pool, const std::string& doc_id, std::string_view artifact_type) {
    auto conn = TRY(pool.acquire());
    return mark_stale(*conn, doc_id, artifact_type);
}

db::DbResult<void> mark_stale(db::Connection& conn, const std::string& doc_id, std::string_view artifact_type) {
    // The test on is_stale means a repeated call rewrites no rows. Finding nothing to mark is a
    // success too.
    TRY(conn.execute(
        "UPDATE derived_artifact SET is_stale = 1 WHERE doc_id = ? AND artifact_type = ? AND is_stale = 0", doc_id,
        artifact_type));
    return {};
}

db::DbResult<void> insert_artifact(db::Pool& pool, const NewArtifact& artifact) {
    auto conn = TRY(pool.acquire());
    return insert_artifact(*conn, artifact);
}

db::DbResult<void> insert_artifact(db::Connection& conn, const NewArtifact& artifact) {
    TRY(
        conn.execute("INSERT INTO derived_artifact (artifact_id, doc_id, doc_version_id, artifact_type, json_payload, "
                      "model_id, prompt_version, created_at, is_stale) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)",
                      artifact.artifact_id, artifact.doc_id, artifact.doc_version_id, artifact.artifact_type,
                      artifact.json_payload, artifact.model_id, artifact.prompt_version, artifact.created_at));
    return {};
}

// Removes all rows of this document and type, whatever their version, and leaves just the new one.
// The DELETE and the INSERT are separate statements, so the caller needs an open transaction on
// conn for them to succeed or fail together.
db::DbResult<void> replace_artifact(db::Connection& conn, const NewArtifact& artifact) {
    TRY(conn.execute("DELETE FROM derived_artifact WHERE doc_id = ? AND artifact_type = ?", artifact.doc_id,
                     artifact.artifact_type));
    TRY(conn.execute("INSERT INTO derived_artifact (artifact_id, doc_id, doc_version_id, artifact_type, json_payload, "
                     "model_id, prompt_version, created_at, is_stale) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)",
                     artifact.artifact_id, artifact.doc_id, artifact.doc_version_id, artifact.artifact_type,
                     artifact.json_payload, artifact.model_id, artifact.prompt_version, artifact.created_at));
    return {};
}

// Gives the payloads of one type added after the newest row of since_type, oldest first. With rows
// 3 and 8 of the wanted type and row 5 of since_type, only row 8 is returned. If since_type has no
// row, COALESCE gives 0 and all rows of the wanted type qualify. The numbered parameters let
// doc_id be bound once and used twice.
db::DbResult<std::vector<std::string>> payloads_since(db::Pool& pool, const std::string& doc_id,
                                                      std::string_view artifact_type, std::string_view since_type) {
    auto conn = TRY(pool.acquire());
    // Row ids grow with every insert, so they order a document's rows even within one second.
    return db::query_texts(*conn,
                           "SELECT json_payload FROM derived_artifact WHERE doc_id = ?1 AND artifact_type = ?2 AND "
                           "rowid > COALESCE((SELECT MAX(rowid) FROM derived_artifact WHERE doc_id = ?1 AND "
                           "artifact_type = ?3), 0) ORDER BY rowid",
                           doc_id, artifact_type, since_type);
}

db::DbResult<std::optional<std::string>> newest_payload(db::Pool& pool, const std::string& doc_id,
                                                        const std::string& vault_id, std::string_view artifact_type) {
    auto conn = TRY(pool.acquire());
    // The join ties the artifact to its document, so a document in another vault or one marked
    // deleted yields no payload even though its artifact rows exist. Stale rows are not left out.
    return conn->query_text(
        "SELECT da.json_payload FROM derived_artifact da JOIN document d ON d.doc_id = da.doc_id WHERE da.doc_id = ? "
        "AND da.artifact_type = ? AND d.vault_id = ? AND d.deleted_at IS NULL ORDER BY da.created_at DESC LIMIT 1",
        doc_id, artifact_type, vault_id);
}

indexing::CleanupHook artifact_cleanup_hook() {
    return {
        "derived artifacts",
        [](db::Connection& conn, const std::string& doc_id, const std::string& version) -> db::DbResult<void> {
            // For a single version: artifacts made from the document's other versions stay.
            TRY(conn.execute("DELETE FROM derived_artifact WHERE doc_id = ? AND doc_version_id = ?", doc_id, version));
            return {};
        },
        [](db::Connection& conn, const std::string& doc_id, const std::string&) -> db::DbResult<void> {
            // For the whole document: the version argument is ignored and artifacts of every
            // version go.
            TRY(conn.execute("DELETE FROM derived_artifact WHERE doc_id = ?", doc_id));
            return {};
        }};
}

}  // namespace lumeth::derived_artifacts
