/*
 * Gathers a vault's active entities, open decisions, review queue, recent sessions and pending
 * conflict count into one snapshot. The queries run in turn on one connection, and the first
 * failure ends the call, so a snapshot is returned complete or not at all.
 */
#include "lumeth/backend/services/context/snapshot.h"

#include <algorithm>

#include "lumeth/backend/services/entities/transaction.h"
#include "lumeth/backend/services/session_conflicts.h"

namespace lumeth::context {
namespace {

// Turns a database result into an application result. The context goes in front of the database
// error, which shows which of the queries failed.
template <typename T>
Result<T, AppError> with_context(db::DbResult<T> result, std::string_view context) {
    if (!result) return lumeth::internal_error(context, result.error());
    return std::move(*result);
}

}  // namespace

std::int32_t entity_limit(std::optional<std::int32_t> limit) {
    // An absent limit takes the default, while 0 or a negative one becomes 1.
    return limit ? std::clamp(*limit, 1, kMaxEntityLimit) : kDefaultEntityLimit;
}

Result<ContextSnapshot, AppError> context_snapshot(db::Pool& pool, const VaultId& vault_id, std::int32_t limit) {
    auto conn = TRY(entities::read_connection(pool));
    ContextSnapshot snapshot;
    snapshot.active_entities = TRY(with_context(
        entities::active_entities(*conn, vault_id, kActivityWindowDays, limit), "Context entities error: "));
    snapshot.open_decisions =
        TRY(with_context(insights::open_key_decisions(*conn, vault_id, kOpenDecisions), "Context decisions error: "));
    snapshot.review_queue =
        TRY(with_context(insights::draft_review_queue(*conn, vault_id, kReviewQueue), "Context review queue error: "));
    snapshot.recent_sessions =
        TRY(with_context(sessions::recent_sessions(*conn, vault_id, kRecentSessions), "Context sessions error: "));
    snapshot.pending_conflicts =
        TRY(with_context(session_conflicts::count_pending_conflicts(*conn, vault_id), "Context conflicts error: "));
    return snapshot;
}

}  // namespace lumeth::context
