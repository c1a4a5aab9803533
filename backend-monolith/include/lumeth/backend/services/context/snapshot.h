// The context snapshot: in one answer, what is alive in a vault right now — the entities
// mentioned most in the last seven days, the open key decisions, the review queue of draft
// insights, the five latest think sessions and the number of session conflicts still
// waiting. Five reads through the owning areas' headers, one after another on a pooled
// connection, outside a transaction; nothing is written or kept. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lumeth/backend/services/entities/graph_reads.h"
#include "lumeth/backend/services/insights/overview.h"
#include "lumeth/backend/services/sessions/store.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::context {

inline constexpr std::int64_t kActivityWindowDays = 7;
inline constexpr std::int32_t kDefaultEntityLimit = 10;
inline constexpr std::int32_t kMaxEntityLimit = 50;
inline constexpr std::int64_t kOpenDecisions = 10;
inline constexpr std::int64_t kReviewQueue = 10;
inline constexpr std::int64_t kRecentSessions = 5;

struct ContextSnapshotQuery {
    std::optional<std::int32_t> limit;  // of active_entities
};
LUMETH_RECORD(ContextSnapshotQuery, limit)

struct ContextSnapshot {
    std::vector<entities::ActiveEntity> active_entities;
    std::vector<insights::OpenDecision> open_decisions;
    std::vector<insights::ReviewQueueItem> review_queue;
    std::vector<sessions::RecentSession> recent_sessions;
    std::int64_t pending_conflicts = 0;
};
LUMETH_RECORD(ContextSnapshot, active_entities, open_decisions, review_queue, recent_sessions, pending_conflicts)

// 10 without a limit, else the limit clamped into 1..50.
std::int32_t entity_limit(std::optional<std::int32_t> limit);

// The snapshot of the vault; the first failed read ends it with Internal "Context entities
// error: {}" (decisions, review queue, sessions, conflicts likewise).
Result<ContextSnapshot, AppError> context_snapshot(db::Pool& pool, const VaultId& vault_id, std::int32_t limit);

}  // namespace lumeth::context
