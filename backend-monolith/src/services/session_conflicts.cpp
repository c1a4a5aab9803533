#include "lumeth/backend/services/session_conflicts.h"

#include <vector>

#include "lumeth/base/rows.h"

namespace lumeth::session_conflicts {

Result<std::int64_t, std::string> auto_resolve_within_session_conflicts(db::Pool& pool, const SessionId& session_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("Database error: " + conn.error().message);
    auto ids = db::query_texts(**conn,
                               "SELECT conflict_id FROM session_conflict WHERE session_id = ? AND conflict_type = "
                               "'within_session' AND status = 'pending'",
                               session_id.str());
    if (!ids) return std::unexpected("Database error: " + ids.error().message);
    std::int64_t resolved = 0;
    for (const auto& conflict_id : *ids) {
        auto changed = (*conn)->execute(
            "UPDATE session_conflict SET status = 'resolved', resolution_json = '{\"choice\":\"both_valid\"}', "
            "updated_at = datetime('now') WHERE conflict_id = ? AND conflict_type = 'within_session' AND status = "
            "'pending'",
            conflict_id);
        if (!changed) return std::unexpected("Failed to auto-resolve conflict: " + changed.error().message);
        resolved += *changed;
    }
    return resolved;
}

db::DbResult<std::int64_t> count_pending_conflicts(db::Connection& conn, const VaultId& vault_id) {
    auto count = conn.query_int(
        "SELECT COUNT(*) as cnt FROM session_conflict sc JOIN document d ON d.doc_id = sc.session_id WHERE d.vault_id = "
        "? AND d.deleted_at IS NULL AND sc.status = 'pending'",
        vault_id.str());
    if (!count) return std::unexpected(std::move(count).error());
    return count->value_or(0);
}

Result<std::vector<PendingConflict>, std::string> pending_session_conflicts(db::Pool& pool, const VaultId& vault_id,
                                                                           const SessionId& session_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("Database error: " + conn.error().message);
    auto rows = db::query_rows<PendingConflict>(
        **conn,
        "SELECT sc.conflict_id, sc.conflict_type, sc.summary, sc.evidence_a_json, sc.evidence_b_json, "
        "sc.coaching_json, sc.status FROM session_conflict sc JOIN document d ON sc.session_id = d.doc_id WHERE "
        "sc.session_id = ? AND d.vault_id = ? AND d.deleted_at IS NULL AND sc.status = 'pending' ORDER BY "
        "sc.created_at DESC",
        session_id.str(), vault_id.str());
    if (!rows) return std::unexpected("Database error: " + rows.error().message);
    return std::move(*rows);
}

}  // namespace lumeth::session_conflicts
