/*
 * Applies a partial update to a think session and returns its fresh detail. The public function
 * loads the session, validates the fields present in the request and resolves the new scope, all
 * before the write transaction opens. The helper then compares the caller's base if one was sent,
 * writes the changed columns, touches the document and queues indexing in one transaction. Fields
 * absent from the request keep their stored values.
 */
#include "lumeth/backend/services/sessions/update.h"

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/scope.h"
#include "lumeth/backend/services/sessions/creation.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::sessions {

namespace {

// Expects values that are already validated. The topic comes in as its own argument because it is
// the trimmed form; request.topic is still the raw text and must not be written.
Result<void, AppError> write_changes(db::Pool& pool, const VaultId& vault_id, const SessionId& session_id,
                                     const UpdateSessionRequest& request, const std::optional<std::string>& topic,
                                     const std::optional<scope::SessionScope>& new_scope, const std::string& now) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    db::Connection& c = **conn;
    auto tx = c.begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    // The comparison runs inside the immediate transaction, so no other writer can change the
    // session between this check and the updates below.
    if (request.base) {
        // Only the session's own fields are compared, so one message is enough to read.
        auto stored = TRY(load_session_detail(c, vault_id, session_id, 1, 0));
        TRY(save_base::check_fields(request.base, encode_json(stored)));
    }
    auto write = [&](std::string_view sql, const auto&... values) -> Result<void, AppError> {
        if (auto r = c.execute(sql, values...); !r) return lumeth::database_error(r.error());
        return {};
    };
    if (topic) TRY(write("UPDATE think_session SET topic = ? WHERE doc_id = ?", *topic, session_id.str()));
    if (request.purpose)
        TRY(write("UPDATE think_session SET purpose = ? WHERE doc_id = ?", *request.purpose, session_id.str()));
    if (request.expected_output)
        TRY(write("UPDATE think_session SET expected_output = ? WHERE doc_id = ?", *request.expected_output,
                  session_id.str()));
    if (request.session_mode) {
        // The mode shares context_json with the session's origin, so the stored value is read
        // first and its origin written back. Writing the mode alone would lose it.
        auto stored = c.query_text("SELECT context_json FROM think_session WHERE doc_id = ?", session_id.str());
        if (!stored) return lumeth::database_error(stored.error());
        const SessionContext context = parse_session_context(*stored);
        TRY(write("UPDATE think_session SET context_json = ? WHERE doc_id = ?",
                  serialize_session_context(*request.session_mode, context.origin), session_id.str()));
    }
    if (new_scope) {
        TRY(write("UPDATE think_session SET scope_mode = ?, scope_project_ids = ? WHERE doc_id = ?",
                  new_scope->scope_mode, new_scope->scope_project_ids, session_id.str()));
        // The document's project has to follow the scope. A false result means the document was
        // not found, and returning here skips the commit, so the updates above are not committed
        // either.
        if (!TRY(documents::set_document_project(c, vault_id, session_id.str(), new_scope->project_id, now)))
            return std::unexpected(AppError::not_found("Session not found: " + session_id.str()));
    }
    // This and the index job run for each request, even one that changes no field. Topic and
    // purpose are part of the indexed transcript, so changes to them need a new index run.
    if (auto r = documents::touch_document(c, session_id.str(), now); !r) return lumeth::database_error(r.error());
    TRY(jobs::enqueue_job_in_tx(*tx, jobs::IndexDocument{session_id.str()}, vault_id.str()));
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return {};
}

}  // namespace

Result<SessionDetail, AppError> update_think_session(db::Pool& pool, const VaultId& vault_id,
                                                     const SessionId& session_id, const UpdateSessionRequest& request) {
    // The loaded detail is dropped; the call is there so that a failing load returns its error
    // before any field is judged.
    TRY(load_session_detail(pool, vault_id, session_id, kDefaultMessagePage, 0));
    const std::string now = now_rfc3339();

    std::optional<std::string> topic;
    if (request.topic) {
        // Length is measured before trimming, so surrounding spaces count towards the limit. A
        // topic of spaces only passes this test, trims to nothing and is rejected below.
        if (char_count(*request.topic) > kMaxTopicChars)
            return std::unexpected(AppError::bad_request("topic exceeds maximum length of 500 characters"));
        topic = std::string(trim_white_space(*request.topic));
        if (topic->empty()) return std::unexpected(AppError::bad_request("Topic cannot be empty"));
    }
    if (request.purpose) TRY(check_purpose(*request.purpose));
    if (request.expected_output) TRY(check_expected_output(*request.expected_output));
    if (request.session_mode) TRY(check_session_mode(*request.session_mode));
    // The projects are checked before the transaction opens, so no pooled read waits on it.
    std::optional<scope::SessionScope> new_scope;
    // An absent list leaves the scope as it is; a present one replaces the whole scope and does
    // not add to it.
    if (request.scope_project_ids) {
        const auto ids = TRY(scope::validate_scope_projects(pool, vault_id, request.scope_project_ids));
        new_scope = TRY(scope::normalize_session_scope(std::string(), ids));
    }

    TRY(write_changes(pool, vault_id, session_id, request, topic, new_scope, now));
    // Reading again after the commit returns what is stored, including the trimmed topic and the
    // new document time.
    return load_session_detail(pool, vault_id, session_id, kDefaultMessagePage, 0);
}

}  // namespace lumeth::sessions
