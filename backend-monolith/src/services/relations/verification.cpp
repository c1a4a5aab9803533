#include "lumeth/backend/services/relations/verification.h"

#include "lumeth/base/rows.h"

namespace lumeth::relations {

db::DbResult<std::vector<VerificationRow>> relations_to_verify(db::Pool& pool, const VaultId& vault_id,
                                                               const std::string& doc_id,
                                                               const std::vector<std::string>& judged,
                                                               std::int64_t limit) {
    Json judged_ids = Json::array();
    for (const auto& id : judged) judged_ids.push_back(id);
    auto conn = TRY(pool.acquire());
    return db::query_rows<VerificationRow>(
        *conn,
        "SELECT r.relation_id, r.relation_type, r.confidence, r.entity_id_from, r.entity_id_to, ef.canonical_name AS "
        "from_name, et.canonical_name AS to_name, MIN(a.quote) AS quote FROM relation r JOIN relation_evidence re ON "
        "re.relation_id = r.relation_id JOIN anchor a ON a.anchor_id = re.anchor_id JOIN kg_anchor ka ON ka.anchor_id "
        "= a.anchor_id JOIN entity ef ON ef.entity_id = r.entity_id_from JOIN entity et ON et.entity_id = "
        "r.entity_id_to WHERE r.vault_id = ? AND r.status = 'inferred' AND a.doc_id = ? AND ka.doc_id = ? AND "
        "r.relation_id NOT IN (SELECT value FROM json_each(?)) GROUP BY r.relation_id, r.relation_type, r.confidence, "
        "r.entity_id_from, r.entity_id_to, ef.canonical_name, et.canonical_name ORDER BY r.relation_id LIMIT ?",
        vault_id.str(), doc_id, doc_id, dump_json(judged_ids), limit);
}

}  // namespace lumeth::relations
