// Product analytics: the 33 kinds of events with their fixed names, the one writer of
// `analytics_event` rows, and the activation milestones that are recorded at most once
// per user. The `analytics_event` table is written only here. Functions take the shared
// pool; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::analytics {

enum class AnalyticsEventType : std::uint8_t {
    NoteCreated,
    NoteUpdated,
    NoteDeleted,
    SessionStarted,
    SessionEnded,
    SearchPerformed,
    SearchResultClicked,
    EntityExtracted,
    FileUploaded,
    OnboardingStarted,
    OnboardingCompleted,
    FirstNoteCreated,
    FirstSearchSuccess,
    FirstBriefGenerated,
    FirstThinkSessionCompleted,
    FirstDecisionRecordCreated,
    CardOpened,
    CardPinned,
    CardUnpinned,
    CardAddedToContext,
    CardExcluded,
    CheckConflictsTriggered,
    ConflictResolved,
    ConflictDismiss,
    ConflictDefer,
    PrincipleNoteCreated,
    PrincipleCandidateConverted,
    PrincipleCandidateDismissed,
    PainSignalGenerated,
    EvidenceHighOnlyToggleUsed,
    ConflictCardDismissed,
    PrincipleCardRecalled,
    PrincipleCardDismissed,
};

// The stored name ("note_created", ..., "conflict_dismiss", ...).
std::string_view event_type_name(AnalyticsEventType type);
// The kind with exactly that name (case-sensitive, whole text); none for any other text.
std::optional<AnalyticsEventType> parse_event_type(std::string_view name);
// The seven onboarding milestones (onboarding_started ... first_decision_record_created).
bool is_activation_event(AnalyticsEventType type);

// Inserts one event row (a new UUID v4 id, the current time as RFC 3339 UTC, the metadata
// as compact JSON with the members of every object in ascending name order, NULL without
// metadata) and gives its id. Internal "Failed to record event: {}".
Result<std::string, AppError> record_analytics_event(db::Pool& pool, const UserId& user_id, const VaultId& vault_id,
                                                     AnalyticsEventType type, const std::optional<Json>& metadata);

// Records an activation event unless the user already has an event of that kind (in any
// vault); gives the new id, or none when nothing was written. The check and the insert run
// in one transaction, so two first events arriving together store one row. BadRequest
// "Not an activation event type"; Internal "Database error: {}"; the writer's errors.
Result<std::optional<std::string>, AppError> record_activation_event(db::Pool& pool, const UserId& user_id,
                                                                     const VaultId& vault_id, AnalyticsEventType type,
                                                                     const std::optional<Json>& metadata);

}  // namespace lumeth::analytics
