// The one writer of session messages. A message is stored only while its session is a live,
// active session of the caller's vault (the condition is part of the insert itself); the
// session's document is touched, and a user message queues the work it calls for, all in
// one transaction: IndexDocument for the transcript (not while an identical one is pending
// or running), ExtractEntities, and IngestSessionClaimsDelta for the vault's owner (not
// while one for the session is pending or running, nor in a vault without an owner).
// Assistant and system messages queue nothing. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::sessions {

// A message to store; the content is stored as given.
struct NewSessionMessage {
    std::string role;  // "user", "assistant" or "system"
    std::string content;
    std::optional<std::vector<std::string>> referenced_card_ids;
    std::optional<std::string> model_id;
    std::optional<std::string> coaching_intent;
    std::optional<std::string> coaching_question_text;
};

struct AppendedMessage {
    std::string message_id;
    std::string created_at;
};
LUMETH_RECORD(AppendedMessage, message_id, created_at)

// BadRequest "Invalid role: {}. Valid values are: user, assistant, system" before any
// database access; NotFound "Session not found: {id}"; BadRequest "Cannot append message to
// session with status: {}" for a paused or ended session; Internal for the rest (nothing is
// kept of a failed call).
Result<AppendedMessage, AppError> append_session_message(db::Pool& pool, const VaultId& vault_id,
                                                         const SessionId& session_id, const NewSessionMessage& message);

}  // namespace lumeth::sessions
