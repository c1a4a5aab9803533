// Insights: notes of type "insight" with an `insight` row (status, origin, the sessions
// they came from). This header holds what other areas ask of them: the system-made drafts
// that still lack their index or their graph (the start-up backfill), and the archiving
// of the insights a deleted session gave; the store itself is services/insights/store.h.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::insights {

// A live system-made draft insight that lacks chunks or entity mentions. A missing part
// counts only while no job of that kind for the document is pending, running or completed
// (a completed job that produced nothing is not queued again).
struct UnfinishedInsight {
    std::string doc_id;
    std::string vault_id;
    bool needs_entities = false;
    bool needs_index = false;
};
LUMETH_RECORD(UnfinishedInsight, doc_id, vault_id, needs_entities, needs_index)

Result<std::vector<UnfinishedInsight>, AppError> unfinished_system_insights(db::Pool& pool);

// Inside the caller's transaction: the live insight notes of the vault with origin
// "session" or "system" whose source session list names `session_id` (an exact element
// of the JSON array; unreadable lists name nothing) are archived (status and updated_at,
// those already archived left alone), and every such insight's document gets `now` as its
// updated_at. Internal "Failed to archive linked session insights: {}" or "Failed to sync
// linked session insight timestamps: {}".
Result<void, AppError> archive_session_insights(db::Connection& conn, const VaultId& vault_id,
                                                const std::string& session_id, const std::string& now);

}  // namespace lumeth::insights
