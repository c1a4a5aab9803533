// Compiled with -ffp-contract=off (backend-monolith/CMakeLists.txt): every product and sum
// of a score is rounded to single precision on its own, so no target's fused multiply-add
// changes the last bit of a score.
#include "lumeth/backend/services/relations/edge_scoring.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "lumeth/backend/kg/llm.h"
#include "lumeth/base/unicode.h"

namespace lumeth::relations {
namespace {

// The four weights add up to 0.58, the most an edge can gain on top of the base weight of its
// status.
constexpr float kConfidenceWeight = 0.28f;
constexpr float kEvidenceWeight = 0.17f;
constexpr float kMergedWeight = 0.08f;
constexpr float kRecencyWeight = 0.05f;
// Used when the creation time can't be parsed; it equals the recency of an edge about 201 days
// old.
constexpr float kUnparsedRecency = 0.0225f;  // 0.05 x 0.45
// Tied to the factor 0.125 in score_graph_edge, which is 1/8: change both together, or full
// evidence no longer earns exactly kEvidenceWeight. kMergedCap is tied to the divisor 6.0 in the
// same way.
constexpr std::int32_t kEvidenceCap = 8;
constexpr std::int32_t kMergedCap = 6;
constexpr float kSecondsPerDay = 86400.0f;
constexpr float kDaysPerYear = 365.0f;

// The enumerator's value is the index into the per-status tables, so reordering the enum without
// them would give edges the wrong weights and ranks.
std::size_t index_of(RelationStatus status) { return static_cast<std::size_t>(status); }

// With swap set, the label tells the relation from its other end, and the two entities change
// places: "A caused_by B" becomes "B causes A". "A employed_by B" already runs the same way as
// works_for and keeps its order.
struct Mapping {
    std::string_view label;
    std::string_view canonical;
    bool swap;
};

// Sorted by label (looked up by binary search).
constexpr Mapping kSynonyms[] = {
    {"associated_with", "related_to", false},
    {"assumed_by", "assumes", true},
    {"caused_by", "causes", true},
    {"child_of", "parent_of", true},
    {"cited_by", "cites", true},
    {"contradicted_by", "contradicts", true},
    {"employed_by", "works_for", false},
    {"employee_of", "works_for", false},
    {"employer_of", "works_for", true},
    {"employs", "works_for", true},
    {"enabled_by", "enables", true},
    {"evidenced_by", "evidence_for", true},
    {"financed_by", "financed", true},
    {"funded_by", "financed", true},
    {"has_part", "part_of", true},
    {"implemented_by", "implements", true},
    {"influenced_by", "influenced", true},
    {"influences", "influenced", false},
    {"interpreted_by", "interprets", true},
    {"is_associated_with", "related_to", false},
    {"is_related_to", "related_to", false},
    {"led_to", "leads_to", false},
    {"motivates", "motivated_by", true},
    {"preceded_by", "precedes", true},
    {"prevented_by", "prevents", true},
    {"recommended_by", "recommends", true},
    {"referenced_by", "references", true},
    {"regulated_by", "regulates", true},
    {"replaced_by", "replaces", true},
    {"response_to", "motivated_by", false},
    {"resulted_from", "leads_to", true},
    {"results_in", "leads_to", false},
    {"succeeded_by", "succeeds", true},
    {"supported_by", "supports", true},
    {"tested_by", "tests", true},
    {"translated_by", "translates", true},
    {"triggered_by", "causes", true},
    {"underwrote_ipo", "financed", false},
    {"works_at", "works_for", false},
};
// A row out of order could be missed by the binary search without any error, so the build stops
// instead. Duplicate labels pass this check; the lookup would take the first.
static_assert(std::ranges::is_sorted(kSynonyms, {}, &Mapping::label));

// The vocabulary's past form "collaborated_with" is symmetric too, so both directions of one
// collaboration become one edge.
constexpr std::string_view kSymmetric[] = {
    "collaborated_with", "collaborates_with", "competes_with", "connected_to", "integrates_with",
    "partnered_with",    "related_to",        "sibling_of",    "similar_to",   "spouse_of",
};

// Whole seconds from `from` to `to`, truncated toward zero.
std::int64_t whole_seconds_between(const Instant& from, const Instant& to) {
    std::int64_t seconds = to.seconds - from.seconds;
    const std::int32_t nanos = to.nanos - from.nanos;
    // From 10.9 s to 12.1 s the seconds differ by 2 but the nanos by -0.8 s, so only 1 whole
    // second has passed. The next line does the same for negative spans.
    if (seconds > 0 && nanos < 0) --seconds;
    if (seconds < 0 && nanos > 0) ++seconds;
    return seconds;
}

// Falls linearly from the full weight at age zero to nothing at 365 days and beyond: 73 days give
// (1 - 0.2) x 0.05 = 0.04. A creation time in the future counts as age zero.
float recency_term(std::string_view created_at, const Instant& now) {
    const auto created = parse_rfc3339(created_at, /*allow_space=*/true);
    if (!created) return kUnparsedRecency;
    const std::int64_t age = std::max<std::int64_t>(whole_seconds_between(*created, now), 0);
    const float days = static_cast<float>(age) / kSecondsPerDay;
    return (1.0f - std::min(days, kDaysPerYear) / kDaysPerYear) * kRecencyWeight;
}

// Adds in 64 bits, so the sum can't overflow before it is capped. Only the upper end is held;
// merge_graph_edges passes no negative numbers.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
    const std::int64_t sum = static_cast<std::int64_t>(a) + b;
    return static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

// The built-in <=> on floats gives a partial ordering, which graph_edge_order could not return as
// a strong one.
template <typename T>
std::strong_ordering compare_floats(T a, T b) {
    if (a < b) return std::strong_ordering::less;
    if (b < a) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
}

}  // namespace

float score_graph_edge(RelationStatus status, std::optional<float> confidence, std::int32_t evidence_count,
                       std::int32_t merged_count, std::string_view created_at, const Instant& now) {
    const float base = kStatusBaseWeight[index_of(status)];
    const float c = confidence.value_or(kStatusDefaultConfidence[index_of(status)]);
    // The argument order matters: std::max(0.0f, c) returns 0 when c is NaN, so such a confidence
    // adds nothing instead of spoiling the score.
    const float confidence_term = std::min(1.0f, std::max(0.0f, c)) * kConfidenceWeight;
    // Three pieces of evidence give 3 x 0.125 x 0.17 = 0.06375; from eight on the term stays at
    // 0.17.
    const float evidence_term =
        static_cast<float>(std::min(std::max(evidence_count, 0), kEvidenceCap)) * 0.125f * kEvidenceWeight;
    // The count includes the edge itself, so 0 and 1 both earn no bonus. A count of 4 leaves 3
    // extra, which adds 3/6 x 0.08 = 0.04.
    const std::int32_t extra = std::max(merged_count, 1) - 1;
    const float merged_term = static_cast<float>(std::min(extra, kMergedCap)) / 6.0f * kMergedWeight;
    const float recency = recency_term(created_at, now);
    // Float addition is not associative; another order of the terms could change the last bit and
    // with it the ranking of near-equal edges.
    const float score = (((base + confidence_term) + evidence_term) + merged_term) + recency;
    return std::clamp(score, 0.0f, 1.0f);
}

// Reads the clock, so the same edge can score lower later on. Pass a fixed time to the other
// overload for repeatable results.
float score_graph_edge(RelationStatus status, std::optional<float> confidence, std::int32_t evidence_count,
                       std::int32_t merged_count, std::string_view created_at) {
    return score_graph_edge(status, confidence, evidence_count, merged_count, created_at,
                            to_instant(std::chrono::system_clock::now()));
}

// Gives equal keys to edges that state the same fact in different words or directions: (p, q,
// "employs") and (q, p, "works_at") both become (q, p, "works_for"). A label without a synonym row
// keeps its snake-case form. The table is consulted once, so a canonical name must not itself need
// another mapping.
CanonicalKey canonical_relation_key(std::string_view from, std::string_view to, std::string_view relation_type) {
    CanonicalKey key{std::string(from), std::string(to), kg::snake_case_label(relation_type)};
    const auto it = std::ranges::lower_bound(kSynonyms, std::string_view(key.label), {}, &Mapping::label);
    if (it != std::end(kSynonyms) && it->label == key.label) {
        key.label = std::string(it->canonical);
        if (it->swap) std::swap(key.from, key.to);
    }
    // Has to follow the synonym step: "associated_with" is recognised as symmetric only once it
    // has become "related_to". The smaller id, compared as text, goes first.
    if (std::ranges::find(kSymmetric, std::string_view(key.label)) != std::end(kSymmetric) && key.to < key.from)
        std::swap(key.from, key.to);
    return key;
}

// Greater means better. Each later criterion counts only when all earlier ones tie, and the
// closing comparison of ids keeps the result independent of input order for edges with distinct
// ids. A missing confidence counts as 0 here, whereas scoring puts in the default of the status.
std::strong_ordering graph_edge_order(const WorkingEdge& a, const WorkingEdge& b) {
    if (auto c = compare_floats(a.quality_score, b.quality_score); c != 0) return c;
    if (auto c = kStatusRank[index_of(a.status)] <=> kStatusRank[index_of(b.status)]; c != 0) return c;
    if (auto c = compare_floats(a.confidence.value_or(0.0f), b.confidence.value_or(0.0f)); c != 0) return c;
    if (auto c = a.evidence_count <=> b.evidence_count; c != 0) return c;
    if (auto c = a.merged_relation_count <=> b.merged_relation_count; c != 0) return c;
    if (auto c = a.created_at <=> b.created_at; c != 0) return c;
    return a.relation_id <=> b.relation_id;
}

// Folds edges with the same canonical key into one. The best edge by graph_edge_order supplies the
// remaining fields, while evidence, count, latest creation time and origin types are gathered from
// the whole group. The incoming quality_score helps choose that representative and is then
// replaced.
std::vector<WorkingEdge> merge_graph_edges(std::vector<WorkingEdge> edges, const Instant& now) {
    struct Group {
        WorkingEdge representative;
        std::int32_t evidence = 0;
        std::int32_t count = 0;
        std::string latest;
        std::set<std::string> origin_types;
    };
    // Holds positions in groups rather than pointers, because push_back may move the elements.
    std::map<CanonicalKey, std::size_t> index;
    std::vector<Group> groups;
    for (auto& edge : edges) {
        auto key = canonical_relation_key(edge.from_entity_id, edge.to_entity_id, edge.relation_type);
        // These copies must be made before the key is moved into the index below.
        edge.from_entity_id = key.from;
        edge.to_entity_id = key.to;
        edge.relation_type = key.label;
        auto [it, added] = index.try_emplace(std::move(key), groups.size());
        // Evidence and count start at zero because the lines below add this first edge too. It is
        // copied, not moved, since they still read it.
        if (added) groups.push_back(Group{edge, 0, 0, edge.created_at, {}});
        Group& group = groups[it->second];
        group.evidence = saturating_add(group.evidence, std::max(edge.evidence_count, 0));
        // Counts input edges; a merged_relation_count an edge already carries is not added.
        group.count = saturating_add(group.count, 1);
        // Compared as text, which matches time order only when the timestamps share one format and
        // offset.
        if (edge.created_at > group.latest) group.latest = edge.created_at;
        group.origin_types.insert(edge.origin_types.begin(), edge.origin_types.end());
        // Must stay last in the loop, as it may empty the edge. On a tie the earlier
        // representative stays.
        if (graph_edge_order(edge, group.representative) > 0) group.representative = std::move(edge);
    }
    std::vector<WorkingEdge> merged;
    merged.reserve(groups.size());
    for (auto& group : groups) {
        WorkingEdge edge = std::move(group.representative);
        edge.evidence_count = group.evidence;
        edge.merged_relation_count = group.count;
        edge.created_at = std::move(group.latest);
        edge.origin_types.assign(group.origin_types.begin(), group.origin_types.end());
        // Comes after the group's totals are stored, because the score depends on them.
        edge.quality_score = score_graph_edge(edge.status, edge.confidence, edge.evidence_count,
                                              edge.merged_relation_count, edge.created_at, now);
        merged.push_back(std::move(edge));
    }
    std::sort(merged.begin(), merged.end(),
              [](const WorkingEdge& a, const WorkingEdge& b) { return graph_edge_order(a, b) > 0; });
    return merged;
}

// The clock is read once, so all edges of the batch are aged against the same moment.
std::vector<WorkingEdge> merge_graph_edges(std::vector<WorkingEdge> edges) {
    return merge_graph_edges(std::move(edges), to_instant(std::chrono::system_clock::now()));
}

// Returns the words sorted and without duplicates or blanks: "b, a,,b" gives "a" and "b". A
// missing or empty text gives an empty list.
std::vector<std::string> parse_origin_types(const std::optional<std::string>& text) {
    if (!text) return {};
    std::set<std::string> words;
    std::string_view rest = *text;
    while (true) {
        const auto comma = rest.find(',');
        // Without a further comma the count is npos, and substr takes all that is left, so the
        // last word is handled before the loop ends.
        const std::string_view piece = trim_white_space(rest.substr(0, comma));
        if (!piece.empty()) words.emplace(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return {words.begin(), words.end()};
}

}  // namespace lumeth::relations
