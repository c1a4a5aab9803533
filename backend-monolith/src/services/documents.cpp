/*
 * Runs the SQL over the document table, its versions and the tables joined to it for notes,
 * sources, outputs, sessions and insights. Apart from live_document_vault, which takes a
 * connection from the pool, the public functions work on one passed in, so a caller can group
 * several calls in a transaction. Deleting sets deleted_at and keeps the row; whether a query
 * tests that mark differs from function to function. New text normally becomes a new version row,
 * and the highest version_number is the current one. Functions returning DbResult hand on the
 * database error, while those returning Result turn it into an AppError.
 */
#include "lumeth/backend/services/documents.h"

#include "lumeth/backend/services/note_text.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/unicode.h"

namespace lumeth::documents {
namespace {

// The shared head of the version lookups; it ends in a space so that a WHERE clause can be
// appended directly. deleted_at is selected and not filtered on, so versions of a soft-deleted
// document are still found and the reader of the row has to look at that field.
constexpr std::string_view kVersionColumns =
    "SELECT dv.doc_version_id, dv.doc_id, d.vault_id, d.doc_type, d.project_id, d.deleted_at, dv.version_number, "
    "dv.content_ref, dv.normalized_text_ref, dv.language_code, dv.created_at FROM document_version dv JOIN document d "
    "ON d.doc_id = dv.doc_id ";

// The statements over a candidate list write the vault test as "+d.vault_id": the unary
// plus keeps SQLite from scanning the whole vault by its vault index, so the bound id list
// drives the lookup (measured: 8 ms against 0.3 ms for 100 ids in a vault of 10,000).

// The fields of a document: its kind tables, the latest output version, the insight row
// and the latest document version.
constexpr std::string_view kDocumentFields =
    "SELECT d.doc_id, d.doc_type, d.created_at, d.project_id, "
    "CASE WHEN n.note_type = 'insight' AND ("
    "COALESCE(n.tags, '[]') LIKE '%\"decision\"%' "
    "OR COALESCE(n.tags, '[]') LIKE '%\"key-decision\"%') "
    "THEN d.doc_id ELSE NULL END as decision_id, "
    "COALESCE(dv.language_code, ts.language_code, s.language_code, 'en') as language_code, "
    "COALESCE(n.title, s.title, o.title, ts.topic) as title, "
    "CASE WHEN d.doc_type = 'output' THEN COALESCE(dv.normalized_text_ref, ov.body, o.goal, '') "
    "WHEN d.doc_type = 'think_session' THEN COALESCE(dv.normalized_text_ref, ts.output_summary, '') "
    "ELSE COALESCE(n.body, s.description, dv.normalized_text_ref, '') END as body, "
    "n.note_type, n.source_type, i.status as verification_state, s.source_type as source_type_inner"
    " FROM document d"
    " LEFT JOIN note n ON n.doc_id = d.doc_id"
    " LEFT JOIN source s ON s.doc_id = d.doc_id"
    " LEFT JOIN output o ON o.doc_id = d.doc_id"
    " LEFT JOIN output_version ov ON ov.output_doc_id = d.doc_id AND ov.version_number = "
    "(SELECT MAX(ov2.version_number) FROM output_version ov2 WHERE ov2.output_doc_id = d.doc_id)"
    " LEFT JOIN think_session ts ON ts.doc_id = d.doc_id"
    " LEFT JOIN insight i ON i.doc_id = d.doc_id"
    " LEFT JOIN document_version dv ON dv.doc_id = d.doc_id AND dv.version_number = "
    "(SELECT MAX(dv2.version_number) FROM document_version dv2 WHERE dv2.doc_id = d.doc_id)";

// Archived insights, and draft insights that came from a session, are never loaded.
constexpr std::string_view kInsightRules =
    " AND (n.note_type IS NULL OR n.note_type != 'insight' OR i.status != 'archived')"
    " AND (n.note_type IS NULL OR n.note_type != 'insight' OR i.status != 'draft' OR i.origin != 'session')";

// The candidate list of the statements that read a list of ids in one text: a JSON array
// bound as one value and read by json_each, so each statement has one text whatever the
// list's length and stays in the connection's statement cache (compiling it cost more
// than running it).
constexpr std::string_view kIdList = "(SELECT value FROM json_each(?))";

// Serves the statements whose first placeholder is the vault id and whose second is kIdList. The
// ids {"a", "b"} are bound as the single text ["a","b"], so two parameters are enough for a list
// of any length.
void bind_id_list(db::Stmt& stmt, const std::string& vault_id, const std::vector<std::string>& ids) {
    stmt.bind(1, vault_id);
    stmt.bind(2, dump_json(Json(ids)));
}

// Binds the vault id, then each list in turn.
void bind_lists(db::Stmt& stmt, const std::string& vault_id, const std::vector<std::string>& ids,
                const std::vector<std::string>& more = {}) {
    // SQLite numbers parameters from 1 and the index runs on through both lists. With two ids and
    // one further value, the vault takes 1, the ids take 2 and 3 and the value takes 4. The
    // statement must therefore have its placeholders in that order and in exactly that number.
    int index = 1;
    stmt.bind(index++, vault_id);
    for (const auto& id : ids) stmt.bind(index++, id);
    for (const auto& value : more) stmt.bind(index++, value);
}

// Bridges the two error types: the value is moved out unchanged, and a database error becomes an
// AppError. An empty optional inside a successful result stays a success, so "not found" is never
// reported as an error here.
template <typename T>
Result<T, AppError> or_database_error(db::DbResult<T> result) {
    if (!result) return lumeth::database_error(result.error());
    return std::move(*result);
}

// Takes the version number as a parameter, unlike the append functions, which work it out inside
// their INSERT.
constexpr std::string_view kInsertVersion =
    "INSERT INTO document_version (doc_version_id, doc_id, version_number, created_at, content_ref, "
    "normalized_text_ref, language_code) VALUES (?, ?, ?, ?, ?, ?, ?)";

}  // namespace

// The vault is not part of the test. The row carries vault_id, so a caller that has to keep to one
// vault compares it. A missing document and a soft-deleted one both give an empty optional.
Result<std::optional<LiveDocument>, AppError> find_live_document(db::Connection& conn, const std::string& doc_id) {
    return or_database_error(db::query_row<LiveDocument>(
        conn, "SELECT doc_id, vault_id, doc_type, project_id FROM document WHERE doc_id = ? AND deleted_at IS NULL",
        doc_id));
}

// The query runs on a connection of its own, so it does not belong to a transaction that the
// caller has open on another connection and does not see that transaction's uncommitted changes.
Result<std::optional<std::string>, AppError> live_document_vault(db::Pool& pool, const std::string& doc_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    return or_database_error(
        (*conn)->query_text("SELECT vault_id FROM document WHERE doc_id = ? AND deleted_at IS NULL", doc_id));
}

// Also finds versions of soft-deleted documents, with deleted_at filled in, so that a caller can
// tell a deleted document from an unknown version id.
Result<std::optional<DocumentVersionText>, AppError> find_document_version(db::Connection& conn,
                                                                           const DocVersionId& version_id) {
    return or_database_error(db::query_row<DocumentVersionText>(
        conn, std::string(kVersionColumns) + "WHERE dv.doc_version_id = ?", version_id.str()));
}

// The latest version is the one with the highest version_number, whatever created_at says. A
// document without versions gives an empty optional, and a soft-deleted document is still
// answered.
Result<std::optional<DocumentVersionText>, AppError> latest_document_version(db::Connection& conn,
                                                                             const DocId& doc_id) {
    return or_database_error(db::query_row<DocumentVersionText>(
        conn, std::string(kVersionColumns) + "WHERE dv.doc_id = ? ORDER BY dv.version_number DESC LIMIT 1",
        doc_id.str()));
}

// Version numbers are counted per document, so the number means nothing without doc_id. The
// document's deletion mark is not tested.
Result<std::optional<std::string>, AppError> version_id_by_number(db::Connection& conn, const std::string& doc_id,
                                                                  std::int64_t version_number) {
    return or_database_error(conn.query_text(
        "SELECT doc_version_id FROM document_version WHERE doc_id = ? AND version_number = ?", doc_id,
        version_number));
}

// The statement has no ORDER BY, so callers cannot rely on the ids coming in version order. Ids of
// a soft-deleted document's versions are included.
Result<std::vector<std::string>, AppError> version_ids(db::Connection& conn, const std::string& doc_id) {
    return or_database_error(
        db::query_texts(conn, "SELECT doc_version_id FROM document_version WHERE doc_id = ?", doc_id));
}

// One query answers both questions: whether the document is deleted, and whether a higher version
// number exists. For a live document with versions 1, 2 and 3, version 2 is Superseded and version
// 3 is Current. Deletion is tested first, so an old version of a deleted document is Gone and not
// Superseded.
db::DbResult<indexing::VersionState> version_state(db::Connection& conn, const std::string& doc_version_id) {
    auto stmt = TRY(conn.prepare(
        "SELECT d.deleted_at IS NOT NULL, EXISTS (SELECT 1 FROM document_version later WHERE later.doc_id = d.doc_id "
        "AND later.version_number > dv.version_number) FROM document_version dv JOIN document d ON d.doc_id = dv.doc_id "
        "WHERE dv.doc_version_id = ?"));
    stmt.bind(1, doc_version_id);
    // The step has to come before the column is read, since without a row there is nothing to
    // read. An unknown version id and a deleted document end in the same state.
    if (!TRY(stmt.step()) || stmt.boolean(0)) return indexing::VersionState::Gone;
    return stmt.boolean(1) ? indexing::VersionState::Superseded : indexing::VersionState::Current;
}

// Pages by key instead of by offset: the caller passes the last doc_id of one page as the start of
// the next. With ids a, b and c and a limit of 2, an empty start gives a and b, and then "b" gives
// c. Documents deleted between two calls do not shift the later pages, as they would with an
// offset.
Result<std::vector<LiveDocument>, AppError> live_documents_after(db::Connection& conn, const std::string& vault_id,
                                                                 const std::string& after, std::size_t limit) {
    return or_database_error(db::query_rows<LiveDocument>(
        conn,
        "SELECT doc_id, vault_id, doc_type, project_id FROM document WHERE vault_id = ? AND deleted_at IS NULL "
        "AND doc_id > ? ORDER BY doc_id LIMIT ?",
        vault_id, after, static_cast<std::int64_t>(limit)));
}

// Gives pairs of doc_id and doc_type. Soft-deleted documents are included, as deleted_at is not
// tested. Ids that are unknown or belong to another vault are simply absent, and a repeated id
// gives one pair, so the answer cannot be matched to doc_ids by position.
db::DbResult<std::vector<std::pair<std::string, std::string>>> document_kinds(
    db::Connection& conn, const std::string& vault_id, const std::vector<std::string>& doc_ids) {
    std::vector<std::pair<std::string, std::string>> kinds;
    if (doc_ids.empty()) return kinds;
    // The text has one placeholder per id and so changes with the length of the list. It is
    // prepared uncached, which keeps a separate text for each length out of the statement cache.
    auto stmt = TRY(conn.prepare_uncached(
        "SELECT doc_id, doc_type FROM document WHERE +vault_id = ? AND doc_id IN (" +
        db::placeholders(doc_ids.size()) + ")"));
    bind_lists(stmt, vault_id, doc_ids);
    while (TRY(stmt.step())) kinds.emplace_back(stmt.text(0), stmt.text(1));
    return kinds;
}

// Writes the document row alone; its kind row and first version need calls of their own.
// created_at is bound twice, so a new document starts with updated_at equal to it.
db::DbResult<void> insert_document(db::Connection& conn, const NewDocument& document) {
    TRY(conn.execute(
        "INSERT INTO document (doc_id, vault_id, doc_type, project_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
        document.doc_id, document.vault_id, document.doc_type, document.project_id, document.created_at,
        document.created_at));
    return {};
}

// Tests only the id, so the time of a soft-deleted document is moved as well. False means that no
// document has this id.
db::DbResult<bool> touch_document(db::Connection& conn, const std::string& doc_id, const std::string& now) {
    return TRY(conn.execute("UPDATE document SET updated_at = ? WHERE doc_id = ?", now, doc_id)) > 0;
}

// The test on deleted_at makes a second call change nothing: it returns false and the time of the
// first deletion stays. Version rows are left in place, which is why version_state has to look at
// the document's mark.
db::DbResult<bool> soft_delete(db::Connection& conn, const std::string& doc_id, const std::string& now) {
    const std::int64_t changed = TRY(conn.execute(
        "UPDATE document SET deleted_at = ?, updated_at = ? WHERE doc_id = ? AND deleted_at IS NULL", now, now, doc_id));
    return changed > 0;
}

// Adds the text as the next version of the document. The number is worked out inside the INSERT,
// so no other writer can take it between the reading and the writing. A document without versions
// starts at 1, and one whose highest number is 5 gets 6, even if lower numbers are missing.
Result<void, AppError> append_version(db::Connection& conn, const std::string& doc_id, const std::string& version_id,
                                      const VersionText& text) {
    // doc_id is bound twice, for the new row and for the subquery that finds the highest number.
    // The text is also bound twice, so content_ref and normalized_text_ref start out the same.
    auto done = conn.execute(
        "INSERT INTO document_version (doc_version_id, doc_id, version_number, created_at, content_ref, "
        "normalized_text_ref, language_code) VALUES (?, ?, (SELECT COALESCE(MAX(version_number), 0) + 1 "
        "FROM document_version WHERE doc_id = ?), ?, ?, ?, ?)",
        version_id, doc_id, doc_id, text.created_at, text.text, text.text, text.language_code);
    if (!done) return lumeth::database_error(done.error());
    return {};
}

// Numbers the version as append_version does but leaves normalized_text_ref out of the INSERT.
// While that column is NULL, load_document_fields falls back to the body held in the document's
// kind tables.
db::DbResult<void> append_content_version(db::Connection& conn, const std::string& doc_id,
                                          const std::string& version_id, const std::string& created_at,
                                          const std::string& content_ref, const std::string& language_code) {
    TRY(conn.execute(
        "INSERT INTO document_version (doc_version_id, doc_id, version_number, created_at, content_ref, "
        "language_code) VALUES (?, ?, (SELECT COALESCE(MAX(version_number), 0) + 1 FROM document_version "
        "WHERE doc_id = ?), ?, ?, ?)",
        version_id, doc_id, doc_id, created_at, content_ref, language_code));
    return {};
}

// The counterpart of append_content_version: it stores the normalized text and leaves out
// content_ref and language_code. Without a language here, load_document_fields takes that of the
// session or source, and "en" if there is none.
db::DbResult<void> append_extracted_version(db::Connection& conn, const std::string& doc_id,
                                            const std::string& version_id, const std::string& created_at,
                                            const std::string& text) {
    // The text is bound before created_at here, the other way round from the other version
    // inserts. Both are strings, so the compiler would not notice a swap.
    TRY(conn.execute(
        "INSERT INTO document_version (doc_version_id, doc_id, version_number, normalized_text_ref, created_at) "
        "VALUES (?, ?, (SELECT COALESCE(MAX(version_number), 0) + 1 FROM document_version WHERE doc_id = ?), ?, ?)",
        version_id, doc_id, doc_id, text, created_at));
    return {};
}

// For callers that already know which number the version must have. Nothing here checks it against
// the existing versions; a constraint broken in the database comes back as a database error.
Result<void, AppError> insert_version(db::Connection& conn, const std::string& doc_id, const std::string& version_id,
                                      std::int64_t version_number, const VersionText& text) {
    auto done = conn.execute(kInsertVersion, version_id, doc_id, version_number, text.created_at, text.text, text.text,
                             text.language_code);
    if (!done) return lumeth::database_error(done.error());
    return {};
}

// Changes a version in place: its number and created_at stay, so version_state answers the same
// before and after. Both text columns are set together to keep them equal. An unknown version id
// changes no row and still counts as success.
Result<void, AppError> rewrite_version_text(db::Connection& conn, const std::string& version_id,
                                            const std::string& text, const std::string& language_code) {
    auto done = conn.execute(
        "UPDATE document_version SET content_ref = ?, normalized_text_ref = ?, language_code = ? "
        "WHERE doc_version_id = ?",
        text, text, language_code, version_id);
    if (!done) return lumeth::database_error(done.error());
    return {};
}

// Vault and deletion are tested in the UPDATE itself, so no separate lookup is needed first. False
// covers an unknown document, a deleted one and one in another vault, without telling them apart.
// An empty project_id takes the document out of its project.
Result<bool, AppError> set_document_project(db::Connection& conn, const VaultId& vault_id, const std::string& doc_id,
                                            const std::optional<std::string>& project_id, const std::string& now) {
    auto changed = conn.execute(
        "UPDATE document SET project_id = ?, updated_at = ? WHERE doc_id = ? AND vault_id = ? AND deleted_at IS NULL",
        project_id, now, doc_id, vault_id.str());
    if (!changed) return lumeth::internal_error("Failed to move document: ", changed.error());
    return *changed > 0;
}

// Returns the ids of the documents it took out of the project. The list and the update are two
// statements, so a caller that needs them to agree exactly has to hold a transaction around the
// call.
Result<std::vector<std::string>, AppError> clear_project_documents(db::Connection& conn, const VaultId& vault_id,
                                                                   const std::string& project_id,
                                                                   const std::string& now) {
    // The ids must be read before the UPDATE. Afterwards project_id is NULL and this filter would
    // find none of them.
    auto moved = TRY(or_database_error(db::query_texts(
        conn, "SELECT doc_id FROM document WHERE project_id = ? AND vault_id = ? AND deleted_at IS NULL", project_id,
        vault_id.str())));
    if (auto r = conn.execute("UPDATE document SET project_id = NULL, updated_at = ? WHERE project_id = ? AND "
                              "vault_id = ? AND deleted_at IS NULL",
                              now, project_id, vault_id.str());
        !r)
        return lumeth::internal_error("Failed to move project documents to global scope: ", r.error());
    return moved;
}

// Counts live documents with four subqueries in a single row. Insights are stored as notes but
// counted as decisions: three notes of which one is an insight give a note_count of 2 and a
// decision_count of 1. A note document without a note row is treated as 'standard' and still
// counts as a note.
Result<ProjectDocumentCounts, AppError> count_project_documents(db::Connection& conn, const VaultId& vault_id,
                                                                const std::string& project_id) {
    auto row = TRY(or_database_error(conn.prepare(
        "SELECT\n"
        " (SELECT COUNT(*) FROM document d LEFT JOIN note n ON d.doc_id = n.doc_id WHERE d.vault_id = ? AND "
        "d.project_id = ? AND d.doc_type = 'note' AND d.deleted_at IS NULL AND COALESCE(n.note_type, 'standard') != "
        "'insight') as note_count,\n"
        " (SELECT COUNT(*) FROM document d WHERE d.vault_id = ? AND d.project_id = ? AND d.doc_type = 'source' AND "
        "d.deleted_at IS NULL) as source_count,\n"
        " (SELECT COUNT(*) FROM document d JOIN note n ON d.doc_id = n.doc_id WHERE d.vault_id = ? AND d.project_id = ? "
        "AND d.deleted_at IS NULL AND n.note_type = 'insight') as decision_count,\n"
        " (SELECT COUNT(*) FROM document d WHERE d.vault_id = ? AND d.project_id = ? AND d.doc_type = 'output' AND "
        "d.deleted_at IS NULL) as output_count")));
    const std::string& v = vault_id.str();
    // Each of the four subqueries has its own vault and project placeholder, so the pair is bound
    // four times in the same order.
    row.bind_all(v, project_id, v, project_id, v, project_id, v, project_id);
    // A SELECT of subqueries without a FROM yields one row even when all counts are zero, so the
    // "no row" error is not the answer for an empty project.
    if (!TRY(or_database_error(row.step()))) return std::unexpected(AppError::database("no row"));
    return ProjectDocumentCounts{row.int64(0), row.int64(1), row.int64(2), row.int64(3)};
}

// Loads the fields for those ids that are live, in this vault and allowed by kInsightRules. Other
// ids drop out silently and the order is not fixed, so callers match rows by doc_id. An insight
// note without an insight row drops out too: its status is NULL, and comparing NULL with != is not
// true in SQL.
db::DbResult<std::vector<DocumentFieldsRow>> load_document_fields(db::Connection& conn, const std::string& vault_id,
                                                                  const std::vector<std::string>& doc_ids) {
    std::vector<DocumentFieldsRow> rows;
    if (doc_ids.empty()) return rows;
    std::string sql(kDocumentFields);
    // The pieces are all constant, so the finished text is the same on each call and suits the
    // cached prepare. kInsightRules starts with AND and has to follow this WHERE clause.
    sql += " WHERE +d.vault_id = ? AND d.doc_id IN " + std::string(kIdList) + " AND d.deleted_at IS NULL";
    sql += kInsightRules;
    auto stmt = TRY(conn.prepare(sql));
    bind_id_list(stmt, vault_id, doc_ids);
    while (TRY(stmt.step())) rows.push_back(db::read_row<DocumentFieldsRow>(stmt));
    return rows;
}

// Pairs each version id with its document, version first. Two versions of one document give two
// pairs, and versions of deleted documents or of other vaults are left out.
db::DbResult<std::vector<std::pair<std::string, std::string>>> doc_ids_of_versions(
    db::Connection& conn, const std::string& vault_id, const std::vector<std::string>& version_ids) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (version_ids.empty()) return pairs;
    auto stmt = TRY(conn.prepare(
        "SELECT dv.doc_version_id, dv.doc_id FROM document_version dv "
        "INNER JOIN document d ON dv.doc_id = d.doc_id "
        "WHERE +d.vault_id = ? AND d.deleted_at IS NULL AND dv.doc_version_id IN " +
        std::string(kIdList)));
    bind_id_list(stmt, vault_id, version_ids);
    while (TRY(stmt.step())) pairs.emplace_back(stmt.text(0), stmt.text(1));
    return pairs;
}

