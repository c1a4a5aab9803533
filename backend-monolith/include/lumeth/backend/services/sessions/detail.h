// The session loader: one think session as the caller's vault sees it (live, of kind
// think_session, in that vault; anything else is "Session not found: {id}"), with a page
// of its messages, its mode and origin, its summary, pinned assumptions and insight
// triplet. Nearly every session operation starts here. Also the message page on its own,
// the message row reader, and the session's stored insight triplet as the insights view
// serves it. Stored JSON that cannot be read never fails a load: a bad summary, context,
// card list or triplet reads as absent. Functions take the shared pool; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/services/session_insights/triplet.h"
#include "lumeth/backend/services/sessions/assumptions.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/domain/sessions/context.h"

namespace lumeth::sessions {

// Message pages: 100 messages unless asked otherwise, never more than 200.
inline constexpr std::int32_t kDefaultMessagePage = 100;
inline constexpr std::int32_t kMaxMessagePage = 200;

// One stored message.
struct SessionMessage {
    std::string message_id;
    std::string role;  // "user", "assistant" or "system"
    std::string content;
    std::vector<std::string> referenced_card_ids;  // empty when absent or unreadable
    std::optional<std::string> model_id;
    std::optional<std::string> coaching_intent;
    std::optional<std::string> coaching_question_text;
    std::string created_at;
};
LUMETH_RECORD(SessionMessage, message_id, role, content, referenced_card_ids, model_id, coaching_intent,
              coaching_question_text, created_at)

// Reads the eight message columns by name from any row that carries them.
SessionMessage session_message_from_row(const db::Stmt& row);

// A page of messages: the newest after skipping `offset` newer ones, oldest first.
struct SessionMessagePage {
    std::vector<SessionMessage> messages;
    std::int64_t total = 0;
    std::int32_t limit = 0;   // as clamped
    std::int32_t offset = 0;  // as clamped
    bool has_more = false;    // limit + offset < total
};
LUMETH_RECORD(SessionMessagePage, messages, total, limit, offset, has_more)

// The limit clamped to 1..200 and the offset to at least 0. The page and the count only see
// messages of a live session of the vault. Internal "Database error: {}".
Result<SessionMessagePage, AppError> list_session_messages(db::Pool& pool, const VaultId& vault_id,
                                                           const SessionId& session_id, std::int32_t limit,
                                                           std::int32_t offset);

// One session as loaded for the caller's vault; its JSON form is the session view.
struct SessionDetail {
    std::string session_id;
    std::string topic;
    std::string purpose;
    std::string session_mode;  // "coaching" or "organize"
    std::optional<std::string> expected_output;
    std::string language_code;
    std::string status;
    std::vector<SessionMessage> messages;
    std::int64_t message_total = 0;
    std::int32_t message_limit = 0;
    std::int32_t message_offset = 0;
    bool has_more_messages = false;
    std::string created_at;  // the document's
    std::optional<std::string> ended_at;
    std::optional<std::string> output_summary;
    Omittable<Json> summary_json;  // the six lists in alphabetical order of their names
    std::optional<std::string> summary_status;
    std::optional<std::string> insight_status;
    Omittable<session_insights::Provenance> summary_provenance;
    Omittable<session_insights::Provenance> insight_provenance;
    std::vector<PinnedAssumption> pinned_assumptions;
    std::optional<session_insights::SessionTriplet> insight_triplet;
    std::optional<std::string> scope_mode;
    std::optional<std::string> scope_project_ids;  // the stored JSON array text, not parsed
    std::optional<SessionOriginContext> origin_context;
};
LUMETH_RECORD(SessionDetail, session_id, topic, purpose, session_mode, expected_output, language_code, status, messages,
              message_total, message_limit, message_offset, has_more_messages, created_at, ended_at, output_summary,
              summary_json, summary_status, insight_status, summary_provenance, insight_provenance, pinned_assumptions,
              insight_triplet, scope_mode, scope_project_ids, origin_context)

// NotFound "Session not found: {id}" unless the session is a live think session of the
// vault; Internal "Database error: {}".
Result<SessionDetail, AppError> load_session_detail(db::Pool& pool, const VaultId& vault_id,
                                                    const SessionId& session_id, std::int32_t message_limit,
                                                    std::int32_t message_offset);
// The same read on a caller's connection (its transaction, if one is open).
Result<SessionDetail, AppError> load_session_detail(db::Connection& conn, const VaultId& vault_id,
                                                    const SessionId& session_id, std::int32_t message_limit,
                                                    std::int32_t message_offset);

// The check every session operation shares, on the caller's connection: NotFound "Session
// not found: {id}" unless the session is a live think session of the vault.
Result<void, AppError> require_live_session(db::Connection& conn, const VaultId& vault_id, const SessionId& session_id);
// The same on a connection of the pool.
Result<void, AppError> require_live_session(db::Pool& pool, const VaultId& vault_id, const SessionId& session_id);

// The session's stored insight triplet; none when there is none, when the session is not a
// live session of the vault, or when the stored payload cannot be read (it can be made
// again). Internal "Failed to fetch insights: {}".
Result<std::optional<session_insights::SessionTriplet>, AppError> load_session_insights(db::Pool& pool,
                                                                                        const VaultId& vault_id,
                                                                                        const SessionId& session_id);

}  // namespace lumeth::sessions
