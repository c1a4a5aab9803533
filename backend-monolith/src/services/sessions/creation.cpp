/*
 * Creates a think session as one unit: a document row, a think_session row and the follow-up jobs
 * commit together or not at all. create_think_session first fills in defaults, then validates
 * scope, purpose, mode and expected output, and only then opens the transaction. The three public
 * checks share check_listed, so their error messages have the same form.
 */
#include "lumeth/backend/services/sessions/creation.h"

#include <array>

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/scope.h"
#include "lumeth/base/time.h"

namespace lumeth::sessions {
namespace {

// Must contain "general", the default in create_think_session, because defaults go through the
// same check as values sent by the caller.
constexpr std::array<std::string_view, 6> kPurposes = {"general",  "ideation",  "decision",
                                                       "analysis", "synthesis", "learning"};
constexpr std::array<std::string_view, 2> kSessionModes = {kCoachingMode, kOrganizeMode};
constexpr std::array<std::string_view, 4> kExpectedOutputs = {"memo", "decision", "article", "none"};

// Compares exactly, so "Memo" and an empty value are refused. The list for the message grows
// during the search and is complete only when nothing matched, as in "Invalid expected output:
// Memo. Valid values are: memo, decision, article, none".
template <std::size_t N>
Result<void, AppError> check_listed(std::string_view what, std::string_view value,
                                    const std::array<std::string_view, N>& valid) {
    std::string list;
    for (std::string_view v : valid) {
        if (v == value) return {};
        if (!list.empty()) list += ", ";
        list += v;
    }
    return std::unexpected(AppError::bad_request("Invalid " + std::string(what) + ": " + std::string(value) +
                                                 ". Valid values are: " + list));
}

}  // namespace

Result<void, AppError> check_purpose(std::string_view purpose) { return check_listed("purpose", purpose, kPurposes); }
Result<void, AppError> check_session_mode(std::string_view mode) {
    return check_listed("session mode", mode, kSessionModes);
}
Result<void, AppError> check_expected_output(std::string_view expected_output) {
    return check_listed("expected output", expected_output, kExpectedOutputs);
}

Result<CreatedSession, AppError> create_think_session(db::Pool& pool, const VaultId& vault_id, const std::string& topic,
                                                      const NewSession& request) {
    CreatedSession session;
    session.session_id = new_uuid_v4();
    session.created_at = now_rfc3339();
    session.topic = topic;
    session.purpose = request.purpose.value_or("general");
    session.language_code = request.language_code.value_or("en");
    session.session_mode = request.session_mode.value_or(std::string(kCoachingMode));
    // Has no default: an absent value skips its check and is stored as absent, which differs from
    // the listed value "none".
    session.expected_output = request.expected_output;
    session.status = "active";
    session.origin_context = request.origin_context;

    // Every check before the transaction: a refused request writes nothing.
    const auto project_ids = TRY(scope::validate_scope_projects(pool, vault_id, request.scope_project_ids));
    const scope::SessionScope scope = TRY(scope::normalize_session_scope(request.scope_mode, project_ids));
    TRY(check_purpose(session.purpose));
    TRY(check_session_mode(session.session_mode));
    if (session.expected_output) TRY(check_expected_output(*session.expected_output));
    const std::string context_json = serialize_session_context(session.session_mode, session.origin_context);

    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    db::Connection& c = **conn;
    // An immediate transaction takes the write lock at the start, not at the first insert, so
    // contention shows up here before any row is written.
    auto tx = c.begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    // The document row shares its id with the think_session row, and session reads join the two on
    // doc_id, so both must exist.
    if (auto r = documents::insert_document(
            c, {session.session_id, vault_id.str(), "think_session", scope.project_id, session.created_at});
        !r)
        return lumeth::internal_error("Failed to create document: ", r.error());
    // The literal 'active' repeats session.status, which is what the caller gets back; keep the
    // two equal. started_at takes the same timestamp as the document's created_at.
    if (auto r = c.execute(
            "INSERT INTO think_session (doc_id, topic, purpose, expected_output, language_code, status, started_at, "
            "scope_mode, scope_project_ids, context_json) VALUES (?, ?, ?, ?, ?, 'active', ?, ?, ?, ?)",
            session.session_id, session.topic, session.purpose, session.expected_output, session.language_code,
            session.created_at, scope.scope_mode, scope.scope_project_ids, context_json);
        !r)
        return lumeth::internal_error("Failed to create think session: ", r.error());
    // Queued through the open transaction, so the job becomes visible together with the session it
    // names, and a failed enqueue returns before the commit.
    TRY(jobs::enqueue_job_in_tx(*tx, jobs::IndexDocument{session.session_id}, vault_id.str()));
    // The brief is queued only when the origin context names at least one document.
    if (session.origin_context && !session.origin_context->context_doc_ids.empty())
        TRY(jobs::enqueue_job_in_tx(*tx, jobs::GenerateSessionBrief{session.session_id, vault_id.str()},
                                    vault_id.str()));
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return session;
}

}  // namespace lumeth::sessions
