#include "lumeth/backend/services/entities/graph_reads.h"

#include "lumeth/base/rows.h"

namespace lumeth::entities {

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

}  // namespace lumeth::entities
