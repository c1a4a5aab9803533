// The quality of a vault's knowledge graph: one score built from five ratios (connection
// density, evidence coverage, duplicate and orphan ratios, average relation confidence),
// computed in single precision (the file is compiled with -ffp-contract=off, so the score
// keeps its bits on every target), optionally stored as a `graph_quality_snapshot` row;
// the trend of the stored scores; and the islands of the graph (connected groups of at
// least three entities cut off from its largest part). Only this folder writes the
// snapshot table. Functions take the shared pool; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::graph_refactor {

struct GraphQualityBreakdown {
    float connection_density = 0.0f;
    float evidence_coverage = 0.0f;
    float duplicate_ratio = 0.0f;
    float orphan_ratio = 0.0f;
    float confidence_distribution = 0.0f;
    std::int64_t total_entities = 0;
    std::int64_t total_relations = 0;
};
LUMETH_RECORD(GraphQualityBreakdown, connection_density, evidence_coverage, duplicate_ratio, orphan_ratio,
              confidence_distribution, total_entities, total_relations)

struct GraphQualityResult {
    std::int64_t score = 0;
    GraphQualityBreakdown breakdown;
};
LUMETH_RECORD(GraphQualityResult, score, breakdown)

// The counts of one computation, as the six aggregate queries read them.
struct GraphQualityCounts {
    std::int64_t entities = 0;
    std::int64_t relations = 0;
    std::int64_t relations_with_evidence = 0;
    std::int64_t duplicate_groups = 0;
    std::int64_t orphans = 0;
    std::optional<double> average_confidence;
};
// The arithmetic alone: S = ((((0.20 d + 0.25 e) + 0.20 u) + 0.15 o) + 0.20 c) x 100,
// rounded half away from zero (NaN gives 0, saturating).
GraphQualityResult score_graph_quality(const GraphQualityCounts& counts);

// Reads the counts and scores them; with `store_snapshot`, inserts a snapshot row before
// answering. Internal "quality entity count: {}", ..., "store quality snapshot: {}".
Result<GraphQualityResult, AppError> compute_graph_quality(db::Pool& pool, const std::string& vault_id,
                                                           bool store_snapshot);

struct QualityTrendPoint {
    std::string created_at;
    std::int64_t score = 0;
};
LUMETH_RECORD(QualityTrendPoint, created_at, score)
// The vault's stored scores of the last `days` (clamped to 1..365; absent: 30), oldest
// first. Internal "quality trend: {}".
Result<std::vector<QualityTrendPoint>, AppError> quality_trend(db::Pool& pool, const std::string& vault_id,
                                                               std::optional<std::int64_t> days);

struct EntityCluster {
    std::vector<std::string> entity_ids;
    std::vector<std::string> entity_names;
    std::vector<std::string> shared_mention_entity_ids;
};
LUMETH_RECORD(EntityCluster, entity_ids, entity_names, shared_mention_entity_ids)
// The islands: components of at least 3 entities and fewer than the largest one's, walked
// from the visible entities in id order (so the answer is stable), each with the entities
// of the largest component that share a document with a member. Internal "cluster
// entities: {}" / "cluster edges: {}"; a failed shared-mention query adds nothing.
Result<std::vector<EntityCluster>, AppError> find_entity_clusters(db::Pool& pool, const std::string& vault_id);

}  // namespace lumeth::graph_refactor
