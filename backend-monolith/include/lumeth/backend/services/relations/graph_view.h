// The graph view of a vault: ranked nodes (entities) and scored, merged edges (relations),
// either grown hop by hop around a centre entity or taken from the vault's strongest
// relations, within project scope and the caller's filters. Every statement runs on a
// pooled connection one after another, outside a transaction; nothing is written.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/services/entities/records.h"
#include "lumeth/backend/services/relations/edge_scoring.h"
#include "lumeth/backend/services/scope.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::relations {

inline constexpr std::int32_t kDefaultGraphDepth = 2;
inline constexpr std::int32_t kMaxGraphDepth = 5;
inline constexpr std::size_t kMaxVisitedEntities = 200;
inline constexpr std::size_t kMaxWorkingEdges = 500;
inline constexpr std::int64_t kRelationsPerEntity = 100;
inline constexpr std::int64_t kTopEntities = 100;
inline constexpr std::int64_t kTopRelations = 500;
inline constexpr std::size_t kOriginBatch = 400;
inline constexpr std::size_t kNodeBatch = 500;

struct GraphViewParams {
    VaultId vault_id;
    scope::ScopeFilter scope = scope::All{};
    std::optional<std::string> centre;
    std::int32_t depth = kDefaultGraphDepth;  // 1..5, clamped by the caller
    std::optional<float> min_confidence;      // inferred relations only
    std::optional<float> min_quality;
    bool include_rejected = false;
    bool include_hidden = false;
};

struct GraphViewNode {
    std::string entity_id;
    std::string canonical_name;
    entities::EntityType entity_type = entities::EntityType::Other;
    std::string ds_kind;
    std::string language_code;  // of the first alias, verified ones first; "en" without one
    std::int32_t mention_count = 0;
    bool is_hidden = false;
    bool is_graph_anchor = false;
    std::optional<std::int32_t> hop_distance;  // none for an entity that only ends an edge
    std::vector<std::string> origin_types;
};
LUMETH_RECORD(GraphViewNode, entity_id, canonical_name, entity_type, ds_kind, language_code, mention_count, is_hidden,
              is_graph_anchor, hop_distance, origin_types)

struct GraphViewEdge {
    std::string relation_id;
    std::string from_entity_id;
    std::string to_entity_id;
    std::string relation_type;
    entities::RelationStatus status = entities::RelationStatus::Inferred;
    std::optional<float> confidence;
    std::int32_t evidence_count = 0;
    std::int32_t merged_relation_count = 1;
    std::string created_at;
    float quality_score = 0.0f;
    std::vector<std::string> origin_types;
};
LUMETH_RECORD(GraphViewEdge, relation_id, from_entity_id, to_entity_id, relation_type, status, confidence,
              evidence_count, merged_relation_count, created_at, quality_score, origin_types)

struct GraphView {
    std::vector<GraphViewNode> nodes;  // by hop, anchors, mentions, name, id
    std::vector<GraphViewEdge> edges;  // best first
};
LUMETH_RECORD(GraphView, nodes, edges)

// The view. NotFound "Center entity not found: {centre}" for a centre that is not an entity
// of the vault; Internal "Database error: {}" for a failed statement.
Result<GraphView, AppError> build_graph_view(db::Pool& pool, const GraphViewParams& params);

// The statement that reads the vault's 500 strongest relations under `scope` for the view
// without a centre. Its values: the vault, the project ids of the scope condition, the
// project ids of the evidence count.
std::string strongest_relations_statement(const scope::ScopeFilter& scope);

// The statement that reads the best relations of a frontier of `frontier_size` entities
// under `scope` (its query plan is what the benchmark checks). Its values: each entity's id
// and position, the project ids of the evidence count, the vault, the project ids of the
// scope condition, the per-entity cap.
std::string frontier_relations_statement(std::size_t frontier_size, const scope::ScopeFilter& scope);

}  // namespace lumeth::relations