// Finds notes whose tags column, taken as one text, matches at least one pattern. The patterns are
// used as LIKE patterns: the caller supplies the % signs and puts a backslash before a % or _ that
// is meant literally.
db::DbResult<std::vector<std::string>> notes_matching_tag_patterns(db::Connection& conn, const std::string& vault_id,
                                                                   const std::vector<std::string>& doc_ids,
                                                                   const std::vector<std::string>& patterns) {
    std::vector<std::string> found;
    // Without patterns the statement would end in "AND ()", which is not valid SQL.
    if (doc_ids.empty() || patterns.empty()) return found;
    std::string sql =
        "SELECT DISTINCT n.doc_id FROM note n JOIN document d ON n.doc_id = d.doc_id "
        "WHERE +d.vault_id = ? AND d.deleted_at IS NULL AND n.doc_id IN (" +
        db::placeholders(doc_ids.size()) + ") AND n.tags IS NOT NULL AND (";
    // Joins the tests with OR inside the open bracket, so two patterns give "(n.tags LIKE ? ... OR
    // n.tags LIKE ? ...)". The brackets keep the OR from bypassing the vault and id tests.
    for (std::size_t i = 0; i < patterns.size(); ++i)
        sql += i ? " OR n.tags LIKE ? ESCAPE '\\'" : "n.tags LIKE ? ESCAPE '\\'";
    sql += ")";
    auto stmt = TRY(conn.prepare_uncached(sql));
    // The ids go before the patterns because their placeholders come first in the text.
    bind_lists(stmt, vault_id, doc_ids, patterns);
    while (TRY(stmt.step())) found.push_back(stmt.text(0));
    return found;
}

