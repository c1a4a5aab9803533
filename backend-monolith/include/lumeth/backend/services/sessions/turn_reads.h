// What a coaching turn and the session's side routes read of the session tables beyond the
// session loader: the turn's history (the first message and the latest ones), whether a
// retried message is a user message of the session, and the topic, purpose and language of
// a live session. Reads only; functions take the shared pool; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/services/sessions/detail.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"

namespace lumeth::sessions {

inline constexpr std::int32_t kTurnHistoryMessages = 40;
inline constexpr std::string_view kTrimmedHistoryMarker = "[Earlier conversation trimmed for context efficiency]";

// The session's first message and its `latest` newest (clamped to 1..200), oldest first;
// when the first is not among the latest, it comes first followed by a marker message
// ("trimmed-history-marker", role "system", kTrimmedHistoryMarker). Internal "Database
// error: {}".
Result<std::vector<SessionMessage>, AppError> load_turn_history(db::Pool& pool, const SessionId& session_id,
                                                                const VaultId& vault_id,
                                                                std::int32_t latest = kTurnHistoryMessages);

// True when `message_id` names a user message of the live session of the vault. Internal
// "Failed to verify message: {}".
Result<bool, AppError> is_user_message_of(db::Pool& pool, const SessionId& session_id, const VaultId& vault_id,
                                          const std::string& message_id);

// The topic of a live session of the vault; none without one. Internal "Database error: {}".
Result<std::optional<std::string>, AppError> live_session_topic(db::Pool& pool, const SessionId& session_id,
                                                                const VaultId& vault_id);

// The purpose and language of a live session of the vault; none without one. Internal
// "Database error: {}".
struct SessionPurposeLanguage {
    std::optional<std::string> purpose;
    std::string language_code;
};
Result<std::optional<SessionPurposeLanguage>, AppError> session_purpose_language(db::Pool& pool,
                                                                                 const SessionId& session_id,
                                                                                 const VaultId& vault_id);

}  // namespace lumeth::sessions
