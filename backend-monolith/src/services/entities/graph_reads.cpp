/*
 * Answers ranking and lookup questions about one vault's entity graph, each with a single fixed
 * SQL statement. The functions share no state and can be called in any order; values are bound in
 * the order of the question marks. Their filters differ on purpose of use: hidden entities are
 * dropped by the first two rankings but not by the other queries, so check each statement before
 * reusing it.
 */
#include "lumeth/backend/services/entities/graph_reads.h"

#include "lumeth/base/rows.h"

namespace lumeth::entities {

// Ranks by distinct documents, so five mentions in one document count once. Mentions in deleted
// documents don't count, and an entity with exactly min_documents is kept.
db::DbResult<std::vector<MentionedEntity>> most_mentioned_entities(db::Connection& conn, const VaultId& vault_id,
                                                                   std::int64_t min_documents, std::int64_t limit) {
    return db::query_rows<MentionedEntity>(
        conn,
        "SELECT e.entity_id, e.canonical_name, e.entity_type, COUNT(DISTINCT em.doc_id) as doc_count FROM entity e "
        "JOIN entity_mention em ON e.entity_id = em.entity_id JOIN document d ON em.doc_id = d.doc_id WHERE "
        "e.vault_id = ? AND d.deleted_at IS NULL AND e.is_hidden = 0 GROUP BY e.entity_id HAVING doc_count >= ? "
        "ORDER BY doc_count DESC LIMIT ?",
        vault_id.str(), min_documents, limit);
}

// A relation drops out when either of its ends is hidden. Those without a confidence come after
// all rated ones.
db::DbResult<std::vector<RankedRelation>> strongest_relations(db::Connection& conn, const VaultId& vault_id,
                                                              std::int64_t limit) {
    return db::query_rows<RankedRelation>(
        conn,
        "SELECT r.relation_id, r.relation_type, r.confidence, r.entity_id_from, r.entity_id_to, e1.canonical_name as "
        "from_name, e1.entity_type as from_type, e2.canonical_name as to_name, e2.entity_type as to_type FROM relation "
        "r JOIN entity e1 ON r.entity_id_from = e1.entity_id JOIN entity e2 ON r.entity_id_to = e2.entity_id WHERE "
        "r.vault_id = ? AND r.status != 'rejected' AND e1.is_hidden = 0 AND e2.is_hidden = 0 ORDER BY r.confidence "
        "DESC NULLS LAST LIMIT ?",
        vault_id.str(), limit);
}

// The window is bound first because its question mark stands in the SELECT list: 7 becomes "-7",
// and the SQL appends " days". CASE has no ELSE, so older mentions yield NULL, which COUNT skips.
// Age is that of the document, not of the mention.
db::DbResult<std::vector<ActiveEntity>> active_entities(db::Connection& conn, const VaultId& vault_id,
                                                        std::int64_t window_days, std::int64_t limit) {
    return db::query_rows<ActiveEntity>(
        conn,
        "SELECT e.entity_id, e.canonical_name, e.entity_type, COUNT(CASE WHEN d.created_at >= datetime('now', ? || ' "
        "days') THEN 1 END) as recent_mention_count, COUNT(*) as total_mention_count FROM entity e JOIN entity_mention "
        "em ON em.entity_id = e.entity_id JOIN document d ON d.doc_id = em.doc_id WHERE e.vault_id = ? AND d.deleted_at "
        "IS NULL GROUP BY e.entity_id HAVING recent_mention_count > 0 ORDER BY recent_mention_count DESC, "
        "total_mention_count DESC LIMIT ?",
        "-" + std::to_string(window_days), vault_id.str(), limit);
}

// The vault condition makes an id from another vault match nothing.
db::DbResult<std::optional<EntityRow>> find_vault_entity(db::Connection& conn, const VaultId& vault_id,
                                                         const std::string& entity_id) {
    return db::query_row<EntityRow>(
        conn, "SELECT entity_id, canonical_name, entity_type FROM entity WHERE entity_id = ? AND vault_id = ?", entity_id,
        vault_id.str());
}

// The entity may be at either end, hence its double binding. A missing confidence is reported as
// 0.5. Statuses are listed by name, so a new one stays out until it is added here.
db::DbResult<std::vector<NeighbourRelation>> relation_neighbours(db::Connection& conn, const VaultId& vault_id,
                                                                 const std::string& entity_id, std::int64_t limit) {
    return db::query_rows<NeighbourRelation>(
        conn,
        "SELECT r.entity_id_from, r.entity_id_to, r.relation_type, COALESCE(r.confidence, 0.5) as confidence FROM "
        "relation r WHERE (r.entity_id_from = ? OR r.entity_id_to = ?) AND r.vault_id = ? AND r.status IN ('accepted', "
        "'inferred', 'edited') ORDER BY r.confidence DESC LIMIT ?",
        entity_id, entity_id, vault_id.str(), limit);
}

}  // namespace lumeth::entities