// Gives a title and a short passage for each live document. A note's passage comes from its body
// and a source's from its description; sessions and outputs get an empty one. Ids without a match
// are left out.
db::DbResult<std::vector<EvidenceDocumentRow>> evidence_documents(db::Connection& conn, const std::string& vault_id,
                                                                  const std::vector<std::string>& doc_ids) {
    std::vector<EvidenceDocumentRow> rows;
    if (doc_ids.empty()) return rows;
    // A note's passage is cut from the text its body shows, so more of the body is read.
    auto stmt = TRY(conn.prepare_uncached(
        "SELECT d.doc_id, d.doc_type, COALESCE(n.title, s.title, ts.topic, o.title, '') as title, "
        "COALESCE(SUBSTR(n.body, 1, " +
        std::to_string(notes::kExcerptSourceChars) +
        "), SUBSTR(s.description, 1, 500), '') as snippet FROM document d "
        "LEFT JOIN note n ON d.doc_id = n.doc_id AND d.doc_type = 'note' "
        "LEFT JOIN source s ON d.doc_id = s.doc_id AND d.doc_type = 'source' "
        "LEFT JOIN think_session ts ON d.doc_id = ts.doc_id AND d.doc_type = 'think_session' "
        "LEFT JOIN output o ON d.doc_id = o.doc_id AND d.doc_type = 'output' "
        "WHERE +d.vault_id = ? AND d.doc_id IN (" +
        db::placeholders(doc_ids.size()) + ") AND d.deleted_at IS NULL"));
    bind_lists(stmt, vault_id, doc_ids);
    while (TRY(stmt.step())) {
        auto row = db::read_row<EvidenceDocumentRow>(stmt);
        // The excerpt is made from the longer text first and cut to 500 afterwards, so whatever
        // the excerpt drops does not use up the 500 characters. Source descriptions were already
        // cut by the query.
        if (row.doc_type == "note") row.snippet = std::string(take_chars(notes::note_body_excerpt(row.snippet), 500));
        rows.push_back(std::move(row));
    }
    return rows;
}

// The inner joins leave out documents without a note row or without a file hash row, and the
// source_type test keeps notes that come from a local vault. A document with several file hash
// rows would give a row for each.
db::DbResult<std::vector<LinkedNoteRow>> local_vault_notes(db::Connection& conn, const std::string& vault_id,
                                                           const std::vector<std::string>& doc_ids) {
    std::vector<LinkedNoteRow> rows;
    if (doc_ids.empty()) return rows;
    auto stmt = TRY(conn.prepare(
        "SELECT d.doc_id, n.title, lvfh.relative_path, lvfh.wikilinks FROM document d "
        "INNER JOIN note n ON n.doc_id = d.doc_id "
        "INNER JOIN local_vault_file_hash lvfh ON lvfh.doc_id = d.doc_id "
        "WHERE +d.vault_id = ? AND d.doc_id IN " +
        std::string(kIdList) + " AND d.deleted_at IS NULL AND n.source_type = 'local_vault'"));
    bind_id_list(stmt, vault_id, doc_ids);
    while (TRY(stmt.step())) rows.push_back(db::read_row<LinkedNoteRow>(stmt));
    return rows;
}

}  // namespace lumeth::documents
