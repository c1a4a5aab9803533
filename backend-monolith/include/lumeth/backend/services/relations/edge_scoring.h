// The edges of the graph view before they are answered: the quality score of an edge, the
// canonical key of a relation (normalised label, synonyms and inverse labels mapped onto one
// word with the ends swapped where needed, symmetric labels with ordered ends), the merge
// of the edges that share a key, the order of edges (best first) and the origin-type lists
// read from GROUP_CONCAT. Scores are single-precision arithmetic done exactly in the order
// written here (the file is compiled without floating-point contraction). Pure functions
// except the overload of score_graph_edge that reads the clock; thread-safe.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/entities/records.h"
#include "lumeth/base/time.h"

namespace lumeth::relations {

using entities::RelationStatus;

// Indexed by RelationStatus (inferred, accepted, edited, rejected).
inline constexpr std::array<float, 4> kStatusBaseWeight = {0.2436f, 0.42f, 0.3444f, 0.0504f};
inline constexpr std::array<float, 4> kStatusDefaultConfidence = {0.35f, 0.9f, 0.82f, 0.18f};
inline constexpr std::array<std::int32_t, 4> kStatusRank = {2, 4, 3, 1};

// One relation as the graph view works on it, and after the merge one edge of the view.
struct WorkingEdge {
    std::string relation_id;
    std::string from_entity_id;
    std::string to_entity_id;
    std::string relation_type;  // canonical once merged
    RelationStatus status = RelationStatus::Inferred;
    std::optional<float> confidence;
    std::int32_t evidence_count = 0;
    std::int32_t merged_relation_count = 1;
    std::string created_at;  // as stored; the greatest of the merged relations
    float quality_score = 0.0f;
    std::vector<std::string> origin_types;  // distinct document kinds of the evidence, sorted
};

// The score of an edge in 0..1 at the time `now`: status weight, confidence (the status'
// default when absent, clamped to 0..1), evidence (up to 8), merged relations (up to 7) and
// recency (one year, linear; a created_at that is not RFC 3339 with an offset counts 0.0225).
float score_graph_edge(RelationStatus status, std::optional<float> confidence, std::int32_t evidence_count,
                       std::int32_t merged_count, std::string_view created_at, const Instant& now);
// The same at the current time.
float score_graph_edge(RelationStatus status, std::optional<float> confidence, std::int32_t evidence_count,
                       std::int32_t merged_count, std::string_view created_at);

struct CanonicalKey {
    std::string from;
    std::string to;
    std::string label;
    friend auto operator<=>(const CanonicalKey&, const CanonicalKey&) = default;
};
// The canonical orientation and label of a relation: the normalised label mapped once
// through the synonym table (swapping the ends of inverse labels), then the ends of a
// symmetric label put in byte order.
CanonicalKey canonical_relation_key(std::string_view from, std::string_view to, std::string_view relation_type);

// The order of edges; greater is better: quality score, status rank, confidence (absent as
// 0), evidence, merged relations, created_at and relation_id in byte order.
std::strong_ordering graph_edge_order(const WorkingEdge& a, const WorkingEdge& b);

// Merges the edges (origin types filled) that share a canonical key into one edge each:
// the best of them by graph_edge_order represents it (the earlier one on a tie), with the
// evidence and count summed (saturating), the greatest created_at, the union of origin
// types and the score of the whole group at `now`. Sorted best first.
std::vector<WorkingEdge> merge_graph_edges(std::vector<WorkingEdge> edges, const Instant& now);
std::vector<WorkingEdge> merge_graph_edges(std::vector<WorkingEdge> edges);

// A GROUP_CONCAT list: split at ",", pieces trimmed, empty ones dropped, sorted in byte
// order without repeats; absent gives the empty list.
std::vector<std::string> parse_origin_types(const std::optional<std::string>& text);

}  // namespace lumeth::relations
