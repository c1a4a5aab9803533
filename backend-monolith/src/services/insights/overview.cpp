/*
 * Answers read-only questions about the insights of one vault. Each query joins insight to its
 * document, filters by the bound vault id and skips documents whose deleted_at is set. The list
 * queries turn rows into structs through db::query_rows, while the yes/no checks stop at the first
 * hit through conn.exists. All run on the caller's connection, so inside a transaction they see
 * its uncommitted rows. Decisions are recognised in two ways, by a substring of the note's tags or
 * by exact entries of the insight's JSON tags, and the two can disagree.
 */
#include "lumeth/backend/services/insights/overview.h"

#include "lumeth/base/rows.h"

namespace lumeth::insights {

// Matches key-decision as a substring of the note's tags, so a tag such as key-decision-old counts
// too. COALESCE turns missing tags into an empty text, which the pattern rejects.
db::DbResult<std::vector<OpenDecision>> open_key_decisions(db::Connection& conn, const VaultId& vault_id,
                                                           std::int64_t limit) {
    return db::query_rows<OpenDecision>(
        conn,
        "SELECT i.doc_id, n.title AS decision_statement, i.status, d.created_at FROM insight i JOIN note n ON n.doc_id "
        "= i.doc_id JOIN document d ON d.doc_id = i.doc_id WHERE d.vault_id = ? AND d.deleted_at IS NULL AND i.status "
        "IN ('draft', 'active') AND COALESCE(n.tags, '') LIKE '%key-decision%' ORDER BY d.created_at DESC LIMIT ?",
        vault_id.str(), limit);
}

// Newest edits come first. A draft without an origin is shown under the category insight.
db::DbResult<std::vector<ReviewQueueItem>> draft_review_queue(db::Connection& conn, const VaultId& vault_id,
                                                              std::int64_t limit) {
    return db::query_rows<ReviewQueueItem>(
        conn,
        "SELECT i.doc_id, n.title, COALESCE(i.origin, 'insight') AS category, i.status, i.updated_at FROM insight i "
        "JOIN document d ON d.doc_id = i.doc_id JOIN note n ON n.doc_id = i.doc_id WHERE d.vault_id = ? AND "
        "d.deleted_at IS NULL AND i.status = 'draft' ORDER BY i.updated_at DESC LIMIT ?",
        vault_id.str(), limit);
}

// Has neither LIMIT nor ORDER BY, so callers must not rely on the row order. An insight whose
// origin is NULL fails the comparison and stays out.
db::DbResult<std::vector<DraftManualInsight>> draft_manual_insights(db::Connection& conn, const VaultId& vault_id) {
    return db::query_rows<DraftManualInsight>(
        conn,
        "SELECT i.doc_id, d.doc_type, i.title, i.created_at FROM insight i JOIN document d ON i.doc_id = d.doc_id WHERE "
        "d.vault_id = ? AND d.deleted_at IS NULL AND i.origin = 'manual' AND i.status = 'draft'",
        vault_id.str());
}

namespace {

// LIKE pattern text with its wildcards and the escape character taken literally.
std::string like_literal(std::string_view text) {
    std::string out;
    for (char c : text) {
        // The backslash is escaped as well, or one in the text would change the meaning of the
        // character after it. For example, a_b% becomes a\_b\%. The result is only right in a LIKE
        // that declares ESCAPE '\'.
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The insight's tags hold "decision" or "key-decision" (letter case ignored).
constexpr std::string_view kDecisionTagTest =
    "EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(i.tags_json) AND json_type(i.tags_json) = 'array' THEN "
    "i.tags_json ELSE '[]' END) AS t WHERE t.type = 'text' AND lower(t.value) IN ('decision', 'key-decision'))";

}  // namespace

// Looks for the tag between its JSON quotes, so decision is not found inside "key-decision".
// Status is not tested, so an archived insight counts as well.
db::DbResult<bool> insight_with_tag_exists(db::Connection& conn, const VaultId& vault_id, std::string_view tag) {
    const std::string pattern = "%\"" + like_literal(tag) + "\"%";
    return conn.exists(
        "SELECT 1 FROM insight i\n"
        "           JOIN document d ON i.doc_id = d.doc_id\n"
        "           WHERE d.vault_id = ? AND d.deleted_at IS NULL\n"
        "             AND i.tags_json LIKE ? ESCAPE '\\'\n"
        "           LIMIT 1",
        vault_id.str(), pattern);
}

// The flag is bound as a number: with 0 the test ? = 0 holds for each row and tags are ignored,
// with 1 only the LIKE is left. In that case NULL tags give NULL, which drops the row.
db::DbResult<std::vector<ComparedInsight>> active_insights_for_comparison(db::Connection& conn,
                                                                         const VaultId& vault_id,
                                                                         bool key_decisions_only) {
    return db::query_rows<ComparedInsight>(
        conn,
        "SELECT i.doc_id, n.title, i.body FROM insight i JOIN note n ON n.doc_id = i.doc_id JOIN document d ON "
        "d.doc_id = i.doc_id WHERE d.vault_id = ? AND d.deleted_at IS NULL AND i.status = 'active' AND (? = 0 OR "
        "n.tags LIKE '%key-decision%') ORDER BY i.updated_at DESC",
        vault_id.str(), key_decisions_only ? 1 : 0);
}

// Takes what the decision test rejects. Tags that are missing, malformed or not an array are read
// as an empty list, so such an insight counts as memory instead of making json_each fail the
// query.
db::DbResult<std::vector<ComparedInsight>> active_memory_insights(db::Connection& conn, const VaultId& vault_id,
                                                                  std::int64_t limit) {
    return db::query_rows<ComparedInsight>(
        conn,
        "SELECT i.doc_id, n.title, i.body FROM insight i JOIN note n ON n.doc_id = i.doc_id JOIN document d ON "
        "d.doc_id = i.doc_id WHERE d.vault_id = ? AND d.deleted_at IS NULL AND i.status = 'active' AND NOT " +
            std::string(kDecisionTagTest) + " ORDER BY i.updated_at DESC LIMIT ?",
        vault_id.str(), limit);
}

// Unlike the memory query, this accepts drafts and sorts by the document's updated_at. The tag
// must match whole: Key-Decision counts, key-decisions does not.
db::DbResult<std::vector<ComparedInsight>> open_decision_insights(db::Connection& conn, const VaultId& vault_id,
                                                                  std::int64_t limit) {
    return db::query_rows<ComparedInsight>(
        conn,
        "SELECT i.doc_id, n.title, i.body FROM insight i JOIN note n ON n.doc_id = i.doc_id JOIN document d ON "
        "d.doc_id = i.doc_id WHERE d.vault_id = ? AND d.deleted_at IS NULL AND i.status IN ('draft', 'active') AND " +
            std::string(kDecisionTagTest) + " ORDER BY d.updated_at DESC LIMIT ?",
        vault_id.str(), limit);
}

// The session id must equal an entry of the source list, and an unreadable list counts as empty.
// Manual insights are ignored, but archived ones still count since status is not tested.
db::DbResult<bool> session_has_session_insight(db::Connection& conn, const VaultId& vault_id,
                                               const SessionId& session_id) {
    return conn.exists(
        "SELECT i.doc_id FROM insight i JOIN document d ON d.doc_id = i.doc_id JOIN note n ON n.doc_id = i.doc_id "
        "WHERE d.vault_id = ? AND d.deleted_at IS NULL AND n.note_type = 'insight' AND i.origin IN ('session', "
        "'system') AND EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(i.source_session_ids_json) THEN "
        "i.source_session_ids_json ELSE '[]' END) WHERE value = ?) LIMIT 1",
        vault_id.str(), session_id.str());
}

}  // namespace lumeth::insights
