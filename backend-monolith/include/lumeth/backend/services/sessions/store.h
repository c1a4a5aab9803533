// What other areas need of the think-session tables (`think_session`,
// `think_session_message`, `session_pinned_card`, `session_graph`): the transcript a
// session is indexed under, the summary mark when a summary job fails for good, the
// sessions' project scopes when a project goes, the session rows that go with a deleted
// document, the ended sessions the start-up backfill looks at, whether a live session of
// a vault exists (outputs name the session they came from) and the sessions with an
// exchange worth writing about (writing suggestions) and the latest sessions of a vault
// (the context snapshot). Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/jobs/indexers.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/indexing/cleanup.h"

namespace lumeth::sessions {

// The indexer of think sessions: the transcript (the newest 120 messages) rendered under
// the topic, kept in the one version named by the session's transcript_version_id
// (created the first time, rewritten in place afterwards).
Result<std::optional<jobs::IndexPlan>, AppError> index_transcript(const jobs::IndexerContext& ctx,
                                                                  const std::string& doc_id,
                                                                  const std::string& vault_id);

// Marks the session's summary as failed (summary_status 'failed', insight_status NULL).
db::DbResult<void> mark_summary_failed(db::Connection& conn, const std::string& session_id);

// The session rows of a deleted document: pinned cards of it or on it, and its session
// graph in the vault.
indexing::CleanupHook session_cleanup_hook();

// Removes a deleted project from the scope of every live session of the vault that names
// it (a scope left empty becomes "global", one project "project", several "projects") and
// moves each such session's document to its one remaining project or to none. Gives the
// moved documents. Runs inside the caller's transaction.
Result<std::vector<documents::DocumentMove>, AppError> drop_project_from_scopes(db::Connection& conn,
                                                                                 const VaultId& vault_id,
                                                                                 const std::string& project_id,
                                                                                 const std::string& now);

// The scope a session keeps after `project_id` left its stored id list (the rule of
// project deletion): none left "global", one "project" with that id as the document's
// project, more "projects" without one.
struct RewrittenSessionScope {
    std::string scope_mode;
    std::optional<std::string> scope_project_ids;  // compact JSON, none for "global"
    std::optional<std::string> document_project_id;
};
RewrittenSessionScope scope_without_project(const std::optional<std::string>& stored_ids,
                                            const std::string& project_id);

// The live sessions of the vault scoped to the project ("project" or "projects" scope).
Result<std::int64_t, AppError> count_project_sessions(db::Connection& conn, const VaultId& vault_id,
                                                      const std::string& project_id);

// An ended live session that no session or system insight of its vault names and that has
// no compounding job pending or running.
struct CompoundingCandidate {
    std::string session_id;
    std::string vault_id;
    std::int64_t user_messages = 0;  // the session's user messages
};
LUMETH_RECORD(CompoundingCandidate, session_id, vault_id, user_messages)
Result<std::vector<CompoundingCandidate>, AppError> compounding_candidates(db::Pool& pool);

// True when `session_id` names a live think session of the vault.
Result<bool, AppError> live_session_exists(db::Connection& conn, const VaultId& vault_id, const std::string& session_id);

// A live session of a vault with its message count (every role counts) and its latest
// activity (its document's updated_at).
struct SessionExchange {
    std::string doc_id;
    std::string topic;
    std::optional<std::string> purpose;
    std::int64_t message_count = 0;
    std::optional<std::string> last_activity;
};
LUMETH_RECORD(SessionExchange, doc_id, topic, purpose, message_count, last_activity)
// The live sessions of the vault with at least `min_messages` messages, latest activity
// first, at most `limit`.
db::DbResult<std::vector<SessionExchange>> sessions_with_exchanges(db::Connection& conn, const VaultId& vault_id,
                                                                   std::int64_t min_messages, std::int64_t limit);

// A live session of a vault as the context snapshot lists it.
struct RecentSession {
    std::string doc_id;
    std::string topic;
    std::optional<std::string> purpose;
    std::string status;
    std::string started_at;  // as stored
};
LUMETH_RECORD(RecentSession, doc_id, topic, purpose, status, started_at)
// The vault's live sessions of every status, latest start first, at most `limit`.
db::DbResult<std::vector<RecentSession>> recent_sessions(db::Connection& conn, const VaultId& vault_id,
                                                         std::int64_t limit);

}  // namespace lumeth::sessions
