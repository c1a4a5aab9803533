// Memories of earlier sessions: insights that other sessions of the vault produced in the
// last 90 days and that relate to a session's topic, through the graph entities they
// mention or through their title; behind the feature flag session_compounding_enabled.
// The turn puts up to four into its prompt, the memories route lists up to two, and the
// user can dismiss one for a session (`session_memory_dismissal`, written only here). The
// statements join the insights, their notes and documents, the graph's mentions and the
// dismissals in one read each. Functions take the shared pool; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/indexing/cleanup.h"

namespace lumeth::session_turn {

inline constexpr std::size_t kMaxMemories = 4;
inline constexpr std::size_t kListedMemories = 2;
inline constexpr int kMemoryWindowDays = 90;
inline constexpr std::size_t kMemorySnippetChars = 500;

struct SessionMemory {
    std::string insight_doc_id;
    std::string session_date;  // the insight's updated_at, else its document's created_at, as stored
    std::string topic;         // the insight note's title
    std::string snippet;       // the insight's body (else the note's), at most 500 characters
    std::string status;        // "active", or "draft" for a system insight
    std::optional<std::string> origin;  // "session" or "system"
};
LUMETH_RECORD(SessionMemory, insight_doc_id, session_date, topic, snippet, status, origin)

// The lower-cased words of a topic (split at white space, letters and digits kept inside,
// anything else trimmed from both ends) that are longer than 2 bytes, in order.
std::vector<std::string> memory_search_terms(std::string_view text);

// The body cut for a memory: 501 characters or more become the first 497 and "...".
std::string memory_snippet(std::string_view body);

// Up to min(limit, 4) memories of the session: first the insights that mention an entity
// whose name or alias holds a topic term, newest first; then insights whose title holds a
// term. Empty when the flag is off or the topic has no terms. Only session and system
// insights of the vault that name other sessions (never this one) and are active (or
// draft of origin system), updated within 90 days and not dismissed for this session.
// Statements stop when `stop` is requested (the result is then an error). The flag's
// error; Internal "Database error: {}".
Result<std::vector<SessionMemory>, AppError> collect_session_memories(db::Pool& pool, const UserId& user_id,
                                                                      const VaultId& vault_id,
                                                                      const SessionId& session_id,
                                                                      std::string_view topic, std::size_t limit,
                                                                      std::stop_token stop = {});

// The memories route: the two memories of a live session of the vault. NotFound "Session
// not found: {}"; the errors of collect_session_memories.
Result<std::vector<SessionMemory>, AppError> list_session_memories(db::Pool& pool, const UserId& user_id,
                                                                   const VaultId& vault_id,
                                                                   const SessionId& session_id);

// Hides a session or system insight of the vault from the memories of one live session of
// the vault; a second dismissal changes nothing. NotFound "Session not found: {}", NotFound
// "Insight not found: {}"; Internal "Database error: {}" for a check, "Failed to dismiss
// session memory: {}" for the insert.
Result<void, AppError> dismiss_session_memory(db::Pool& pool, const VaultId& vault_id, const SessionId& session_id,
                                              const std::string& insight_doc_id);

// The dismissals of a deleted document: those made in a deleted session and those of a
// deleted insight.
indexing::CleanupHook session_memory_cleanup_hook();

}  // namespace lumeth::session_turn
