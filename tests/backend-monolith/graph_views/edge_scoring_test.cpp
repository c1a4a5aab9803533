// The pure pieces of the graph view: the edge score on the worked values, the canonical
// relation key, the merge of edges, the order of edges and the origin-type lists.
#include <gtest/gtest.h>

#include <limits>

#include "lumeth/backend/services/relations/edge_scoring.h"
#include "lumeth/base/json.h"

namespace lumeth::relations {
namespace {

using entities::RelationStatus;

// The result is dereferenced at once, so the text has to be a valid RFC 3339 time.
Instant at(std::string_view text) { return *parse_rfc3339(text); }
// A fixed clock keeps the recency term equal on each run; with the real time the exact scores
// below would change from day to day.
const Instant kNow = at("2025-06-01T12:00:00Z");

TEST(EdgeScore, WorkedValues) {
    struct Case {
        const char* label;
        RelationStatus status;
        std::optional<float> confidence;
        std::int32_t evidence;
        std::int32_t merged;
        const char* created_at;
        float score;       // exact
        const char* json;  // as the answer writes it
    };
    // With no confidence, no evidence and no recency a rejected edge keeps 0.0504. SQLite's time
    // text has no offset and gets a fixed recency term of 0.0225, so 0.0504 + 0.0225 = 0.0729. The
    // third row lies exactly 365 days before kNow, where recency reaches 0, and the fourth shows
    // that it does not turn negative after that.
    const Case cases[] = {
        {"the best accepted edge", RelationStatus::Accepted, 1.0f, 8, 7, "2025-06-01T12:00:00Z", 1.0f, "1.0"},
        {"a rejected edge with SQLite's time text", RelationStatus::Rejected, 0.0f, 0, 1, "2025-05-01 10:00:00",
         0.0729f, "0.0729"},
        {"a year old or more has no recency", RelationStatus::Rejected, 0.0f, 0, 1, "2024-06-01T12:00:00Z", 0.0504f,
         "0.0504"},
        {"older still", RelationStatus::Rejected, 0.0f, 0, 1, "2001-01-01T00:00:00Z", 0.0504f, "0.0504"},
    };
    for (const auto& c : cases) {
        const float score = score_graph_edge(c.status, c.confidence, c.evidence, c.merged, c.created_at, kNow);
        EXPECT_EQ(score, c.score) << c.label;
        // The printed text is checked as well as the number, because a 32-bit float widened to
        // double would show extra digits, and a whole score has to keep its ".0".
        EXPECT_EQ(dump_json(json_float32(score)), c.json) << c.label;
    }
}

TEST(EdgeScore, EachTermAndItsBounds) {
    // Binds the clock to kNow, so two calls can differ only through the arguments written out in
    // each row.
    auto score = [](RelationStatus status, std::optional<float> confidence, std::int32_t evidence, std::int32_t merged,
                    std::string_view created_at) {
        return score_graph_edge(status, confidence, evidence, merged, created_at, kNow);
    };
    const char* old = "2020-01-01T00:00:00Z";  // recency 0
    // An inferred relation without confidence counts 0.35 (term 0.098).
    EXPECT_FLOAT_EQ(score(RelationStatus::Inferred, std::nullopt, 0, 1, old), 0.2436f + 0.098f);
    // Confidence weighs 0.28, and 0.35 * 0.28 = 0.098. A missing value has to give the very same
    // float as 0.35 passed by hand.
    EXPECT_EQ(score(RelationStatus::Inferred, std::nullopt, 0, 1, old), score(RelationStatus::Inferred, 0.35f, 0, 1, old));
    struct Same {
        const char* label;
        float a;
        float b;
    };
    // Out-of-range input is pulled to the nearest bound instead of being refused: confidence to
    // 0..1, evidence to 0..8, merged count to 1..7. The offset row is the same instant written
    // twice, as 14:00 at +02:00 is 12:00 UTC.
    const Same same[] = {
        {"confidence 1.7 counts as 1.0", score(RelationStatus::Edited, 1.7f, 0, 1, old),
         score(RelationStatus::Edited, 1.0f, 0, 1, old)},
        {"confidence -0.2 counts as 0.0", score(RelationStatus::Edited, -0.2f, 0, 1, old),
         score(RelationStatus::Edited, 0.0f, 0, 1, old)},
        {"evidence -3 counts as 0", score(RelationStatus::Accepted, 0.5f, -3, 1, old),
         score(RelationStatus::Accepted, 0.5f, 0, 1, old)},
        {"evidence 20 counts as 8", score(RelationStatus::Accepted, 0.5f, 20, 1, old),
         score(RelationStatus::Accepted, 0.5f, 8, 1, old)},
        {"merged 0 counts as 1", score(RelationStatus::Accepted, 0.5f, 0, 0, old),
         score(RelationStatus::Accepted, 0.5f, 0, 1, old)},
        {"merged 30 counts as 7", score(RelationStatus::Accepted, 0.5f, 0, 30, old),
         score(RelationStatus::Accepted, 0.5f, 0, 7, old)},
        {"a time in the future counts as now", score(RelationStatus::Accepted, 0.5f, 0, 1, "2030-01-01T00:00:00Z"),
         score(RelationStatus::Accepted, 0.5f, 0, 1, "2025-06-01T12:00:00Z")},
        {"under a second old counts as now", score(RelationStatus::Accepted, 0.5f, 0, 1, "2025-06-01T11:59:59.5Z"),
         score(RelationStatus::Accepted, 0.5f, 0, 1, "2025-06-01T12:00:00Z")},
        {"an offset is honoured", score(RelationStatus::Accepted, 0.5f, 0, 1, "2025-06-01T14:00:00+02:00"),
         score(RelationStatus::Accepted, 0.5f, 0, 1, "2025-06-01T12:00:00Z")},
        {"a lower-case t and a blank separate date and time", score(RelationStatus::Accepted, 0.5f, 0, 1, "2025-01-01t00:00:00Z"),
         score(RelationStatus::Accepted, 0.5f, 0, 1, "2025-01-01 00:00:00+00:00")},
    };
    // Exact comparison is meant here: once the input is clamped both sides do the same arithmetic,
    // and a tolerance could hide a small leftover term.
    for (const auto& s : same) EXPECT_EQ(s.a, s.b) << s.label;

    // Recency: 0.05 now, linear down to 0 at 365 days; 0.0225 when the text has no offset.
    const float base = score(RelationStatus::Rejected, 0.0f, 0, 1, old);
    struct Recency {
        const char* created_at;
        float term;
    };
    // From 1 January to kNow are 31 + 28 + 31 + 30 + 31 = 151 days and a half, so the second term
    // is (1 - 151.5 / 365) * 0.05, about 0.0292. Text that cannot be read as a time gets the same
    // fixed term as a time without an offset, so a bad value neither fails nor counts as new or
    // old.
    const Recency recency[] = {
        {"2025-06-01T12:00:00Z", 0.05f},
        {"2025-01-01T00:00:00Z", (1.0f - 151.5f / 365.0f) * 0.05f},
        {"2025-01-01 00:00:00", 0.0225f},
        {"2025-01-01", 0.0225f},
        {"yesterday", 0.0225f},
        {"", 0.0225f},
    };
    for (const auto& r : recency)
        EXPECT_FLOAT_EQ(score(RelationStatus::Rejected, 0.0f, 0, 1, r.created_at) - base, r.term) << r.created_at;
}

TEST(EdgeScore, LabelsNormaliseAndMapOntoCanonicalKeys) {
    struct Case {
        const char* from;
        const char* to;
        const char* type;
        // Holds from, to and type in that order, after any swap of the ends.
        CanonicalKey key;
    };
    // A label is trimmed, put in lower case, and blanks, hyphens and runs of underscores become
    // one underscore; characters outside ASCII drop out, so "café 2" gives "caf_2". Synonyms then
    // map to one label. An inverse label also swaps the ends: "A employs B" becomes B works_for A.
    // Symmetric labels sort the ends as text, so "a" comes before "ab", while a directed label
    // such as "knows" keeps them as given.
    const Case cases[] = {
        {"A", "B", "employs", {"B", "A", "works_for"}},
        {"B", "A", "works_at", {"B", "A", "works_for"}},
        {"B", "A", "employee_of", {"B", "A", "works_for"}},
        {"B", "A", "  Works At ", {"B", "A", "works_for"}},
        {"B", "A", "works__at", {"B", "A", "works_for"}},
        {"B", "A", "works-at", {"B", "A", "works_for"}},
        {"A", "B", "employer_of", {"B", "A", "works_for"}},
        {"b", "a", "related_to", {"a", "b", "related_to"}},
        {"a", "b", "is_related_to", {"a", "b", "related_to"}},
        {"b", "a", "Related To", {"a", "b", "related_to"}},
        {"b", "a", "related-to", {"a", "b", "related_to"}},
        {"b", "a", "associated_with", {"a", "b", "related_to"}},
        {"ab", "a", "similar_to", {"a", "ab", "similar_to"}},
        {"a", "a", "spouse_of", {"a", "a", "spouse_of"}},
        {"y", "x", "collaborated_with", {"x", "y", "collaborated_with"}},
        {"y", "x", "Collaborates With", {"x", "y", "collaborates_with"}},
        {"x", "y", "\xED\x95\x9C\xEA\xB5\xAD", {"x", "y", ""}},
        {"x", "y", "!!", {"x", "y", ""}},
        {"x", "y", "caf\xC3\xA9 2", {"x", "y", "caf_2"}},
        {"y", "x", "knows", {"y", "x", "knows"}},
        {"y", "x", "results_in", {"y", "x", "leads_to"}},
        {"y", "x", "resulted_from", {"x", "y", "leads_to"}},
        {"y", "x", "response_to", {"y", "x", "motivated_by"}},
        {"y", "x", "motivates", {"x", "y", "motivated_by"}},
        {"y", "x", "influences", {"y", "x", "influenced"}},
        {"y", "x", "has_part", {"x", "y", "part_of"}},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_relation_key(c.from, c.to, c.type), c.key) << c.type;
}

// Builds an edge as if read for a single relation: the evidence count is stored unclamped, even
// when negative, and the score is worked out for a merged count of 1.
WorkingEdge edge(std::string id, std::string from, std::string to, std::string type, RelationStatus status,
                 std::optional<float> confidence, std::int32_t evidence, std::string created_at,
                 std::vector<std::string> origins = {}) {
    WorkingEdge e;
    e.relation_id = std::move(id);
    e.from_entity_id = std::move(from);
    e.to_entity_id = std::move(to);
    e.relation_type = std::move(type);
    e.status = status;
    e.confidence = confidence;
    e.evidence_count = evidence;
    e.created_at = std::move(created_at);
    e.origin_types = std::move(origins);
    // Reads the time from the edge because the parameter has been moved from by now.
    e.quality_score = score_graph_edge(status, confidence, evidence, 1, e.created_at, kNow);
    return e;
}

TEST(EdgeMerge, OneEdgePerCanonicalKey) {
    // The first three relations all reduce to B works_for A, the first by swapping its ends. The
    // fourth has other ends and another label and stays on its own.
    const std::vector<WorkingEdge> edges = {
        edge("r1", "A", "B", "employs", RelationStatus::Inferred, 0.6f, 1, "2025-02-01T09:00:00Z", {"note"}),
        edge("r2", "B", "A", "works_at", RelationStatus::Accepted, 0.9f, 2, "2025-02-01 10:00:00", {"source"}),
        edge("r3", "B", "A", "employee_of", RelationStatus::Inferred, std::nullopt, -4, "2024-01-01T00:00:00Z",
             {"note", "output"}),
        edge("r4", "C", "A", "knows", RelationStatus::Edited, 0.5f, 0, "2025-05-01T00:00:00Z"),
    };
    const auto merged = merge_graph_edges(edges, kNow);
    ASSERT_EQ(merged.size(), 2u);
    // Looks the edge up by label, so that the checks on its fields do not depend on the order,
    // which has its own check at the end.
    const WorkingEdge& works = merged[0].relation_type == "works_for" ? merged[0] : merged[1];
    EXPECT_EQ(works.relation_id, "r2");  // the best of the three represents them
    EXPECT_EQ(works.from_entity_id, "B");
    EXPECT_EQ(works.to_entity_id, "A");
    EXPECT_EQ(works.merged_relation_count, 3);
    EXPECT_EQ(works.evidence_count, 3);  // negative counts add nothing
    // The newest time is chosen by comparing text, so r1's 09:00 beats r2's 10:00. The merged edge
    // thus carries r2's id with r1's time.
    EXPECT_EQ(works.created_at, "2025-02-01T09:00:00Z");  // "T" sorts above a blank
    // The lists are joined, sorted and freed of duplicates: "note" occurs in r1 and r3 but is
    // listed once.
    EXPECT_EQ(works.origin_types, (std::vector<std::string>{"note", "output", "source"}));
    EXPECT_EQ(works.status, RelationStatus::Accepted);
    // The score is worked out again from the merged values, not taken over from r2. With r1's time
    // the recency term is (1 - 120.125 / 365) * 0.05, about 0.0335, where r2's own text without an
    // offset would give 0.0225.
    EXPECT_EQ(works.quality_score,
              score_graph_edge(RelationStatus::Accepted, 0.9f, 3, 3, "2025-02-01T09:00:00Z", kNow));
    EXPECT_TRUE(graph_edge_order(merged[0], merged[1]) > 0);  // best first
}

TEST(EdgeMerge, TiesGoToStatusRankThenRelationId) {
    const char* old = "2020-01-01T00:00:00Z";
    // With equal scores the edited relation ranks above the inferred one, whatever their order.
    WorkingEdge inferred = edge("r9", "a", "b", "t", RelationStatus::Inferred, 0.5f, 0, old);
    WorkingEdge edited = edge("r1", "a", "b", "t", RelationStatus::Edited, 0.5f, 0, old);
    // Forces a tie on the score, so that only the later keys can decide.
    edited.quality_score = inferred.quality_score;
    auto merged = merge_graph_edges({inferred, edited}, kNow);
    ASSERT_EQ(merged.size(), 1u);
    // The higher id wins when all else is equal, which would pick r9 here; r1 winning proves that
    // status is compared before the id.
    EXPECT_EQ(merged[0].relation_id, "r1");

    const WorkingEdge x = edge("r1", "a", "b", "t", RelationStatus::Accepted, 0.5f, 1, old);
    const WorkingEdge y = edge("r2", "a", "b", "t", RelationStatus::Accepted, 0.5f, 1, old);
    // Both input orders have to give the same representative, so the result cannot depend on how
    // the relations were read.
    for (const auto& order : {std::vector<WorkingEdge>{x, y}, std::vector<WorkingEdge>{y, x}}) {
        merged = merge_graph_edges(order, kNow);
        ASSERT_EQ(merged.size(), 1u);
        EXPECT_EQ(merged[0].relation_id, "r2");
        EXPECT_EQ(merged[0].evidence_count, 2);
    }
}

TEST(EdgeMerge, SumsSaturate) {
    const char* old = "2020-01-01T00:00:00Z";
    const std::int32_t max = std::numeric_limits<std::int32_t>::max();
    auto merged = merge_graph_edges({edge("r1", "a", "b", "t", RelationStatus::Accepted, 1.0f, max, old),
                                     edge("r2", "a", "b", "t", RelationStatus::Accepted, 1.0f, 7, old)},
                                    kNow);
    ASSERT_EQ(merged.size(), 1u);
    // 2147483647 + 7 does not fit a signed 32-bit integer, and overflowing one is undefined
    // behaviour, so the sum has to stop at the maximum.
    EXPECT_EQ(merged[0].evidence_count, max);
}

TEST(EdgeOrder, ComparesEachKeyInTurn) {
    const char* old = "2020-01-01T00:00:00Z";
    const WorkingEdge base = edge("r1", "a", "b", "t", RelationStatus::Accepted, 0.5f, 1, old);
    // Changes a copy without scoring it again. The old quality_score stays, so a changed
    // confidence or count has to decide through its own key and not through the score.
    auto with = [&](auto change) {
        WorkingEdge e = base;
        change(e);
        return e;
    };
    // Each row beats the base in a single key and ties in the others; a key left out of the
    // comparison would make its row compare as equal.
    const WorkingEdge better[] = {
        with([](WorkingEdge& e) { e.quality_score += 0.01f; }),
        with([](WorkingEdge& e) { e.confidence = 0.6f; }),
        with([](WorkingEdge& e) { e.evidence_count = 2; }),
        with([](WorkingEdge& e) { e.merged_relation_count = 2; }),
        with([](WorkingEdge& e) { e.created_at = "2020-01-02T00:00:00Z"; }),
        with([](WorkingEdge& e) { e.relation_id = "r2"; }),
    };
    // Both directions are checked, since a sort needs the comparison to change sign when its
    // arguments are swapped.
    for (const auto& b : better) {
        EXPECT_TRUE(graph_edge_order(b, base) > 0) << b.relation_id;
        EXPECT_TRUE(graph_edge_order(base, b) < 0) << b.relation_id;
    }
    WorkingEdge unknown = base;
    unknown.confidence.reset();
    WorkingEdge zero = base;
    zero.confidence = 0.0f;
    // For ordering, a missing confidence equals 0.0, unlike in the score, where an inferred
    // relation without one counts as 0.35.
    EXPECT_TRUE(graph_edge_order(unknown, zero) == 0);
    EXPECT_TRUE(graph_edge_order(base, base) == 0);
}

TEST(OriginTypes, SplitTrimSortAndDeduplicate) {
    struct Case {
        std::optional<std::string> text;
        std::vector<std::string> list;
    };
    // Absent text and text of nothing but separators both give an empty list, with no blank
    // entries. Only commas separate, so "think_session" stays whole.
    const Case cases[] = {
        {std::nullopt, {}},
        {"", {}},
        {" , ,", {}},
        {"source, note,note,", {"note", "source"}},
        {"think_session", {"think_session"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_origin_types(c.text), c.list) << c.text.value_or("(none)");
}

}  // namespace
}  // namespace lumeth::relations
