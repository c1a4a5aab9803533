// What prompt builders of other areas take of a think session: its topic, purpose and
// newest messages (the excerpt), its stored insight triplet as a plain JSON value, the
// messages rendered as one transcript text, and the number of its messages. The loaders
// read only; each statement stands alone. Functions take the shared pool or a caller's
// connection; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::sessions {

inline constexpr std::size_t kExcerptMessages = 15;
inline constexpr std::size_t kTranscriptMessageChars = 1200;

// One message as stored: its role ("user", "assistant", "system") and its whole text.
struct ExcerptMessage {
    std::string role;
    std::string content;
};
LUMETH_RECORD(ExcerptMessage, role, content)

struct SessionExcerpt {
    std::string topic;
    std::string purpose;                  // empty for a session stored without one
    std::vector<ExcerptMessage> messages;  // the newest kExcerptMessages, oldest first
};
LUMETH_RECORD(SessionExcerpt, topic, purpose, messages)

// The excerpt of a live think session of the vault. NotFound "Session not found: {id}" for
// a session of another vault, a deleted one or a document of another kind; Internal
// "Database error: {}".
Result<SessionExcerpt, AppError> load_session_excerpt(db::Pool& pool, const VaultId& vault_id,
                                                      const SessionId& session_id);

// The session's stored insight triplet as whatever JSON value its text holds; none when it
// has none. The session's vault is not looked at: the caller has checked the session.
// Internal "Database error: {}", or "Failed to parse insight triplet JSON: {}" when the
// stored text is not one JSON value.
Result<std::optional<Json>, AppError> load_session_triplet(db::Pool& pool, const SessionId& session_id);

// One block per message, "[{role}] {content}" (the content cut to kTranscriptMessageChars
// characters, bracketed role labels inside it turned into parentheses), the blocks joined
// with one empty line; the empty text for no messages.
std::string format_session_transcript(const std::vector<ExcerptMessage>& messages);

// The session's messages, every role counted.
db::DbResult<std::int64_t> count_session_messages(db::Connection& conn, const SessionId& session_id);

}  // namespace lumeth::sessions
