#include "lumeth/backend/services/session_insights/triplet.h"

#include "lumeth/base/rows.h"

namespace lumeth::session_insights {

Result<SessionTriplet, std::string> parse_session_triplet(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    return decode_json<SessionTriplet>(*doc);
}

std::string serialize_session_triplet(const SessionTriplet& triplet) { return dump_json(encode_json(triplet)); }

db::DbResult<std::optional<StoredTriplet>> find_stored_triplet(db::Connection& conn, const SessionId& session_id) {
    return db::query_row<StoredTriplet>(
        conn, "SELECT json_payload, model_id, provider_name FROM session_insight_triplet WHERE session_id = ?",
        session_id.str());
}

Result<std::optional<std::string>, AppError> find_vault_triplet_payload(db::Connection& conn, const VaultId& vault_id,
                                                                        const SessionId& session_id) {
    auto stmt = conn.prepare(
        "SELECT sit.json_payload FROM session_insight_triplet sit JOIN document d ON sit.session_id = d.doc_id "
        "WHERE sit.session_id = ? AND d.vault_id = ? AND d.deleted_at IS NULL");
    if (!stmt) return lumeth::internal_error("Failed to fetch insights: ", stmt.error());
    stmt->bind_all(session_id.str(), vault_id.str());
    auto row = stmt->step();
    if (!row) return lumeth::internal_error("Failed to fetch insights: ", row.error());
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(stmt->text(0));
}

}  // namespace lumeth::session_insights
