// Insights: notes of type "insight" with an `insight` row (status, origin, the sessions
// they came from). This header holds what the start-up backfill asks of them: the
// system-made drafts that still lack their index or their graph; the store itself is
// services/insights/store.h. Stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "lumeth/base/app_error.h"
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

}  // namespace lumeth::insights
