// Bringing graph rows back from recorded states: the undo of graph refactoring restores
// an entity that a merge folded away or a clean-up deleted (its row, aliases, mentions,
// relations and their evidence, each as recorded), relations a clean-up removed, and a
// relation's type. Rows that still exist are put back where they were (an alias, mention
// or relation moved to another entity moves back; evidence moved to a surviving relation
// moves back); missing rows are inserted with their recorded columns. A row that cannot
// come back (its document, anchor or other end is gone, or a constraint refuses it) is
// named in the report and the rest go on; nothing is silently ignored. Each call is one
// IMMEDIATE transaction. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/services/entities/merge.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/pool.h"

namespace lumeth::entities {

struct EntityRestore {
    RemovedEntity entity;  // created_at empty: now; revision 1 and visible unless recorded
    std::vector<RemovedAlias> aliases;
    std::vector<RemovedMention> mentions;
    std::vector<RemovedRelation> relations;  // with their ends as they were
    std::vector<RemovedEvidence> evidence;   // of those relations, as it was
};

// What did not come back, one text per row ("alias {id}: {reason}").
struct RestoreReport {
    std::vector<std::string> not_restored;
};

// Restores the entity (inserted when missing, left as it is when present) and its rows.
// Internal "{context}{db error}" when the entity itself cannot be written or the
// transaction fails.
Result<RestoreReport, AppError> restore_entity_rows(db::Pool& pool, const EntityRestore& restore,
                                                    std::string_view context);

// Restores relations (and their evidence) that were deleted: a relation still present is
// left alone. Internal "{context}{db error}" when the transaction fails.
Result<RestoreReport, AppError> restore_relation_rows(db::Pool& pool, const std::vector<RemovedRelation>& relations,
                                                      const std::vector<RemovedEvidence>& evidence,
                                                      std::string_view context);

}  // namespace lumeth::entities
