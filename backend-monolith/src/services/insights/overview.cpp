#include "lumeth/backend/services/insights/overview.h"

#include "lumeth/base/rows.h"

namespace lumeth::insights {

db::DbResult<std::vector<OpenDecision>> open_key_decisions(db::Connection& conn, const VaultId& vault_id,
                                                           std::int64_t limit) {
    return db::query_rows<OpenDecision>(
        conn,
        "SELECT i.doc_id, n.title AS decision_statement, i.status, d.created_at FROM insight i JOIN note n ON n.doc_id "
        "= i.doc_id JOIN document d ON d.doc_id = i.doc_id WHERE d.vault_id = ? AND d.deleted_at IS NULL AND i.status "
        "IN ('draft', 'active') AND COALESCE(n.tags, '') LIKE '%key-decision%' ORDER BY d.created_at DESC LIMIT ?",
        vault_id.str(), limit);
}

db::DbResult<std::vector<ReviewQueueItem>> draft_review_queue(db::Connection& conn, const VaultId& vault_id,
                                                              std::int64_t limit) {
    return db::query_rows<ReviewQueueItem>(
        conn,
        "SELECT i.doc_id, n.title, COALESCE(i.origin, 'insight') AS category, i.status, i.updated_at FROM insight i "
        "JOIN document d ON d.doc_id = i.doc_id JOIN note n ON n.doc_id = i.doc_id WHERE d.vault_id = ? AND "
        "d.deleted_at IS NULL AND i.status = 'draft' ORDER BY i.updated_at DESC LIMIT ?",
        vault_id.str(), limit);
}

db::DbResult<std::vector<DraftManualInsight>> draft_manual_insights(db::Connection& conn, const VaultId& vault_id) {
    return db::query_rows<DraftManualInsight>(
        conn,
        "SELECT i.doc_id, d.doc_type, i.title, i.created_at FROM insight i JOIN document d ON i.doc_id = d.doc_id WHERE "
        "d.vault_id = ? AND d.deleted_at IS NULL AND i.origin = 'manual' AND i.status = 'draft'",
        vault_id.str());
}

}  // namespace lumeth::insights
