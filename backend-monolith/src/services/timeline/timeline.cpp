/*
 * Serves one page of timeline events, either for a whole vault or for a single entity. Both
 * functions run one query per selected kind over a single connection, gather the rows in one
 * vector and let sort_and_page merge and cut them. A failed query for one kind fails the request,
 * so a caller does not get a timeline that silently lacks a kind.
 */
#include "lumeth/backend/services/timeline/timeline.h"

#include <algorithm>

#include "lumeth/backend/services/entities/graph_reads.h"
#include "lumeth/backend/services/entities/timeline_events.h"
#include "lumeth/backend/services/entities/transaction.h"

namespace lumeth::timeline {
namespace {

// Plural names for error messages. They are spelled out because "memories" is not the kind name
// with an s added.
std::string_view plural(TimelineKind kind) {
    switch (kind) {
        case TimelineKind::Mention: return "mentions";
        case TimelineKind::Relation: return "relations";
        case TimelineKind::Memory: return "memories";
        case TimelineKind::Decision: return "decisions";
        case TimelineKind::Session: return "sessions";
    }
    return "mentions";
}

// "{prefix} {kinds} error: " as the context of a failed query.
std::string failure_context(std::string_view prefix, TimelineKind kind) {
    // For the memory kind and the prefix "Timeline" this gives "Timeline memories error: ", ready
    // for the cause to follow.
    return std::string(prefix) + " " + std::string(plural(kind)) + " error: ";
}

}  // namespace

Result<TimelineResponse, AppError> vault_timeline(db::Pool& pool, const VaultId& vault_id, const TimelineQuery& query) {
    const PageBounds bounds = page_bounds(query);
    // The page may come entirely from one kind, so the query for each kind is given offset plus
    // limit rows, not just the limit. Limit 50 at offset 100 asks for 150 of each, or kMinFetch if
    // that is larger. The sum is made in 64 bits.
    const std::int64_t fetch = std::max<std::int64_t>(std::int64_t{bounds.limit} + bounds.offset, kMinFetch);
    const SelectedKinds selected = select_timeline_kinds(query.event_types);
    auto conn = TRY(entities::read_connection(pool));
    std::vector<TimelineEvent> events;
    for (const auto kind : kTimelineKinds) {
        if (!selected[static_cast<std::size_t>(kind)]) continue;
        auto rows = entities::vault_timeline_events(*conn, kind, vault_id, fetch);
        if (!rows) return lumeth::internal_error(failure_context("Global timeline", kind), rows.error());
        std::move(rows->begin(), rows->end(), std::back_inserter(events));
    }
    return sort_and_page(std::move(events), bounds);
}

Result<TimelineResponse, AppError> entity_timeline(db::Pool& pool, const VaultId& vault_id,
                                                   const std::string& entity_id, const TimelineQuery& query) {
    auto conn = TRY(entities::read_connection(pool));
    // The entity is looked up within the vault before events are read. The outer test catches a
    // database error and the inner one an entity that this vault does not have, which is answered
    // as not found and not as an empty timeline.
    auto owned = entities::find_vault_entity(*conn, vault_id, entity_id);
    if (!owned) return lumeth::database_error(owned.error());
    if (!*owned) return std::unexpected(AppError::not_found("Entity not found: " + entity_id));
    const PageBounds bounds = page_bounds(query);
    const SelectedKinds selected = select_timeline_kinds(query.event_types);
    std::vector<TimelineEvent> events;
    for (const auto kind : kTimelineKinds) {
        if (!selected[static_cast<std::size_t>(kind)]) continue;
        // No row count is passed here, unlike in vault_timeline; the page bounds take effect in
        // sort_and_page.
        auto rows = entities::entity_timeline_events(*conn, kind, vault_id, entity_id);
        if (!rows) return lumeth::internal_error(failure_context("Timeline", kind), rows.error());
        std::move(rows->begin(), rows->end(), std::back_inserter(events));
    }
    return sort_and_page(std::move(events), bounds);
}

}  // namespace lumeth::timeline
