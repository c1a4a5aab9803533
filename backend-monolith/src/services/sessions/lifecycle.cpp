/*
 * Ends and deletes think sessions, keeping each change of state in one transaction with the jobs
 * that follow from it. Ending reads the session and prepares the response, then marks the row
 * ended, touches the document, queues four jobs and may open an output draft; conflicts within the
 * session are settled only after the commit. Deleting soft-deletes the document, archives the
 * session's insights and queues a deletion job. Since the jobs are queued on the same transaction,
 * they are stored together with the state change or not at all.
 */
#include "lumeth/backend/services/sessions/lifecycle.h"

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/insights.h"
#include "lumeth/backend/services/outputs.h"
#include "lumeth/backend/services/session_conflicts.h"
#include "lumeth/backend/services/sessions/detail.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::sessions {
namespace {

struct EndingRow {
    std::string created_at;
    std::optional<std::string> project_id;
    std::string topic;
    std::string purpose;
    std::optional<std::string> expected_output;
    std::string language_code;
    std::string status;
    std::optional<std::string> output_summary;
};
LUMETH_RECORD(EndingRow, created_at, project_id, topic, purpose, expected_output, language_code, status, output_summary)

AppError already_ended() { return AppError::bad_request("Session is already ended"); }

// Opens the draft inside its own savepoint: whatever fails in it is undone and dropped.
void open_output_draft(db::Transaction& tx, const VaultId& vault_id, const SessionId& session_id,
                       const EndingRow& session, const std::string& expected_output,
                       const std::optional<std::string>& summary, const std::string& now) {
    db::Connection& c = tx.conn();
    outputs::SessionDraft draft;
    draft.doc_id = new_uuid_v4();
    // Only the exact text "article" gives a standard output; any other value, such as "Article" or
    // "report", gives a short one. The caller has trimmed the text and has already left out blank
    // and "none".
    draft.output_type = expected_output == "article" ? outputs::OutputType::Standard : outputs::OutputType::Short;
    draft.title = session.topic;
    // The goal is left unset when there is no summary or only a blank one.
    if (summary && !is_blank(*summary)) draft.goal = std::string(trim_white_space(*summary));
    draft.project_id = session.project_id;
    draft.source_session_id = session_id.str();
    draft.created_at = now;
    // Without the savepoint a failed insert could not be undone by itself, so no draft is tried
    // and the session still ends.
    if (!c.exec("SAVEPOINT auto_output_draft")) return;
    if (outputs::insert_session_draft(tx, vault_id, draft)) {
        static_cast<void>(c.exec("RELEASE SAVEPOINT auto_output_draft"));
        return;
    }
    // ROLLBACK TO undoes the work but keeps the savepoint open, so RELEASE has to follow. The
    // results are dropped because a missing draft must not fail the ending.
    static_cast<void>(c.exec("ROLLBACK TO SAVEPOINT auto_output_draft"));
    static_cast<void>(c.exec("RELEASE SAVEPOINT auto_output_draft"));
}

Result<EndSessionResponse, AppError> end_in_transaction(db::Pool& pool, const VaultId& vault_id,
                                                        const SessionId& session_id,
                                                        const std::optional<std::string>& output_summary) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    db::Connection& c = **conn;
    auto row = db::query_row<EndingRow>(
        c,
        "SELECT d.created_at, d.project_id, ts.topic, ts.purpose, ts.expected_output, ts.language_code, ts.status, "
        "ts.output_summary FROM document d JOIN think_session ts ON d.doc_id = ts.doc_id WHERE d.doc_id = ? AND "
        "d.vault_id = ? AND d.doc_type = 'think_session' AND d.deleted_at IS NULL",
        session_id.str(), vault_id.str());
    if (!row) return lumeth::database_error(row.error());
    if (!*row) return std::unexpected(AppError::not_found("Session not found: " + session_id.str()));
    const EndingRow& session = **row;
    // Gives an early answer without taking the write lock. It does not settle races, since the row
    // was read before the transaction; the condition in the UPDATE does.
    if (session.status == "ended") return std::unexpected(already_ended());

