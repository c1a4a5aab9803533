#include "lumeth/backend/services/sessions/artifacts.h"

namespace lumeth::sessions {
namespace {

db::DbResult<void> done(db::DbResult<std::int64_t> r) {
    if (!r) return std::unexpected(std::move(r).error());
    return {};
}

}  // namespace

db::DbResult<void> set_insight_status(db::Connection& conn, const SessionId& session_id, std::string_view status) {
    return done(conn.execute("UPDATE think_session SET insight_status = ? WHERE doc_id = ?", status, session_id.str()));
}

db::DbResult<void> set_summary_status(db::Connection& conn, const SessionId& session_id, std::string_view status) {
    return done(conn.execute("UPDATE think_session SET summary_status = ? WHERE doc_id = ?", status, session_id.str()));
}

db::DbResult<void> store_session_summary(db::Connection& conn, const SessionId& session_id,
                                         const StoredSummary& summary) {
    return done(conn.execute(
        "UPDATE think_session SET output_summary = ?, summary_json = ?, summary_status = 'done', summary_provider = ?, "
        "summary_model_id = ?, insight_status = CASE WHEN insight_status = 'pending' THEN NULL ELSE insight_status END "
        "WHERE doc_id = ?",
        summary.markdown, summary.json, summary.provider_name, summary.model_id, session_id.str()));
}

}  // namespace lumeth::sessions
