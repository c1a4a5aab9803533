// The cleanup analysis against a real database: merge candidates by name key and by
// cross-language co-mention, weak relations, orphans, duplicate groups and type conflicts,
// each list in a defined order (ties broken by id), so two analyses of one graph hash alike.
#include <algorithm>

#include "lumeth/backend/services/graph_refactor/candidates.h"
#include "refactor_fixture.h"

namespace lumeth::graph_refactor_test {
namespace {

class CleanupAnalysis : public RefactorFixture {
protected:
    graph_refactor::RefactorCandidates analyse() const {
        auto c = graph_refactor::analyze_refactor_candidates(*server.pool(), account.vault_id);
        EXPECT_TRUE(c);
        return c ? *c : graph_refactor::RefactorCandidates{};
    }
};

TEST_F(CleanupAnalysis, MergeCandidatesComeFromNameKeysAndCrossLanguageMentions) {
    const std::string google = add_entity("Google", "organization");
    const std::string google2 = add_entity("google", "organization");
    add_entity("google", "person");  // another type: no pair with the organizations
    const std::string zurich = add_entity("Zürich", "place");
    const std::string zurich2 = add_entity("Zurich", "place");
    add_entity("X", "place");  // one-letter names form no key
    add_entity("x", "place");
    const std::string hidden = add_entity("GOOGLE", "organization");
    exec("UPDATE entity SET is_hidden = 1 WHERE entity_id = ?", hidden);
    const std::string ko = add_entity("구글 검색", "concept", {{"구글 검색", "ko"}});
    const std::string en = add_entity("Search", "concept", {{"Search", "en"}});
    const Doc doc = add_note();
    mention(ko, doc);
    mention(en, doc);

    const auto c = analyse();
    std::vector<std::pair<std::set<std::string>, std::vector<std::string>>> got;
    for (const auto& m : c.merge_candidates) {
        EXPECT_LT(m.a_id, m.b_id);
        got.push_back({{m.a_id, m.b_id}, m.shared_aliases});
    }
    const std::vector<std::pair<std::set<std::string>, std::vector<std::string>>> want = {
        {{google, google2}, {"google"}}, {{zurich, zurich2}, {"zurich"}}, {{ko, en}, {"cross-language"}}};
    EXPECT_EQ(got.size(), want.size());
    for (const auto& w : want) EXPECT_NE(std::ranges::find(got, w), got.end()) << *w.first.begin();
    EXPECT_EQ(c.total_entities, 10);
}

TEST_F(CleanupAnalysis, ListsHaveADefinedOrderAndTheHashIsStable) {
    const std::string a = add_entity("A"), b = add_entity("B"), c = add_entity("C"), d = add_entity("D");
    std::vector<std::string> weak = {relate(a, b, "uses", std::nullopt), relate(a, c, "uses", 0.0),
                                     relate(a, d, "uses", std::nullopt)};
    relate(b, c, "uses", 0.1, "accepted");  // not inferred: not weak
    const Doc doc = add_note();
    cite(relate(b, d, "uses", 0.1), add_anchor(doc));  // has evidence: not weak
    relate(c, d, "uses", 0.3);                          // at the bound: not weak
    std::ranges::sort(weak);

    const std::string inferred = relate(d, a, "causes", 0.9);
    const std::string edited = relate(d, a, "causes", 0.2, "edited");
    const std::string accepted = relate(d, a, "causes", 1.0, "accepted");
    const std::string with_conf = relate(c, a, "causes", 0.1);
    const std::string without = relate(c, a, "causes", std::nullopt);
    relate(b, a, "leads_to");
    relate(b, a, "causes");

    std::vector<std::string> orphans = {add_entity("Same"), add_entity("Same"), add_entity("Same")};
    std::ranges::sort(orphans);

    const auto first = analyse();
    std::vector<std::string> weak_ids;
    for (const auto& w : first.weak_relations) weak_ids.push_back(w.relation_id);
    // NULL and 0.0 both count as 0.0 and come first, ties ordered by id; then 0.1. The
    // accepted, cited and 0.3 relations are not weak.
    std::vector<std::string> expected_weak = weak;
    expected_weak.push_back(without);
    std::ranges::sort(expected_weak);
    expected_weak.push_back(with_conf);
    EXPECT_EQ(weak_ids, expected_weak);
    std::vector<std::string> orphan_ids;
    for (const auto& o : first.orphan_entities) orphan_ids.push_back(o.entity_id);
    EXPECT_EQ(orphan_ids, orphans);

    ASSERT_EQ(first.duplicate_relations.size(), 2u);
    for (const auto& g : first.duplicate_relations) {
        if (g.keep_relation_id == edited) {
            EXPECT_EQ(g.remove_relation_ids, (std::vector<std::string>{accepted, inferred}));
        } else {
            EXPECT_EQ(g.keep_relation_id, with_conf);
            EXPECT_EQ(g.remove_relation_ids, (std::vector<std::string>{without}));
        }
    }
    // causes and leads_to between B and A on one pair only: no conflict.
    EXPECT_TRUE(first.relation_type_conflicts.empty());
    relate(c, b, "causes");
    relate(c, b, "leads_to");
    const auto second = analyse();
    ASSERT_EQ(second.relation_type_conflicts.size(), 1u);
    EXPECT_EQ(second.relation_type_conflicts[0].type_a, "causes");
    EXPECT_EQ(second.relation_type_conflicts[0].type_b, "leads_to");
    EXPECT_EQ(second.relation_type_conflicts[0].count, 2);
    // A new conflict does not change the hash; two analyses of one graph agree.
    EXPECT_EQ(graph_refactor::graph_snapshot_hash(first), graph_refactor::graph_snapshot_hash(second));
    EXPECT_EQ(graph_refactor::graph_snapshot_hash(analyse()), graph_refactor::graph_snapshot_hash(second));
}

}  // namespace
}  // namespace lumeth::graph_refactor_test
