/*
 * Reads and writes the stored products of a session: its summary, the status columns that track
 * summary and insight work, and the message text handed on for export or conversation. The
 * functions share no memory; what connects them is the think_session row, whose summary_status and
 * insight_status move together in some updates and separately in others. Callers pass in an open
 * connection, and no transaction is started here, so grouping several calls into one unit is up to
 * the caller. Database failures come back as errors, while a missing or deleted session in the
 * optional-returning reads is an empty value.
 */
#include "lumeth/backend/services/sessions/artifacts.h"

#include <algorithm>

namespace lumeth::sessions {
namespace {

// Drops the affected-row count and keeps only success or failure. An UPDATE whose WHERE matches no
// session therefore still succeeds, and callers of the writers built on this cannot learn from the
// result whether a row changed.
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

// Saves the summary and settles both statuses in one statement, so no reader sees the text without
// its 'done' status. The CASE looks at the insight status as it was before the update: 'pending'
// becomes NULL, while a value such as 'generating' or 'skipped' is kept.
db::DbResult<void> store_session_summary(db::Connection& conn, const SessionId& session_id,
                                         const StoredSummary& summary) {
    return done(conn.execute(
        "UPDATE think_session SET output_summary = ?, summary_json = ?, summary_status = 'done', summary_provider = ?, "
        "summary_model_id = ?, insight_status = CASE WHEN insight_status = 'pending' THEN NULL ELSE insight_status END "
        "WHERE doc_id = ?",
        summary.markdown, summary.json, summary.provider_name, summary.model_id, session_id.str()));
}

// Three outcomes must be told apart: an error if the query fails, an empty optional if the
// document is absent, deleted or of another type, and a state otherwise. The summary columns may
// be NULL in a live session, so they are read as optional text.
db::DbResult<std::optional<SummaryJobState>> load_summary_job_state(db::Connection& conn,
                                                                    const SessionId& session_id) {
    auto stmt = conn.prepare(
        "SELECT d.vault_id, ts.status, ts.output_summary, ts.summary_json FROM document d JOIN think_session ts ON "
        "d.doc_id = ts.doc_id WHERE d.doc_id = ? AND d.doc_type = 'think_session' AND d.deleted_at IS NULL");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    stmt->bind_all(session_id.str());
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return std::optional<SummaryJobState>{};
    return SummaryJobState{stmt->text(0), stmt->text(1), stmt->optional_text(2), stmt->optional_text(3)};
}

db::DbResult<std::int64_t> count_user_messages(db::Connection& conn, const SessionId& session_id) {
    auto n = conn.query_int("SELECT COUNT(*) FROM think_session_message WHERE session_doc_id = ? AND role = 'user'",
                            session_id.str());
    if (!n) return std::unexpected(std::move(n).error());
    return n->value_or(0);
}

// Clears insight_status whatever it held, unlike store_session_summary, which clears it only from
// 'pending'. The summary columns themselves are left untouched.
db::DbResult<void> mark_summary_present(db::Connection& conn, const SessionId& session_id) {
    return done(conn.execute("UPDATE think_session SET summary_status = 'done', insight_status = NULL WHERE doc_id = ?",
                             session_id.str()));
}

db::DbResult<void> mark_summary_skipped(db::Connection& conn, const SessionId& session_id) {
    return done(conn.execute(
        "UPDATE think_session SET summary_status = 'skipped', insight_status = 'skipped' WHERE doc_id = ?",
        session_id.str()));
}

// Differs from store_session_summary in that insight_status always goes to 'generating', so the
// row already shows insight work under way when the summary appears.
db::DbResult<void> store_job_summary(db::Connection& conn, const SessionId& session_id, const std::string& markdown,
                                     const std::string& json, const std::optional<std::string>& provider_name,
                                     const std::optional<std::string>& model_id) {
    return done(conn.execute(
        "UPDATE think_session SET output_summary = ?, summary_json = ?, summary_status = 'done', summary_provider = ?, "
        "summary_model_id = ?, insight_status = 'generating' WHERE doc_id = ?",
        markdown, json, provider_name, provider_name ? model_id : std::nullopt, session_id.str()));
}

// The status test in the WHERE clause makes this a conditional step back: a summary that has
// meanwhile become 'done' or 'skipped' is not returned to 'pending', and repeating the call
// changes nothing.
db::DbResult<void> reset_generating_summary(db::Connection& conn, const SessionId& session_id) {
    return done(conn.execute(
        "UPDATE think_session SET summary_status = 'pending' WHERE doc_id = ? AND summary_status = 'generating'",
        session_id.str()));
}

db::DbResult<std::optional<std::string>> session_export_markdown(db::Connection& conn, const SessionId& session_id) {
    auto head = TRY(conn.prepare(
        "SELECT ts.topic, ts.purpose, ts.status, ts.started_at FROM think_session ts INNER JOIN document d ON "
        "ts.doc_id = d.doc_id WHERE ts.doc_id = ? AND d.deleted_at IS NULL"));
    head.bind_all(session_id.str());
    // No live session ends the export here with an empty optional, whereas a live session without
    // messages still yields the heading and an empty transcript.
    if (!TRY(head.step())) return std::optional<std::string>{};
    std::string out = "# " + head.text(0) + "\n\n**Purpose**: " + head.optional_text(1).value_or("Not specified") +
                      "\n**Status**: " + head.text(2) + "\n**Started**: " + head.text(3) +
                      "\n\n---\n\n## Transcript\n\n";
    // Ascending order combined with the limit means that a session longer than kExportMessageLimit
    // keeps its earliest messages and loses the latest ones.
    auto messages = TRY(conn.prepare(
        "SELECT role, content, created_at FROM think_session_message WHERE session_doc_id = ? ORDER BY created_at ASC "
        "LIMIT ?"));
    messages.bind_all(session_id.str(), kExportMessageLimit);
    while (TRY(messages.step())) {
        out += "### " + std::string(messages.text(0) == "user" ? "You" : "Assistant") + " (" + messages.text(2) +
               ")\n\n" + messages.text(1) + "\n\n";
    }
    return std::optional<std::string>(std::move(out));
}

// Returns user and assistant messages in chronological order, for the whole session or just its
// newest ones. A session in another vault and a deleted one both give an empty list, not an error.
db::DbResult<std::vector<ConversationMessage>> conversation_messages(db::Connection& conn, const SessionId& session_id,
                                                                    const VaultId& vault_id,
                                                                    std::optional<std::int64_t> newest) {
    constexpr std::string_view kBase =
        "SELECT tsm.role, tsm.content FROM think_session_message tsm JOIN document d ON d.doc_id = tsm.session_doc_id "
        "WHERE tsm.session_doc_id = ? AND d.vault_id = ? AND d.deleted_at IS NULL AND tsm.role IN ('user', "
        "'assistant') ";
    // The two query forms have different numbers of placeholders, so this choice and the binding
    // below must test the same condition.
    auto stmt = TRY(conn.prepare(newest ? std::string(kBase) + "ORDER BY tsm.created_at DESC LIMIT ?"
                                        : std::string(kBase) + "ORDER BY tsm.created_at ASC"));
    if (newest)
        stmt.bind_all(session_id.str(), vault_id.str(), *newest);
    else
        stmt.bind_all(session_id.str(), vault_id.str());
    std::vector<ConversationMessage> out;
    while (TRY(stmt.step())) out.push_back({stmt.text(0), stmt.text(1)});
    // The limited query reads backwards so that LIMIT keeps the latest messages. With messages 1
    // to 5 and newest = 2 it reads 5, 4, and the reversal gives 4, 5.
    if (newest) std::reverse(out.begin(), out.end());
    return out;
}

// The join to document ties the lookup to the vault, so knowing a session id from another vault is
// not enough to read its payload.
db::DbResult<std::optional<std::string>> session_triplet_payload(db::Connection& conn, const SessionId& session_id,
                                                                 const VaultId& vault_id) {
    return conn.query_text(
        "SELECT sit.json_payload FROM session_insight_triplet sit JOIN document d ON d.doc_id = sit.session_id WHERE "
        "sit.session_id = ? AND d.vault_id = ? AND d.deleted_at IS NULL",
        session_id.str(), vault_id.str());
}

}  // namespace lumeth::sessions
