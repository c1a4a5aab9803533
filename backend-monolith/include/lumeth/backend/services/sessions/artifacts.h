// The columns of `think_session` that a session's generated artifacts move: the insight
// status, the summary status and the stored summary (markdown, JSON, provider, model).
// Each is one statement on the caller's connection; the database error is the caller's to
// word. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::sessions {

// insight_status = `status` ("generating", "done" or "failed").
db::DbResult<void> set_insight_status(db::Connection& conn, const SessionId& session_id, std::string_view status);
// summary_status = `status` ("generating" or "failed"); nothing else changes.
db::DbResult<void> set_summary_status(db::Connection& conn, const SessionId& session_id, std::string_view status);

// A generated summary as the session row keeps it.
struct StoredSummary {
    std::string markdown;
    std::string json;
    std::string provider_name;
    std::optional<std::string> model_id;
};
// Stores the summary with summary_status 'done'; an insight_status of 'pending' becomes NULL.
db::DbResult<void> store_session_summary(db::Connection& conn, const SessionId& session_id,
                                         const StoredSummary& summary);

// --- the summary job's view and writes of the row -------------------------------------------

// What the summary job reads of a live think session.
struct SummaryJobState {
    std::string vault_id;
    std::string status;
    std::optional<std::string> output_summary;
    std::optional<std::string> summary_json;
};
// None when the session is missing, deleted or not a think session.
db::DbResult<std::optional<SummaryJobState>> load_summary_job_state(db::Connection& conn,
                                                                    const SessionId& session_id);
// The number of the session's messages written by the user.
db::DbResult<std::int64_t> count_user_messages(db::Connection& conn, const SessionId& session_id);
// A summary already stored: summary_status 'done', insight_status NULL.
db::DbResult<void> mark_summary_present(db::Connection& conn, const SessionId& session_id);
// Too little to summarise: both statuses 'skipped'.
db::DbResult<void> mark_summary_skipped(db::Connection& conn, const SessionId& session_id);
// Stores the job's summary with summary_status 'done' and insight_status 'generating'; the
// provider and model as NULL when unknown.
db::DbResult<void> store_job_summary(db::Connection& conn, const SessionId& session_id, const std::string& markdown,
                                     const std::string& json, const std::optional<std::string>& provider_name,
                                     const std::optional<std::string>& model_id);
// Undoes a started generation: summary_status back to 'pending', only while 'generating'.
db::DbResult<void> reset_generating_summary(db::Connection& conn, const SessionId& session_id);

// --- the packaged export --------------------------------------------------------------------

inline constexpr std::int64_t kExportMessageLimit = 500;

// The markdown export of a live session (its header and its oldest 500 messages); none when
// the session is missing or deleted.
db::DbResult<std::optional<std::string>> session_export_markdown(db::Connection& conn, const SessionId& session_id);

// --- the conversation the claim jobs read ---------------------------------------------------

struct ConversationMessage {
    std::string role;  // "user" or "assistant"
    std::string content;
};
// The user and assistant messages of a live session of the vault, oldest first: all of
// them, or only the newest `newest` when given. Empty for a deleted session or another vault.
db::DbResult<std::vector<ConversationMessage>> conversation_messages(db::Connection& conn, const SessionId& session_id,
                                                                    const VaultId& vault_id,
                                                                    std::optional<std::int64_t> newest = std::nullopt);
// The raw JSON payload of the session's insight triplet when the session is live in the vault.
db::DbResult<std::optional<std::string>> session_triplet_payload(db::Connection& conn, const SessionId& session_id,
                                                                 const VaultId& vault_id);

}  // namespace lumeth::sessions
