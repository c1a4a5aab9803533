// The pure pieces of graph refactoring, as tables: relation label normalisation, the
// plan's JSON text read and written, the quality arithmetic, the name key and the
// snapshot hash.
#include <gtest/gtest.h>

#include <set>

#include "lumeth/backend/services/graph_refactor/candidates.h"
#include "lumeth/backend/services/graph_refactor/plan.h"
#include "lumeth/backend/services/graph_refactor/quality.h"
#include "lumeth/backend/services/relation_normalize/relation_normalize.h"
#include "lumeth/base/crypto.h"

namespace lumeth::graph_refactor {
namespace {

using relation_normalize::normalize_relation_label;

// Four grades of match show in this table: 1.0 for a vocabulary word itself, 0.9 for "part_ofs",
// 0.85 or 0.75 for another wording, and 0.3 for the fallback to related_to. A label that matches
// nothing is not an error, and a blank one takes the same fallback with an empty source label.
TEST(RelationLabels, MapOntoTheVocabularyWithTheirConfidence) {
    struct Case {
        std::string label;
        std::string source;
        std::string type;
        float confidence;
    };
    // The source label is trimmed but keeps its capitals, while the type is the vocabulary's own
    // spelling: " Causes " gives "Causes" and "causes". The near misses matter as much as the
    // hits: "part_ofs" loses its s, but "blockses", "supported" and "using" are not stretched to a
    // neighbouring word. "기반으로" and "기반" differ by an ending and map to different types.
    const Case cases[] = {
        {" Causes ", "Causes", "causes", 1.0f},
        {"part_ofs", "part_ofs", "part_of", 0.9f},
        {"supported", "supported", "related_to", 0.3f},
        {"Leads To", "Leads To", "leads_to", 0.85f},
        {"방지한다", "방지한다", "prevents", 0.75f},
        {"야기한다", "야기한다", "causes", 0.85f},
        {"依存", "依存", "depends_on", 0.85f},
        {"関連", "関連", "related_to", 0.85f},
        {"uses", "uses", "uses", 1.0f},
        {"using", "using", "related_to", 0.3f},
        {"함", "함", "related_to", 0.3f},
        {"blockses", "blockses", "related_to", 0.3f},
        {"blocks", "blocks", "prevents", 0.85f},
        {"  ", "", "related_to", 0.3f},
        {"tensions with", "tensions with", "contradicts", 0.85f},
        {"기반으로", "기반으로", "builds_on", 0.85f},
        {"기반", "기반", "based_in", 0.85f},
    };
    // The confidences are compared exactly as floats, so the normaliser has to return these very
    // values; a grade worked out by arithmetic could miss by a rounding step.
    for (const auto& c : cases) {
        const auto got = normalize_relation_label(c.label);
        EXPECT_EQ(got.source_label, c.source) << c.label;
        EXPECT_EQ(got.relation_type, c.type) << c.label;
        EXPECT_EQ(got.confidence, c.confidence) << c.label;
    }
}

// The sizes are pinned on purpose: adding or dropping a relation type or a synonym means changing
// 51 or 141 here. The fallback type stands last in the vocabulary.
TEST(RelationLabels, TheTablesHoldTheVocabularyOnce) {
    EXPECT_EQ(relation_normalize::RELATION_TYPES.size(), 51u);
    EXPECT_EQ(relation_normalize::RELATION_TYPES.front(), "causes");
    EXPECT_EQ(relation_normalize::RELATION_TYPES.back(), "related_to");
    const auto synonyms = relation_normalize::relation_synonyms();
    EXPECT_EQ(synonyms.size(), 141u);
    // A label listed twice would make the mapping depend on which entry is met first, so insert
    // must report each label as new. A synonym must also point at a real relation type.
    std::set<std::string_view> labels;
    for (const auto& s : synonyms) {
        EXPECT_FALSE(s.label.empty());
        EXPECT_TRUE(labels.insert(s.label).second) << s.label;
        EXPECT_TRUE(relation_normalize::is_relation_type(s.relation_type)) << s.relation_type;
    }
    // The vocabulary words are synonym labels themselves, so the 141 labels include them.
    for (auto word : relation_normalize::RELATION_TYPES) EXPECT_TRUE(labels.contains(word)) << word;
    // This check takes the stored spelling only. Forms such as "Leads To" are for
    // normalize_relation_label to accept.
    EXPECT_FALSE(relation_normalize::is_relation_type("Supports"));
}

// One action carries details and the other has null, so both forms pass through the writer and the
// reader. model_id and the auto-apply members are left at their defaults, which the tests below
// see as null and as an empty list.
RefactorPlan sample_plan() {
    RefactorPlan plan;
    plan.plan_id = "p1";
    plan.vault_id = "v1";
    plan.job_id = "p1";
    plan.status = "pending";
    plan.actions.push_back({"a1", RefactorActionType::Merge, "approve", "same", 0.9f,
                            Json{{"source_entity_id", "e2"}, {"target_entity_id", "e1"}}});
    plan.actions.push_back({"a2", RefactorActionType::HideEntity, "approve", "orphan", 0.7f, nullptr});
    plan.summary = "s";
    plan.snapshot_hash = "h";
    plan.prompt_version = std::string(kRefactorPromptVersion);
    // The count is a member of its own, set by hand beside the two actions pushed above; keep the
    // two in step when the sample changes.
    plan.action_count = 2;
    plan.created_at = "2026-01-01T00:00:00+00:00";
    plan.expires_at = "2026-01-01T01:00:00+00:00";
    return plan;
}

TEST(RefactorPlans, WriteAllFifteenMembersAndReadBack) {
    const RefactorPlan plan = sample_plan();
    const std::string text = *serialize_refactor_plan(plan);
    // The first 64 characters are the opening brace and the first four members, up to the closing
    // quote of "pending". Comparing them as text fixes the member order, which a comparison of
    // parsed JSON might not notice.
    EXPECT_EQ(text.substr(0, 64), R"({"plan_id":"p1","vault_id":"v1","job_id":"p1","status":"pending")");
    // The float must be written in its short form. Widened to double first, 0.9f would print as
    // 0.8999999761581421.
    EXPECT_NE(text.find(R"("confidence":0.9,"details")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("model_id":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("auto_applied_action_ids":[],"created_at")"), std::string::npos);
    // Reading back has to give an equal plan, so the null model, the null details and the single
    // precision confidences must all survive the trip through text.
    auto read = deserialize_refactor_plan(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, plan);
}

TEST(RefactorPlans, ReadingIsStrictAboutWhatIsRequired) {
    const std::string good = *serialize_refactor_plan(sample_plan());
    // Both helpers parse the good text afresh, so a case differs from a readable plan in one
    // member and a refusal can be put down to that member.
    auto without = [&](const std::string& member) {
        Json j = *parse_json(good);
        j.erase(member);
        return dump_json(j);
    };
    auto with = [&](const std::string& member, const Json& value) {
        Json j = *parse_json(good);
        j[member] = value;
        return dump_json(j);
    };
    struct Case {
        std::string name;
        std::string text;
        bool reads;
    };
    // The action type in a stored plan must be spelled exactly as the writer spells it. The
    // tolerance shown to the curator's answer, where " Hide " is understood, does not extend to
    // plan text.
    Json merge_word = *parse_json(good);
    merge_word["actions"][0]["action_type"] = "Merge";
    Json spelled = *parse_json(good);
    spelled["actions"][0]["action_type"] = "merge_entities";
    // The repeated member is built as raw text, by cutting the closing brace and adding a second
    // summary, because a Json object cannot hold the same key twice. White space around the plan
    // is accepted, any other trailing text is not.
    const Case cases[] = {
        {"optional members absent", without("model_id"), true},
        {"auto members absent", without("auto_applied_action_ids"), true},
        {"extra member", with("extra", Json{{"x", 1}}), true},
        {"plan id absent", without("plan_id"), false},
        {"negative count", with("action_count", -1), false},
        {"empty object", "{}", false},
        {"status null", with("status", nullptr), false},
        {"Merge in capitals", dump_json(merge_word), false},
        {"curator spelling", dump_json(spelled), false},
        {"repeated member", good.substr(0, good.size() - 1) + R"(,"summary":"again"})", false},
        {"trailing text", good + " x", false},
        {"white space around", "  " + good + "\n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(deserialize_refactor_plan(c.text).has_value(), c.reads) << c.name;
}

TEST(GraphQuality, ScoresTheFiveRatiosInSinglePrecision) {
    struct Case {
        std::string name;
        GraphQualityCounts counts;
        std::int64_t score;
    };
    // The counts stand in the order entities, relations, relations with evidence, duplicate
    // groups, orphans and mean confidence, which is absent when there is no relation to average.
    // In the last row 1 - 5/2 would be negative, and the score must still come out at 80.
    const Case cases[] = {
        {"empty vault", {0, 0, 0, 0, 0, std::nullopt}, 70},
        {"one orphan entity", {1, 0, 0, 0, 1, std::nullopt}, 55},
        {"four entities, six relations, half with evidence", {4, 6, 3, 1, 0, 0.9}, 81},
        {"more duplicate groups than entities", {2, 4, 4, 5, 0, 1.0}, 80},
    };
    for (const auto& c : cases) EXPECT_EQ(score_graph_quality(c.counts).score, c.score) << c.name;
    // For four entities and six relations, evidence is 3/6 = 0.5, duplicates are 1 - 1/4 = 0.75
    // and orphans 1 - 0/4 = 1.0. So 1.0 is the good end of each ratio, also of those named after a
    // defect.
    const auto b = score_graph_quality({4, 6, 3, 1, 0, 0.9}).breakdown;
    EXPECT_EQ(dump_json(encode_json(b)),
              R"({"connection_density":1.0,"evidence_coverage":0.5,"duplicate_ratio":0.75,"orphan_ratio":1.0,)"
              R"("confidence_distribution":0.9,"total_entities":4,"total_relations":6})");
}

// The key trims the name, folds case and accents and squeezes inner runs of spaces to one, so "
// Müller  GmbH " and "muller gmbh" meet under one key. A name of nothing but spaces gives an empty
// key.
TEST(CleanupAnalysis, NameKeysAndTheSnapshotHash) {
    EXPECT_EQ(normalize_entity_name("  Müller  GmbH "), "muller gmbh");
    EXPECT_EQ(normalize_entity_name("Zürich"), "zurich");
    EXPECT_EQ(normalize_entity_name("New  York "), "new york");
    EXPECT_EQ(normalize_entity_name("   "), "");

    RefactorCandidates none;
    EXPECT_EQ(graph_snapshot_hash(none), sha256_hex(""));
    RefactorCandidates some;
    some.merge_candidates.push_back(MergeCandidate{.a_id = "a", .b_id = "b"});
    some.merge_candidates.push_back(MergeCandidate{.a_id = "c", .b_id = "d"});
    some.weak_relations.push_back(WeakRelation{.relation_id = "r"});
    some.relation_type_conflicts.push_back(RelationTypeConflict{.type_a = "x"});
    // The hash covers both ids of each merge pair and then the weak relation's id, joined without
    // separators: a, b, c, d and r make "abcdr". The type conflict "x" leaves no trace in it.
    EXPECT_EQ(graph_snapshot_hash(some), sha256_hex("abcdr"));
    // Order counts: the same two pairs swapped give another hash. The analysis therefore has to
    // list candidates in a stable order, or an unchanged graph would look changed when a plan is
    // executed.
    std::swap(some.merge_candidates[0], some.merge_candidates[1]);
    EXPECT_EQ(graph_snapshot_hash(some), sha256_hex("cdabr"));
}

}  // namespace
}  // namespace lumeth::graph_refactor
