/*
 * Finds starting entities by name pattern or by how often documents mention them, walks the
 * relations outward from such seeds, and fetches quotes that back an entity's mentions and
 * relations. The walk goes hop by hop: each round queries the relations touching the current
 * frontier, records the new ones and makes the newly reached entities the next frontier. The other
 * functions are single queries that keep no state. All of them stay within one vault.
 */
#include "lumeth/backend/services/entities/graph_walks.h"

#include <algorithm>

#include "lumeth/base/rows.h"

namespace lumeth::entities {
namespace {

// The fields match the SELECT list of relations_touching in name and order; change the struct, the
// record macro and the SQL together.
struct RelationRow {
    std::string relation_id;
    std::string entity_id_from;
    std::string entity_id_to;
    std::string relation_type;
    std::optional<double> confidence;
    std::string from_name;
    std::string to_name;
    // Empty when the relation has no evidence row or its anchor has no quote, as both are
    // left-joined.
    std::optional<std::string> evidence_quote;
};
LUMETH_RECORD(RelationRow, relation_id, entity_id_from, entity_id_to, relation_type, confidence, from_name, to_name,
              evidence_quote)

// The live relations touching the frontier, strongest and newest first, one row per
// evidence row.
db::DbResult<std::vector<RelationRow>> relations_touching(db::Connection& conn, const VaultId& vault_id,
                                                          const std::vector<std::string>& frontier,
                                                          std::int64_t limit) {
    // The same list fills both IN clauses, so the frontier is bound twice. Two ids give six
    // parameters: the vault at 1, the ids at 2 and 3 and again at 4 and 5, the limit at 6.
    const std::string list = db::placeholders(frontier.size());
    const std::string sql =
        "SELECT r.relation_id, r.entity_id_from, r.entity_id_to, r.relation_type,\n"
        "r.confidence, e_from.canonical_name AS from_name, e_to.canonical_name AS to_name,\n"
        "a.quote AS evidence_quote\n"
        "FROM relation r\n"
        "JOIN entity e_from ON e_from.entity_id = r.entity_id_from\n"
        "JOIN entity e_to ON e_to.entity_id = r.entity_id_to\n"
        "LEFT JOIN relation_evidence re ON re.relation_id = r.relation_id\n"
        "LEFT JOIN anchor a ON a.anchor_id = re.anchor_id\n"
        "WHERE r.vault_id = ?\n"
        "AND (r.entity_id_from IN (" +
        list + ") OR r.entity_id_to IN (" + list +
        "))\n"
        "AND r.status != 'rejected'\n"
        "AND r.superseded_at IS NULL\n"
        "ORDER BY COALESCE(r.confidence, 0.0) DESC, r.created_at DESC\n"
        "LIMIT ?";
    auto stmt = TRY(conn.prepare_uncached(sql));
    int index = 1;
    stmt.bind(index++, vault_id.str());
    for (const auto& id : frontier) stmt.bind(index++, id);
    for (const auto& id : frontier) stmt.bind(index++, id);
    stmt.bind(index, limit);
    std::vector<RelationRow> rows;
    while (TRY(stmt.step())) rows.push_back(db::read_row<RelationRow>(stmt));
    return rows;
}

}  // namespace

// The pattern reaches LIKE unchanged, so the caller supplies any % or _ wildcards; without them
// the whole name has to match.
db::DbResult<std::vector<std::string>> entity_ids_like(db::Connection& conn, const VaultId& vault_id,
                                                       const std::string& pattern, std::int64_t limit) {
    return db::query_texts(conn,
                           "SELECT entity_id FROM entity\n"
                           "WHERE vault_id = ? AND canonical_name LIKE ?\n"
                           "LIMIT ?",
                           vault_id.str(), pattern, limit);
}

// When several names match, which one is returned is not defined, since nothing orders them.
db::DbResult<std::optional<NamedEntity>> entity_like(db::Connection& conn, const VaultId& vault_id,
                                                     const std::string& pattern) {
    return db::query_row<NamedEntity>(
        conn, "SELECT entity_id, canonical_name FROM entity WHERE vault_id = ? AND canonical_name LIKE ? LIMIT 1",
        vault_id.str(), pattern);
}

// Counts mention rows, not documents: two mentions in one document and one in another make 3.
// Entities with equal counts come in no fixed order.
db::DbResult<std::vector<std::string>> most_mentioned_in_documents(db::Connection& conn, const VaultId& vault_id,
                                                                   const std::vector<std::string>& doc_ids,
                                                                   std::int64_t limit) {
    if (doc_ids.empty()) return std::vector<std::string>{};
    const std::string sql =
        "SELECT em.entity_id, COUNT(*) AS mention_count\n"
        "FROM entity_mention em\n"
        "JOIN entity e ON e.entity_id = em.entity_id\n"
        "WHERE e.vault_id = ? AND em.doc_id IN (" +
        db::placeholders(doc_ids.size()) +
        ")\n"
        "GROUP BY em.entity_id\n"
        "ORDER BY mention_count DESC\n"
        "LIMIT ?";
    auto stmt = TRY(conn.prepare_uncached(sql));
    int index = 1;
    stmt.bind(index++, vault_id.str());
    for (const auto& id : doc_ids) stmt.bind(index++, id);
    stmt.bind(index, limit);
    std::vector<std::string> ids;
    while (TRY(stmt.step())) ids.push_back(stmt.text(0));
    return ids;
}

// Breadth-first walk that stops at the hop count, at max_relations or when no new entity is
// reached. With seed A and relations A-B and B-C, hop 1 records A-B and makes B the frontier, and
// hop 2 records B-C. Zero hops or no seeds give an empty result.
db::DbResult<std::vector<WalkedRelation>> walk_relations(db::Connection& conn, const VaultId& vault_id,
                                                         const std::vector<std::string>& seeds, std::uint32_t hops,
                                                         std::size_t max_relations) {
    std::vector<WalkedRelation> walked;
    if (seeds.empty()) return walked;
    const std::set<std::string> seed_set(seeds.begin(), seeds.end());
    std::set<std::string> visited = seed_set;
    std::set<std::string> frontier = seed_set;
    std::set<std::string> seen;
    for (std::uint32_t hop = 1; hop <= hops; ++hop) {
        // Besides ending the walk, this keeps the unsigned subtraction below at 1 or more; a
        // max_relations of 0 ends here before any query.
        if (frontier.empty() || walked.size() >= max_relations) break;
        const std::vector<std::string> ids(frontier.begin(), frontier.end());
        const auto rows =
            TRY(relations_touching(conn, vault_id, ids, static_cast<std::int64_t>(max_relations - walked.size())));
        std::set<std::string> next;
        for (const auto& row : rows) {
            // A relation comes back once per evidence row, and again when a later frontier touches
            // its other end. Only the first row counts, so its quote is the one kept.
            if (!seen.insert(row.relation_id).second) continue;
            // If both ends are in the frontier, this picks the "to" end, which is already visited
            // and so adds nothing to the next round.
            const std::string& far = frontier.contains(row.entity_id_from) ? row.entity_id_to : row.entity_id_from;
            // Relations touching a seed belong to hop 1. One that the row limit cut off there is
            // dropped here rather than reported as a more distant hop. A relation between two
            // seeds is still kept in hop 1.
            if (hop >= 2 && seed_set.contains(far)) continue;
            // Being visited only stops an entity from being expanded again; the relation itself is
            // still recorded, so links between entities already reached are not lost.
            if (!visited.contains(far)) next.insert(far);
            walked.push_back(WalkedRelation{row.relation_id, row.entity_id_from, row.entity_id_to, row.relation_type,
                                            row.from_name, row.to_name, row.evidence_quote, hop});
            if (walked.size() >= max_relations) break;
        }
        // The break above leaves only the row loop; this one ends the walk.
        if (walked.size() >= max_relations) break;
        // Merged only after the whole hop, so every frontier holds just the entities first reached
        // in the hop before, and cycles can't make the walk expand an entity twice.
        visited.insert(next.begin(), next.end());
        frontier = std::move(next);
    }
    return walked;
}

// The title falls back from note to source to session topic to an empty string. The quoted text
// falls back from the anchor's quote to chunk text to an empty string, while anchor_quote stays
// null without an anchor quote, which lets the caller tell a real quote from a fallback.
db::DbResult<std::vector<MentionQuote>> entity_mention_quotes(db::Connection& conn, const VaultId& vault_id,
                                                              const std::string& entity_id, std::int64_t limit) {
    // The chunk text of a mention without a quote comes from one keyword row of its version.
    return db::query_rows<MentionQuote>(
        conn,
        "SELECT em.mention_id, em.doc_id, d.doc_type,\n"
        "COALESCE(n.title, s.title, ts.topic, '') as doc_title,\n"
        "COALESCE(a.quote, (SELECT f.body FROM chunk_fts f WHERE f.rowid =\n"
        "    (SELECT r.fts_rowid FROM chunk_fts_row r WHERE r.doc_version_id = em.doc_version_id LIMIT 1)), '')\n"
        "    as quoted_text,\n"
        "a.quote as anchor_quote\n"
        "FROM entity_mention em\n"
        "JOIN document d ON d.doc_id = em.doc_id\n"
        "LEFT JOIN note n ON n.doc_id = em.doc_id\n"
        "LEFT JOIN source s ON s.doc_id = em.doc_id\n"
        "LEFT JOIN think_session ts ON ts.doc_id = em.doc_id\n"
        "LEFT JOIN anchor a ON a.anchor_id = em.anchor_id\n"
        "WHERE em.entity_id = ? AND d.vault_id = ? AND d.deleted_at IS NULL\n"
        "ORDER BY d.created_at DESC\n"
        "LIMIT ?",
        entity_id, vault_id.str(), limit);
}

// The subquery picks a single evidence anchor per relation, so a relation with three evidence rows
// still gives one row and the limit counts relations. A plain join, as in relations_touching,
// would repeat it.
db::DbResult<std::vector<RelationQuote>> entity_relation_quotes(db::Connection& conn, const VaultId& vault_id,
                                                                const std::string& entity_id, std::int64_t limit) {
    return db::query_rows<RelationQuote>(
        conn,
        "SELECT r.relation_id, r.relation_type, e_from.canonical_name as from_name,\n"
        "e_to.canonical_name as to_name, a.quote as evidence_quote\n"
        "FROM relation r\n"
        "JOIN entity e_from ON e_from.entity_id = r.entity_id_from\n"
        "JOIN entity e_to ON e_to.entity_id = r.entity_id_to\n"
        "LEFT JOIN anchor a ON a.anchor_id = (SELECT re2.anchor_id FROM relation_evidence re2\n"
        "    WHERE re2.relation_id = r.relation_id LIMIT 1)\n"
        "WHERE (r.entity_id_from = ? OR r.entity_id_to = ?)\n"
        "AND r.vault_id = ? AND r.status != 'rejected' AND r.superseded_at IS NULL\n"
        "ORDER BY r.created_at DESC\n"
        "LIMIT ?",
        entity_id, entity_id, vault_id.str(), limit);
}

}  // namespace lumeth::entities
