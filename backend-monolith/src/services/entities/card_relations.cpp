/*
 * Reads which entities documents mention, and which relations connect a session's entities with
 * those of a set of documents. The two lookups over a document list build SQL with one placeholder
 * per id and hand it to a shared reader, which binds purely by position; the single-document
 * lookup has fixed SQL. Both sides of each join are held to one vault through the entity or
 * relation row.
 */
#include "lumeth/backend/services/entities/card_relations.h"

#include "lumeth/base/rows.h"

namespace lumeth::entities {
namespace {

// Parameters are numbered straight through leading, ids and trailing, so the question marks in the
// SQL must stand in that order. With two documents, the relation query below binds 1 to 3 from
// leading, 4 and 5 from ids, and 6 and 7 from trailing.
template <typename T>
db::DbResult<std::vector<T>> read_all(db::Connection& conn, const std::string& sql,
                                      const std::vector<std::string>& leading, const std::vector<std::string>& ids,
                                      const std::vector<std::string>& trailing) {
    auto stmt = TRY(conn.prepare_uncached(sql));
    int index = 1;
    for (const auto& v : leading) stmt.bind(index++, v);
    for (const auto& v : ids) stmt.bind(index++, v);
    for (const auto& v : trailing) stmt.bind(index++, v);
    std::vector<T> rows;
    while (TRY(stmt.step())) rows.push_back(db::read_row<T>(stmt));
    return rows;
}

}  // namespace

// DISTINCT folds repeated mentions of an entity into one row, so the limit counts entities.
// Nothing orders the rows, so callers can't rely on which ones a small limit keeps.
db::DbResult<std::vector<MentionedName>> entities_mentioned_in(db::Connection& conn, const VaultId& vault_id,
                                                               const std::string& doc_id, std::int64_t limit) {
    return db::query_rows<MentionedName>(
        conn,
        "SELECT DISTINCT em.doc_id, e.entity_id, e.canonical_name FROM entity_mention em JOIN entity e ON "
        "e.entity_id = em.entity_id WHERE em.doc_id = ? AND e.vault_id = ? LIMIT ?",
        doc_id, vault_id.str(), limit);
}

// Returns one row per mention, not per entity: two mentions in the same document give two equal
// rows.
db::DbResult<std::vector<MentionedName>> mentions_in_documents(db::Connection& conn, const VaultId& vault_id,
                                                               const std::vector<std::string>& doc_ids) {
    if (doc_ids.empty()) return std::vector<MentionedName>{};
    const std::string sql =
        "SELECT em.doc_id, e.entity_id, e.canonical_name FROM entity_mention em JOIN entity e ON e.entity_id = "
        "em.entity_id WHERE e.vault_id = ? AND em.doc_id IN (" +
        db::placeholders(doc_ids.size()) + ")";
    return read_all<MentionedName>(conn, sql, {vault_id.str()}, doc_ids, {});
}

// The session is matched as a document id in the mentions. The first SELECT takes relations
// leading from the session to a document, the second those leading back. If both sides mention A
// and B, a relation from A to B comes out of both, and UNION ALL keeps the two rows.
db::DbResult<std::vector<DocumentRelation>> relations_between_session_and_documents(
    db::Connection& conn, const VaultId& vault_id, const std::string& session_id,
    const std::vector<std::string>& doc_ids) {
    if (doc_ids.empty()) return std::vector<DocumentRelation>{};
    const std::string sql =
        "WITH session_entities AS (SELECT DISTINCT em.entity_id FROM entity_mention em JOIN entity e ON e.entity_id "
        "= em.entity_id WHERE em.doc_id = ? AND e.vault_id = ?), card_mentions AS (SELECT DISTINCT em.doc_id AS "
        "target_doc_id, em.entity_id FROM entity_mention em JOIN entity e ON e.entity_id = em.entity_id WHERE "
        "e.vault_id = ? AND em.doc_id IN (" +
        db::placeholders(doc_ids.size()) +
        ")) "
        "SELECT cm.target_doc_id, r.relation_type, r.status, r.confidence, ef.canonical_name AS from_name, "
        "et.canonical_name AS to_name FROM relation r JOIN session_entities se ON se.entity_id = r.entity_id_from "
        "JOIN card_mentions cm ON cm.entity_id = r.entity_id_to JOIN entity ef ON ef.entity_id = r.entity_id_from "
        "JOIN entity et ON et.entity_id = r.entity_id_to WHERE r.vault_id = ? "
        "UNION ALL "
        "SELECT cm.target_doc_id, r.relation_type, r.status, r.confidence, ef.canonical_name AS from_name, "
        "et.canonical_name AS to_name FROM relation r JOIN session_entities se ON se.entity_id = r.entity_id_to "
        "JOIN card_mentions cm ON cm.entity_id = r.entity_id_from JOIN entity ef ON ef.entity_id = r.entity_id_from "
        "JOIN entity et ON et.entity_id = r.entity_id_to WHERE r.vault_id = ?";
    return read_all<DocumentRelation>(conn, sql, {session_id, vault_id.str(), vault_id.str()}, doc_ids,
                                      {vault_id.str(), vault_id.str()});
}

}  // namespace lumeth::entities
