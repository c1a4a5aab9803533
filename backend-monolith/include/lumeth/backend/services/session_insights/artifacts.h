// What a think session's insights and transcript are filed as, and the edits of the
// stored triplet: the generate-insights run with its status and follow-up (analytics
// event, automatic note), the pain-signal edit, the insight note or session-synthesis
// insight (one document per session, refiled in place), the session as a decision and the
// session as a transcript note. Every write that reads before it writes does both in one
// IMMEDIATE transaction. Nothing here knows HTTP; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/services/session_insights/triplet.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::session_insights {

// --- generate insights -------------------------------------------------------------------

struct GeneratedInsights {
    SessionTriplet triplet;
    std::optional<Provenance> provenance;
};
// Marks insight_status 'generating', generates the triplet ('failed' on an error, else
// 'done'), touches the session document, reloads the provenance, records the
// pain_signal_generated event when there are pain signals and saves the insights as a note
// when `auto_save_note` or the user's auto_promote_session_artifacts switch says so. The
// event and the note are best effort: their failures do not change the answer. Internal
// "Failed to mark insights as generating: {}", "Failed to mark insights as done: {}",
// "Failed to update session activity: {}", "Failed to load preferences: {}"; the
// generation's and the session loader's errors.
Result<GeneratedInsights, AppError> generate_session_insights(db::Pool& pool, const llm::LlmRouter& router,
                                                              const VaultId& vault_id, const UserId& user_id,
                                                              const SessionId& session_id, bool auto_save_note);

// --- pain-signal edit ----------------------------------------------------------------------

inline constexpr std::size_t kPainSignalTextChars = 500;
// Replaces the text (first 500 characters) of the first pain signal with that id. NotFound
// "Session not found: {id}", "Insight triplet not found" (also for an unreadable payload),
// "Pain signal {id} not found"; Internal "Failed to update triplet: {}".
Result<void, AppError> update_pain_signal(db::Pool& pool, const VaultId& vault_id, const SessionId& session_id,
                                          const std::string& signal_id, const std::string& text);

// --- save insights as note -----------------------------------------------------------------

struct SavedInsights {
    std::string note_id;
    std::string title;
};
// Files the triplet as a standard note ("note", the default) or a session-synthesis
// insight, or refiles it into the document saved before when that is still live and of the
// same kind. BadRequest "No insight triplet found for this session" (also for an unreadable
// payload), "Invalid save_as value '{}'. Must be 'note' or 'session_synthesis'"; NotFound
// "Note not found"; the note and insight services' errors; Internal "Failed to update
// saved_note_id: {}", "Database error: {}".
Result<SavedInsights, AppError> save_insights_as_note(db::Pool& pool, const VaultId& vault_id,
                                                      const SessionId& session_id,
                                                      const std::optional<std::string>& save_as,
                                                      const std::optional<std::string>& title);

// --- save session as decision --------------------------------------------------------------

struct SavedDecision {
    std::string decision_id;
    std::string doc_id;
    std::string decision_statement;  // as chosen, untrimmed
};
Result<SavedDecision, AppError> save_session_as_decision(db::Pool& pool, const VaultId& vault_id,
                                                         const SessionId& session_id,
                                                         const std::optional<std::string>& decision_statement,
                                                         const std::optional<std::string>& project_id);

// --- save session as note ------------------------------------------------------------------

struct SavedSessionNote {
    std::string note_id;
    std::string doc_id;
    std::string title;
};
// BadRequest "Generate a summary before saving this session as a note"; Internal "Failed
// to fetch preferences: {}"; the note service's errors.
Result<SavedSessionNote, AppError> save_session_as_note(db::Pool& pool, const VaultId& vault_id, const UserId& user_id,
                                                        const SessionId& session_id,
                                                        const std::optional<std::string>& title,
                                                        const std::optional<std::vector<std::string>>& tags,
                                                        const std::optional<std::string>& project_id);

}  // namespace lumeth::session_insights
