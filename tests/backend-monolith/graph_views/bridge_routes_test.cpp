// POST /api/v1/graph/bridges over HTTP: the shortest chain with its directions and
// confidence, the depth and its clamp, the refusals, and a search cut short by its bounds
// (a hub over the neighbour cap, the entity cap) saying so.
#include "graph_views_fixture.h"

namespace lumeth::graph_views_test {
namespace {

using testing::members;
using testing::not_found;

class BridgeRoutes : public GraphViewsFixture {
protected:
    // max_depth discarded: the member is left out.
    HttpResponse bridges(const std::string& a, const std::string& b,
                         const Json& max_depth = Json(Json::value_t::discarded)) const {
        Json body{{"entity_id_a", a}, {"entity_id_b", b}};
        if (!max_depth.is_discarded()) body["max_depth"] = max_depth;
        return call("POST", "/api/v1/graph/bridges", body);
    }
    Json found(const std::string& a, const std::string& b, const Json& max_depth = Json(Json::value_t::discarded)) const {
        auto r = bridges(a, b, max_depth);
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.status == 200 ? r.json() : Json::object();
    }
    // "name(type,direction)" per hop of the one path; empty without a path.
    static std::vector<std::string> hops(const Json& answer) {
        std::vector<std::string> out;
        if (answer["paths"].empty()) return out;
        for (const auto& h : answer["paths"][0]["hops"])
            out.push_back(h["canonical_name"].get<std::string>() + "(" +
                          (h["relation_type"].is_null() ? "-" : h["relation_type"].get<std::string>()) + "," +
                          (h["relation_direction"].is_null() ? "-" : h["relation_direction"].get<std::string>()) + ")");
        return out;
    }
    // Bulk neighbours of `from`: `n` relations to new entities, confidences 0.9 down by 0.001.
    std::vector<std::string> fan_out(const std::string& from, int n, const std::string& prefix) const {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            ids.push_back(new_uuid_v4());
            exec("INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) VALUES (?, ?, 'concept', ?)",
                 ids.back(), prefix + std::to_string(i), account.vault_id);
            exec("INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, confidence, "
                 "vault_id) VALUES (?, ?, 'fan', ?, 'accepted', ?, ?)",
                 new_uuid_v4(), from, ids.back(), 0.9 - i * 0.001, account.vault_id);
        }
        return ids;
    }
};

TEST_F(BridgeRoutes, ShortestChainWithDirectionsAndConfidence) {
    const std::string a = entity("A", "person"), b = entity("B", "place");
    relation(a, b, "visits", "accepted", 0.8);
    const Json direct = found(a, b);
    EXPECT_EQ(members(direct), (std::vector<std::string>{"paths", "entity_a", "entity_b", "search_truncated"}));
    ASSERT_EQ(direct["paths"].size(), 1u);
    EXPECT_EQ(members(direct["paths"][0]), (std::vector<std::string>{"hops", "total_confidence", "length"}));
    EXPECT_EQ(hops(direct), (std::vector<std::string>{"A(-,-)", "B(visits,forward)"}));
    EXPECT_DOUBLE_EQ(direct["paths"][0]["total_confidence"].get<double>(), static_cast<double>(0.8f));
    EXPECT_EQ(direct["paths"][0]["length"], 2);
    EXPECT_EQ(direct["entity_a"],
              (Json{{"entity_id", a}, {"canonical_name", "A"}, {"entity_type", "person"}, {"relation_type", nullptr},
                    {"relation_direction", nullptr}}));
    EXPECT_EQ(direct["entity_b"]["entity_type"], "place");
    EXPECT_EQ(direct["search_truncated"], false);

    // Backwards from B; a longer chain through a relation without confidence (0.5).
    EXPECT_EQ(hops(found(b, a)), (std::vector<std::string>{"B(-,-)", "A(visits,backward)"}));
    const std::string c = entity("C"), d = entity("D");
    relation(c, b, "near", "inferred");
    relation(c, d, "owns", "edited", 0.5);
    const Json chain = found(a, d);
    EXPECT_EQ(hops(chain), (std::vector<std::string>{"A(-,-)", "B(visits,forward)", "C(near,backward)",
                                                     "D(owns,forward)"}));
    EXPECT_DOUBLE_EQ(chain["paths"][0]["total_confidence"].get<double>(), static_cast<double>(0.8f) * 0.5 * 0.5);
    EXPECT_EQ(chain["paths"][0]["length"], 4);
}

TEST_F(BridgeRoutes, DepthRejectedRelationsAndSameEnds) {
    // a - m1 - m2 - b, three relations apart; a - r - b only through rejected relations.
    const std::string a = entity("A"), m1 = entity("M1"), m2 = entity("M2"), b = entity("B"), r = entity("R");
    relation(a, m1, "t", "accepted", 0.9);
    relation(m1, m2, "t", "accepted", 0.9);
    relation(m2, b, "t", "accepted", 0.9);
    relation(a, r, "t", "rejected", 0.9);
    relation(r, b, "t", "rejected", 0.9);
    struct Case {
        Json max_depth;  // discarded: member left out
        bool path;
    };
    const Case cases[] = {
        {Json(Json::value_t::discarded), true}, {nullptr, true}, {3, true}, {2, false},
        {0, false},                             {-7, false},     {10, true},
    };
    for (const auto& c : cases) {
        const Json answer = found(a, b, c.max_depth);
        EXPECT_EQ(answer["paths"].size(), c.path ? 1u : 0u) << c.max_depth;
        EXPECT_EQ(answer["search_truncated"], false) << c.max_depth;  // the depth limit is no cut
    }
    // Depth 1 still finds a direct neighbour.
    EXPECT_EQ(found(a, m1, 0)["paths"].size(), 1u);
    // Only rejected relations: no path.
    EXPECT_TRUE(found(a, r)["paths"].empty());
    // The same entity at both ends: no path, both ends that entity.
    const Json same = found(a, a);
    EXPECT_TRUE(same["paths"].empty());
    EXPECT_EQ(same["entity_a"], same["entity_b"]);
}

TEST_F(BridgeRoutes, RefusalsNameTheFirstMissingEntity) {
    const std::string a = entity("A");
    const std::string foreign = entity("F", "concept", server.create_account().token);
    const std::string missing = new_uuid_v4();
    const auto vaultless = server.create_account();
    exec("DELETE FROM user_vault WHERE user_id = ?", vaultless.user_id);
    struct Case {
        Json body;
        std::string token;
        unsigned status;
        std::string answer;
    };
    const Case cases[] = {
        {Json{{"entity_id_a", foreign}, {"entity_id_b", missing}}, "", 404, not_found("Entity not found: " + foreign)},
        {Json{{"entity_id_a", a}, {"entity_id_b", missing}}, "", 404, not_found("Entity not found: " + missing)},
        {Json{{"entity_id_a", a}, {"entity_id_b", a}}, vaultless.token, 404, not_found("User has no vault")},
        {Json{{"entity_id_a", a}}, "", 422, "Failed to deserialize the JSON body into the target type: "},
        {Json{{"entity_id_a", a}, {"entity_id_b", a}, {"max_depth", "3"}}, "", 422, "Failed to deserialize"},
        {Json{{"entity_id_a", a}, {"entity_id_b", a}, {"max_depth", 2147483648LL}}, "", 422, "Failed to deserialize"},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/api/v1/graph/bridges", c.body, c.token);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer) << c.body << ": " << r.body;
    }
}

TEST_F(BridgeRoutes, AHubOverTheNeighbourCapSaysTheSearchWasCutShort) {
    // A hub of 60 relations made through the graph routes, confidences 0.9 down by 0.001.
    const std::string a = entity("Hub"), b = entity("Target");
    std::vector<std::string> spokes;
    for (int i = 0; i < 60; ++i) {
        spokes.push_back(entity("Spoke " + std::to_string(i)));
        relation(a, spokes.back(), "fan", "accepted", 0.9 - i * 0.001);
    }
    // B hangs off the weakest spoke, which the 50 strongest relations leave out.
    relation(spokes.back(), b, "t", "accepted", 0.9);
    const Json cut = found(a, b);
    EXPECT_TRUE(cut["paths"].empty());
    EXPECT_EQ(cut["search_truncated"], true);
    // Through one of the 50 strongest it is found (the hub's list was still cut).
    relation(spokes.front(), b, "t", "accepted", 0.9);
    const Json through = found(a, b);
    EXPECT_EQ(hops(through), (std::vector<std::string>{"Hub(-,-)", "Spoke 0(fan,forward)", "Target(t,forward)"}));
    EXPECT_EQ(through["search_truncated"], true);

    // A small graph without a path is not cut.
    const std::string x = entity("X"), y = entity("Y");
    fan_out(x, 49, "Leaf ");
    const Json small = found(x, y);
    EXPECT_TRUE(small["paths"].empty());
    EXPECT_EQ(small["search_truncated"], false);
}

TEST_F(BridgeRoutes, TheEntityCapSaysTheSearchWasCutShort) {
    // 20 spokes with 40 leaves each: 821 entities two levels out, past the cap of 500, and
    // no neighbour list reaches 50 rows.
    const std::string a = entity("Root"), b = entity("Unreachable");
    for (const auto& spoke : fan_out(a, 20, "Spoke ")) fan_out(spoke, 40, "Leaf ");
    const Json answer = found(a, b, 4);
    EXPECT_TRUE(answer["paths"].empty());
    EXPECT_EQ(answer["search_truncated"], true);
}

}  // namespace
}  // namespace lumeth::graph_views_test
