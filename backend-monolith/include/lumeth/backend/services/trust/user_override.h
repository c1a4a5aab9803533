// The journal of the user's hand edits of the knowledge graph: one `user_override` row per
// edit (an entity created, updated or merged, an alias added), with a JSON payload whose
// members stand in ascending order of their names. Rows are only ever appended and nothing
// reads them back; the `user_override` table is written only in this folder.
// Functions take the shared pool; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumeth/base/app_error.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::trust {

// The kind of row an entry is about.
enum class OverrideTargetType : std::uint8_t { Entity, EntityAlias, Relation, RelationEvidence };

// "entity", "entity_alias", "relation", "relation_evidence".
std::string_view override_target_type_text(OverrideTargetType type);

// Appends one entry: a new id, the target, the payload as compact JSON with the members
// of every object in ascending byte order, created now (RFC 3339, UTC), and the review
// item when given. Runs on its own pooled connection, outside any transaction a caller
// holds. Internal "Failed to create override: {}" when the insert fails.
Result<void, AppError> record_user_override(db::Pool& pool, OverrideTargetType target_type, std::string_view target_id,
                                            const Json& payload,
                                            const std::optional<std::string>& source_review_item_id = std::nullopt);

// The marker that a vault has graph cleanups pending (written by the incremental graph
// refactor): id "graph-cleanup-" and the first group of a new UUID, target type
// 'graph_cleanup_pending', the vault as target, payload {"total", "vault_id"}, created by
// SQLite's datetime('now'). Internal "Failed to record pending cleanup: {}".
Result<void, AppError> record_graph_cleanup_pending(db::Pool& pool, std::string_view vault_id, std::int64_t total);

}  // namespace lumeth::trust
