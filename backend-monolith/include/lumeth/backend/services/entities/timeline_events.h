// The graph's events for the timelines, one statement per kind: documents that mention an
// entity (titled by their note or source), relations that are not rejected, insights that
// mention an entity (memories, and key decisions by their note's "key-decision" tag) and
// think sessions that mention an entity. The vault's events name their entity and keep the
// newest `fetch` rows of each kind; an entity's own leave the entity out. Reads only, on
// the caller's connection; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lumeth/backend/services/timeline/records.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::entities {

// The mentions and relations of one entity are each capped at this many, newest first.
inline constexpr std::int64_t kEntityTimelineCap = 500;

// The newest `fetch` events of the kind across the vault (one per entity and document for
// the document kinds), in the statement's order.
db::DbResult<std::vector<timeline::TimelineEvent>> vault_timeline_events(db::Connection& conn,
                                                                         timeline::TimelineKind kind,
                                                                         const VaultId& vault_id, std::int64_t fetch);

// The events of the kind that concern the entity (checked by the caller to be of the
// vault): mentions and relations newest first, at most kEntityTimelineCap of each;
// memories, decisions and sessions all, in the database's order.
db::DbResult<std::vector<timeline::TimelineEvent>> entity_timeline_events(db::Connection& conn,
                                                                          timeline::TimelineKind kind,
                                                                          const VaultId& vault_id,
                                                                          const std::string& entity_id);

// The statement of the vault's query for a kind (its plan is what the benchmark checks).
std::string_view vault_timeline_statement(timeline::TimelineKind kind);
std::string_view entity_timeline_statement(timeline::TimelineKind kind);

}  // namespace lumeth::entities
