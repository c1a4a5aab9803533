/*
 * Appends one message to an active think session and, for a user message, queues the background
 * jobs that follow from it. The append checks the role, inserts the message, touches the session's
 * document and then calls the job helper, all on one immediate transaction. The message, the new
 * document time and the jobs therefore take effect together at the commit.
 */
#include "lumeth/backend/services/sessions/messages.h"

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/vault_access.h"
#include "lumeth/base/time.h"

namespace lumeth::sessions {
namespace {

// Queues the follow-up work of a user message on the appending transaction.
Result<void, AppError> queue_user_message_jobs(db::Transaction& tx, const VaultId& vault_id,
                                               const SessionId& session_id) {
    db::Connection& c = tx.conn();
    const jobs::JobType index{jobs::IndexDocument{session_id.str()}};
    // The whole serialized payload is compared, so an index job already pending or running for
    // this session keeps a second one from being queued. A read error here stops the append.
    auto index_waiting = c.exists(
        "SELECT 1 FROM job WHERE job_type = 'IndexDocument' AND payload = ? AND status IN ('pending', 'running')",
        jobs::serialize(index));
    if (!index_waiting) return lumeth::database_error(index_waiting.error());
    if (!*index_waiting) TRY(jobs::enqueue_job_in_tx(tx, index, vault_id.str()));
    // Unlike indexing, this job is queued for each user message, with no look at what is waiting.
    TRY(jobs::enqueue_job_in_tx(tx, jobs::ExtractEntities{session_id.str()}, vault_id.str()));

    // The claims job carries the owner in its payload. A vault without an owner skips that job
    // only; the message and the two jobs above still go through.
    auto owner = TRY(vault_owner(c, vault_id.str()));
    if (!owner) return {};
    // A failed count counts as none waiting.
    auto waiting = c.query_int(
        "SELECT COUNT(*) FROM job WHERE job_type = 'IngestSessionClaimsDelta' AND status IN ('pending', 'running') AND "
        "vault_id = ? AND json_extract(payload, '$.data.session_id') = ?",
        vault_id.str(), session_id.str());
    // Matching on the session id alone means a waiting job counts even if it was queued for
    // another owner.
    if (!waiting || waiting->value_or(0) == 0)
        TRY(jobs::enqueue_job_in_tx(tx, jobs::IngestSessionClaimsDelta{session_id.str(), vault_id.str(), *owner},
                                    vault_id.str()));
    return {};
}

}  // namespace

Result<AppendedMessage, AppError> append_session_message(db::Pool& pool, const VaultId& vault_id,
                                                         const SessionId& session_id,
                                                         const NewSessionMessage& message) {
    if (message.role != "user" && message.role != "assistant" && message.role != "system")
        return std::unexpected(
            AppError::bad_request("Invalid role: " + message.role + ". Valid values are: user, assistant, system"));
    AppendedMessage appended{new_uuid_v4(), now_rfc3339()};
    std::optional<std::string> card_ids;
    // An absent list is stored as NULL, which stays distinct from a list that is present but
    // empty.
    if (message.referenced_card_ids) card_ids = dump_json(encode_json(*message.referenced_card_ids));

    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    db::Connection& c = **conn;
    auto tx = c.begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    // Check and insert are one statement: the SELECT yields its row only for an active, undeleted
    // session of this vault. The session id is bound twice, first as the column value and then for
    // the filter.
    auto inserted = c.execute(
        "INSERT INTO think_session_message (message_id, session_doc_id, role, content, created_at, "
        "referenced_card_ids, model_id, coaching_intent, coaching_question_text) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ? "
        "FROM document d JOIN think_session ts ON d.doc_id = ts.doc_id WHERE d.doc_id = ? AND d.vault_id = ? AND "
        "d.doc_type = 'think_session' AND d.deleted_at IS NULL AND ts.status = 'active'",
        appended.message_id, session_id.str(), message.role, message.content, appended.created_at, card_ids,
        message.model_id, message.coaching_intent, message.coaching_question_text, session_id.str(), vault_id.str());
    if (!inserted) return lumeth::internal_error("Failed to create message: ", inserted.error());
    // Zero rows does not tell why, so the same lookup runs again without the status condition. No
    // row means not found, also for a session in another vault; a row with status 'ended' gives a
    // bad request naming that status.
    if (*inserted == 0) {
        auto status = c.query_text(
            "SELECT ts.status FROM document d JOIN think_session ts ON d.doc_id = ts.doc_id WHERE d.doc_id = ? AND "
            "d.vault_id = ? AND d.doc_type = 'think_session' AND d.deleted_at IS NULL",
            session_id.str(), vault_id.str());
        if (!status) return lumeth::database_error(status.error());
        if (!*status) return std::unexpected(AppError::not_found("Session not found: " + session_id.str()));
        return std::unexpected(AppError::bad_request("Cannot append message to session with status: " + **status));
    }
    if (auto touched = documents::touch_document(c, session_id.str(), appended.created_at); !touched)
        return lumeth::internal_error("Failed to update document: ", touched.error());
    if (message.role == "user") TRY(queue_user_message_jobs(*tx, vault_id, session_id));
    if (auto done = tx->commit(); !done) return lumeth::internal_error("Failed to commit transaction: ", done.error());
    return appended;
}

}  // namespace lumeth::sessions
