// The timelines of the knowledge graph: the vault's (documents that mention entities,
// relations, memories, decisions and sessions across the vault) and one entity's. Each
// runs the queries of the selected kinds one after another on a pooled connection, outside
// a transaction, then sorts newest first and cuts one page. Reads only; thread-safe.
#pragma once

#include <string>

#include "lumeth/backend/services/timeline/records.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"

namespace lumeth::timeline {

// Every kind's query keeps at least this many of its newest rows.
inline constexpr std::int64_t kMinFetch = 200;

// The vault's timeline; each query keeps its newest max(limit + offset, 200) rows. Internal
// "Global timeline mentions error: {}" (relations, memories, decisions, sessions likewise).
Result<TimelineResponse, AppError> vault_timeline(db::Pool& pool, const VaultId& vault_id, const TimelineQuery& query);

// The timeline of an entity of the vault (hidden ones too). NotFound "Entity not found: {id}"
// for an entity of no vault or another one, checked before anything else; Internal "Database
// error: {}" for that check, "Timeline mentions error: {}" (relations, memories, decisions,
// sessions likewise) for the queries.
Result<TimelineResponse, AppError> entity_timeline(db::Pool& pool, const VaultId& vault_id,
                                                   const std::string& entity_id, const TimelineQuery& query);

}  // namespace lumeth::timeline
