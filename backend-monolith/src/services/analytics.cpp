#include "lumeth/backend/services/analytics.h"

#include <array>
#include <map>

#include "lumeth/base/time.h"

namespace lumeth::analytics {
namespace {

constexpr std::array<std::string_view, 33> kNames = {
    "note_created",
    "note_updated",
    "note_deleted",
    "session_started",
    "session_ended",
    "search_performed",
    "search_result_clicked",
    "entity_extracted",
    "file_uploaded",
    "onboarding_started",
    "onboarding_completed",
    "first_note_created",
    "first_search_success",
    "first_brief_generated",
    "first_think_session_completed",
    "first_decision_record_created",
    "card_opened",
    "card_pinned",
    "card_unpinned",
    "card_added_to_context",
    "card_excluded",
    "check_conflicts_triggered",
    "conflict_resolved",
    "conflict_dismiss",
    "conflict_defer",
    "principle_note_created",
    "principle_candidate_converted",
    "principle_candidate_dismissed",
    "pain_signal_generated",
    "evidence_high_only_toggle_used",
    "conflict_card_dismissed",
    "principle_card_recalled",
    "principle_card_dismissed",
};

Result<std::string, AppError> insert_event(db::Connection& conn, const UserId& user_id, const VaultId& vault_id,
                                           AnalyticsEventType type, const std::optional<Json>& metadata) {
    const std::string event_id = new_uuid_v4();
    std::optional<std::string> text;
    if (metadata) text = dump_json(sorted_members(*metadata));
    auto inserted = conn.execute(
        "INSERT INTO analytics_event (event_id, user_id, vault_id, event_type, metadata, created_at) VALUES (?, ?, ?, "
        "?, ?, ?)",
        event_id, user_id.str(), vault_id.str(), event_type_name(type), text, now_rfc3339());
    if (!inserted) return lumeth::internal_error("Failed to record event: ", inserted.error());
    return event_id;
}

}  // namespace

std::string_view event_type_name(AnalyticsEventType type) { return kNames[static_cast<std::size_t>(type)]; }

std::optional<AnalyticsEventType> parse_event_type(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return static_cast<AnalyticsEventType>(i);
    return std::nullopt;
}

bool is_activation_event(AnalyticsEventType type) {
    return type >= AnalyticsEventType::OnboardingStarted && type <= AnalyticsEventType::FirstDecisionRecordCreated;
}

Result<std::string, AppError> record_analytics_event(db::Pool& pool, const UserId& user_id, const VaultId& vault_id,
                                                     AnalyticsEventType type, const std::optional<Json>& metadata) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to record event: ", conn.error());
    return insert_event(**conn, user_id, vault_id, type, metadata);
}

Result<std::optional<std::string>, AppError> record_activation_event(db::Pool& pool, const UserId& user_id,
                                                                     const VaultId& vault_id, AnalyticsEventType type,
                                                                     const std::optional<Json>& metadata) {
    if (!is_activation_event(type)) return std::unexpected(AppError::bad_request("Not an activation event type"));
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::database_error(tx.error());
    auto seen = (*conn)->exists("SELECT 1 FROM analytics_event WHERE user_id = ? AND event_type = ? LIMIT 1",
                                user_id.str(), event_type_name(type));
    if (!seen) return lumeth::database_error(seen.error());
    if (*seen) return std::optional<std::string>{};
    auto event_id = TRY(insert_event(**conn, user_id, vault_id, type, metadata));
    if (auto done = tx->commit(); !done) return lumeth::internal_error("Failed to record event: ", done.error());
    return std::optional<std::string>(std::move(event_id));
}

}  // namespace lumeth::analytics
