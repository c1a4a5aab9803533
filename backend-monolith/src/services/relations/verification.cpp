#include "lumeth/backend/services/relations/verification.h"

#include "lumeth/base/rows.h"

namespace lumeth::relations {

namespace {

// From the document's extraction anchors (idx_kg_anchor_doc) to their evidence
// (idx_relation_evidence_anchor) and each evidence row's relation by its key; CROSS JOIN
// keeps that order. Left to itself, SQLite walked every relation of the vault and all of
// its evidence, from every document. Binds the document, the vault, the judged ids as a
// JSON array, the limit.
constexpr std::string_view kRelationsToVerify =
    "SELECT r.relation_id, r.relation_type, r.confidence, r.entity_id_from, r.entity_id_to, ef.canonical_name AS "
    "from_name, et.canonical_name AS to_name, MIN(a.quote) AS quote FROM kg_anchor ka CROSS JOIN anchor a ON "
    "a.anchor_id = ka.anchor_id CROSS JOIN relation_evidence re ON re.anchor_id = a.anchor_id CROSS JOIN relation r "
    "ON r.relation_id = re.relation_id JOIN entity ef ON ef.entity_id = r.entity_id_from JOIN entity et ON "
    "et.entity_id = r.entity_id_to WHERE ka.doc_id = ?1 AND a.doc_id = ?1 AND r.vault_id = ?2 AND r.status = "
    "'inferred' AND r.relation_id NOT IN (SELECT value FROM json_each(?3)) GROUP BY r.relation_id, r.relation_type, "
    "r.confidence, r.entity_id_from, r.entity_id_to, ef.canonical_name, et.canonical_name ORDER BY r.relation_id "
    "LIMIT ?4";

}  // namespace

std::string_view relations_to_verify_statement() { return kRelationsToVerify; }

db::DbResult<std::vector<VerificationRow>> relations_to_verify(db::Pool& pool, const VaultId& vault_id,
                                                               const std::string& doc_id,
                                                               const std::vector<std::string>& judged,
                                                               std::int64_t limit) {
    Json judged_ids = Json::array();
    for (const auto& id : judged) judged_ids.push_back(id);
    auto conn = TRY(pool.acquire());
    return db::query_rows<VerificationRow>(*conn, kRelationsToVerify, doc_id, vault_id.str(), dump_json(judged_ids),
                                           limit);
}

}  // namespace lumeth::relations