    const std::string now = now_rfc3339();
    // A summary in the request wins even when it is blank, and only an absent one falls back to
    // the stored text. This matches the COALESCE in the UPDATE, so the response shows what the row
    // will hold. A request of "  " over a stored "Done" therefore leaves the summary pending.
    const std::optional<std::string> summary = output_summary ? output_summary : session.output_summary;
    const bool summarised = summary && !is_blank(*summary);
    // A summary with text gives the status "done" and no insight status; otherwise both are
    // "pending". The UPDATE binds these same response fields, so the answer and the row agree.
    EndSessionResponse response{session_id.str(),
                                session.topic,
                                session.purpose,
                                session.language_code,
                                "ended",
                                session.created_at,
                                now,
                                summary,
                                std::string(summarised ? "done" : "pending"),
                                summarised ? std::nullopt : std::optional<std::string>("pending"),
                                std::nullopt};

    auto tx = c.begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    // Only one of two racing ends changes the row; the other finds it ended.
    auto ended = c.execute(
        "UPDATE think_session SET status = 'ended', ended_at = ?, output_summary = COALESCE(?, output_summary), "
        "summary_status = ?, insight_status = ? WHERE doc_id = ? AND status != 'ended'",
        now, output_summary, response.summary_status, response.insight_status, session_id.str());
    if (!ended) return lumeth::internal_error("Failed to end session: ", ended.error());
    // No changed row means that another request ended the session after it was read above.
    // Returning here keeps the jobs from being queued twice.
    if (*ended == 0) return std::unexpected(already_ended());
    // Uses the same instant as ended_at, so the document's time and the session's end match.
    if (auto r = documents::touch_document(c, session_id.str(), now); !r)
        return lumeth::internal_error("Failed to update document: ", r.error());

    const std::string vault = vault_id.str();
    TRY(jobs::enqueue_job_in_tx(*tx, jobs::IndexDocument{session_id.str()}, vault));
    // Of the four jobs only this one's id goes back in the response. If any of them cannot be
    // queued, the function returns before the commit and the session is not ended.
    response.job_id = TRY(jobs::enqueue_job_in_tx(*tx, jobs::PackageSession{session_id.str()}, vault));
    TRY(jobs::enqueue_job_in_tx(*tx, jobs::GenerateSessionSummary{session_id.str()}, vault));
    TRY(jobs::enqueue_job_in_tx(*tx, jobs::MergeSessionGraph{session_id.str(), vault}, vault));

    if (session.expected_output) {
        const std::string expected(trim_white_space(*session.expected_output));
        // Blank and "none" both mean that no draft is wanted. A draft that succeeds is committed
        // together with the ending.
        if (!expected.empty() && expected != "none")
            open_output_draft(*tx, vault_id, session_id, session, expected, summary, now);
    }
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return response;
}

}  // namespace

Result<EndSessionResponse, AppError> end_think_session(db::Pool& pool, const VaultId& vault_id,
                                                       const SessionId& session_id,
                                                       const std::optional<std::string>& output_summary) {
    // A failed ending returns from here, so conflicts are settled only for a session that this
    // call has ended.
    EndSessionResponse response = TRY(end_in_transaction(pool, vault_id, session_id, output_summary));
    // Settled after the commit, with this request's connection given back, on the
    // request's own time; the answer does not depend on it.
    static_cast<void>(session_conflicts::auto_resolve_within_session_conflicts(pool, session_id));
    return response;
}

Result<void, AppError> delete_think_session(db::Pool& pool, const VaultId& vault_id, const SessionId& session_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    db::Connection& c = **conn;
    TRY(require_live_session(c, vault_id, session_id));
    const std::string now = now_rfc3339();

    auto tx = c.begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    auto deleted = documents::soft_delete(c, session_id.str(), now);
    if (!deleted) return lumeth::internal_error("Failed to delete session: ", deleted.error());
    // The live check ran before the transaction, so another request may have deleted the session
    // in between. That case answers as not found, and neither the insights nor the queue are
    // touched.
    if (!*deleted) return std::unexpected(AppError::not_found("Session not found: " + session_id.str()));
    TRY(insights::archive_session_insights(c, vault_id, session_id.str(), now));
    // Queued in the same transaction as the soft delete, so neither is stored without the other.
    TRY(jobs::enqueue_job_in_tx(*tx, jobs::DeleteDocument{session_id.str(), vault_id.str()}, vault_id.str()));
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit session deletion: ", r.error());
    return {};
}

}  // namespace lumeth::sessions
