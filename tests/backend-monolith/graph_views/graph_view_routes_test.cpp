// GET /api/v1/graph over HTTP: the refusals and their order, the merged and scored edges on
// the worked examples, the centred view hop by hop, the view without a centre, the filters,
// project scope, hidden entities and the node details.
#include <map>
#include <set>

#include "graph_views_fixture.h"

namespace lumeth::graph_views_test {
namespace {

using testing::bad_request;
using testing::members;
using testing::not_found;

// Adds helpers that reduce an answer to plain containers, so a test can compare whole sets of
// edges or nodes at once instead of searching the JSON.
class GraphViewRoutes : public GraphViewsFixture {
protected:
    // The query carries its own leading "?". Tests that need the status or the raw text of an
    // answer use call() instead.
    Json view(const std::string& query = {}) const { return get_json("/api/v1/graph" + query); }

    // "from>to:type" of every edge, in answer order.
    static std::vector<std::string> edge_keys(const Json& v) {
        // An edge sent twice appears twice here, which lets a caller notice duplicates.
        std::vector<std::string> keys;
        for (const auto& e : v["edges"])
            keys.push_back(e["from_entity_id"].get<std::string>() + ">" + e["to_entity_id"].get<std::string>() + ":" +
                           e["relation_type"].get<std::string>());
        return keys;
    }
    // id -> hop distance (-1 for null) of every node.
    static std::map<std::string, int> hops(const Json& v) {
        std::map<std::string, int> out;
        // The map drops the order of the nodes, so tests that care about order read v["nodes"]
        // directly. -1 is free to stand for null because real distances start at 0.
        for (const auto& n : v["nodes"]) out[n["entity_id"]] = n["hop_distance"].is_null() ? -1 : n["hop_distance"].get<int>();
        return out;
    }
};

TEST_F(GraphViewRoutes, RefusalsComeInTheirOrder) {
    // The second account owns an entity that the first must not be able to see.
    const auto other = server.create_account();
    const std::string foreign = entity("Foreign", "concept", other.token);
    const auto vaultless = server.create_account();
    // Leaves an account whose token still works but which has no vault.
    exec("DELETE FROM user_vault WHERE user_id = ?", vaultless.user_id);
    struct Case {
        std::string query;
        std::string token;
        unsigned status;
        std::string answer;  // prefix of the body
    };
    // Rows with several faults fix the order of the checks. The account without a vault gets its
    // 404 even with min_confidence=5, so the vault comes before the ranges; then follow
    // min_confidence, min_quality, the scope and last the centre. The order of the parameters in
    // the query does not matter. Another account's entity gets the same 404 as an unknown id, so
    // the answer does not reveal that it exists. Scope names are case-sensitive, and a blank one
    // counts as not given.
    const Case cases[] = {
        {"", "", 200, R"({"nodes":[],"edges":[]})"},
        {"?min_confidence=1.0&min_quality=0.0&depth=0&include_rejected=false", "", 200, R"({"nodes":[],"edges":[]})"},
        {"?scope_mode=%20", "", 200, R"({"nodes":[],"edges":[]})"},
        {"?min_confidence=1.01", "", 400, bad_request("min_confidence must be between 0.0 and 1.0")},
        {"?min_confidence=NaN", "", 400, bad_request("min_confidence must be between 0.0 and 1.0")},
        {"?min_quality=-0.1", "", 400, bad_request("min_quality must be between 0.0 and 1.0")},
        {"?min_quality=2&min_confidence=2&scope_mode=bogus", "", 400,
         bad_request("min_confidence must be between 0.0 and 1.0")},
        {"?min_quality=2&scope_mode=bogus", "", 400, bad_request("min_quality must be between 0.0 and 1.0")},
        {"?scope_mode=Project", "", 400,
         bad_request("Invalid scope_mode: 'Project'. Expected: global, project, projects, all")},
        {"?scope_mode=project&project_id=%20", "", 400, bad_request("project_id is required when scope_mode=project")},
        {"?scope_mode=projects&project_ids=,%20,", "", 400,
         bad_request("project_ids is required when scope_mode=projects")},
        {"?scope_mode=bogus&center=" + foreign, "", 400,
         bad_request("Invalid scope_mode: 'bogus'. Expected: global, project, projects, all")},
        {"?center=", "", 404, not_found("Center entity not found: ")},
        {"?center=" + foreign, "", 404, not_found("Center entity not found: " + foreign)},
        {"?min_confidence=5", vaultless.token, 404, not_found("User has no vault")},
        {"?depth=2.5", "", 400, "Failed to deserialize query string: "},
        {"?include_hidden=1", "", 400, "Failed to deserialize query string: "},
        {"?include_hidden=TRUE", "", 400, "Failed to deserialize query string: "},
        {"?min_quality=high", "", 400, "Failed to deserialize query string: "},
        {"?depth=1&depth=2", "", 400, "Failed to deserialize query string: duplicate field `depth`"},
    };
    for (const auto& c : cases) {
        auto r = call("GET", "/api/v1/graph" + c.query, nullptr, c.token);
        EXPECT_EQ(r.status, c.status) << c.query;
        // Only the beginning is compared, so the rows on query parsing can leave out the parser's
        // own detail after the colon.
        EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer) << c.query << ": " << r.body;
    }
}

TEST_F(GraphViewRoutes, SynonymsAndInverseLabelsMergeIntoOneEdge) {
    const std::string a = entity("Acme", "organization"), b = entity("Bea", "person");
    // Points from the organization to the person, against the two relations below, so merging has
    // to turn it round: a employs b becomes b works_for a.
    const std::string r1 = relation(a, b, "employs", "accepted", 0.9);
    relation(b, a, "works_at");
    relation(b, a, "employee_of", "edited", 0.5);
    const Json v = view();
    ASSERT_EQ(v["edges"].size(), 1u) << v;
    const Json& e = v["edges"][0];
    // Comparing lists rather than sets fixes the order of the members as well as their names.
    EXPECT_EQ(members(e), (std::vector<std::string>{"relation_id", "from_entity_id", "to_entity_id", "relation_type",
                                                    "status", "confidence", "evidence_count", "merged_relation_count",
                                                    "created_at", "quality_score", "origin_types"}));
    EXPECT_EQ(e["relation_id"], r1);  // the accepted relation represents the three
    EXPECT_EQ(e["from_entity_id"], b);
    EXPECT_EQ(e["to_entity_id"], a);
    EXPECT_EQ(e["relation_type"], "works_for");
    EXPECT_EQ(e["status"], "accepted");
    // Checked as text because a 32-bit 0.9 widened to double would print as 0.8999999761581421.
    EXPECT_EQ(dump_json(e["confidence"]), "0.9");
    EXPECT_EQ(e["merged_relation_count"], 3);
    EXPECT_EQ(members(v["nodes"][0]),
              (std::vector<std::string>{"entity_id", "canonical_name", "entity_type", "ds_kind", "language_code",
                                        "mention_count", "is_hidden", "is_graph_anchor", "hop_distance",
                                        "origin_types"}));
    EXPECT_EQ(v["nodes"].size(), 2u);

    // The relation and symmetric labels of one pair in both directions.
    const std::string c = entity("Cid"), d = entity("Dee");
    // Three spellings of related_to and two relations of collaborated_with, in mixed directions,
    // should leave two edges: symmetric labels ignore direction, but different labels never merge.
    relation(c, d, "related_to");
    relation(d, c, "Is Related To");
    relation(d, c, "related-to");
    relation(d, c, "collaborated_with");
    relation(c, d, "collaborated_with");
    // The ids are not known beforehand, so the expected ends are sorted here in the same text
    // order as the canonical key.
    const std::string low = std::min(c, d), high = std::max(c, d);
    // Centring on c keeps the Acme edge out of the answer, as no relation links the two groups.
    const Json centred = view("?center=" + c);
    // A multiset keeps repeats, so a pair that failed to merge would show up as an extra key.
    std::multiset<std::string> keys;
    for (const auto& k : edge_keys(centred)) keys.insert(k);
    EXPECT_EQ(keys, (std::multiset<std::string>{low + ">" + high + ":related_to",
                                                 low + ">" + high + ":collaborated_with"}));
    for (const auto& edge : centred["edges"])
        EXPECT_EQ(edge["merged_relation_count"], edge["relation_type"] == "related_to" ? 3 : 2);
}

TEST_F(GraphViewRoutes, ScoresOfTheWorkedExamples) {
    const std::string a = entity("Alpha"), b = entity("Beta"), c = entity("Gamma");
    const Doc doc = note("Evidence");
    // Seven accepted relations of full confidence with eight evidence rows between them,
    // dated ahead so that their age is 0 however long the test runs.
    for (int i = 0; i < 7; ++i) {
        // The two spellings alternate, yet both normalise to works_at and then map to works_for,
        // so all seven relations fall into one edge.
        const std::string id = relation(a, b, i % 2 ? "works at" : "Works_At", "accepted", 1.0);
        set_relation_time(id, "2999-01-01T00:00:00Z");
        evidence(id, doc);
        // One extra row brings the evidence to 7 + 1 = 8. With 7 merged relations, 8 evidence
        // rows, confidence 1.0 and an age of 0, each term is at its upper bound and the score is
        // 1.0.
        if (i == 0) evidence(id, doc);
    }
    // A rejected relation without confidence or evidence, stamped in SQLite's form.
    const std::string rejected = relation(b, c, "knows", "rejected", 0.0);
    // A time without an offset gets the fixed recency term, so the score is 0.0504 + 0.0225 =
    // 0.0729 on whatever day the test runs.
    set_relation_time(rejected, "2024-05-01 10:00:00");

    // The raw body is kept because the number format matters: after parsing, 1 and 1.0 would
    // compare as equal.
    const auto r = call("GET", "/api/v1/graph?include_rejected=true");
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json v = r.json();
    ASSERT_EQ(v["edges"].size(), 2u) << r.body;
    EXPECT_EQ(v["edges"][0]["relation_type"], "works_for");
    EXPECT_EQ(v["edges"][0]["merged_relation_count"], 7);
    EXPECT_EQ(v["edges"][0]["evidence_count"], 8);
    EXPECT_EQ(v["edges"][0]["origin_types"], Json::array({"note"}));
    EXPECT_EQ(v["edges"][0]["created_at"], "2999-01-01T00:00:00Z");
    // The closing comma is part of the search, so a longer number that merely starts with 1.0 does
    // not match.
    EXPECT_NE(r.body.find(R"("quality_score":1.0,)"), std::string::npos) << r.body;
    EXPECT_EQ(v["edges"][1]["relation_id"], rejected);
    EXPECT_NE(r.body.find(R"("quality_score":0.0729,)"), std::string::npos) << r.body;

    // Without include_rejected the rejected relation and its far end go.
    const Json plain = view();
    EXPECT_EQ(plain["edges"].size(), 1u);
    // Gamma's only relation was the rejected one, so nothing brings it into the view any more.
    EXPECT_EQ(hops(plain).count(c), 0u);
}

TEST_F(GraphViewRoutes, CentredViewGrowsHopByHopUpToTheDepth) {
    // A chain c0 - c1 - ... - c6, one relation between neighbours.
    std::vector<std::string> chain;
    // Seven entities make a chain of six hops, one more than the greatest depth, so the upper
    // limit can be seen.
    for (int i = 0; i <= 6; ++i) chain.push_back(entity("C" + std::to_string(i)));
    for (int i = 0; i < 6; ++i) relation(chain[i], chain[i + 1], "next", "accepted", 0.9);
    struct Case {
        std::string depth;  // as sent
        int reached;        // the farthest hop
    };
    // Depth is clamped to 1..5 instead of being refused, and 2 is used when none is sent: -3 and 0
    // both reach one hop, and 9 stops at C5, although C6 is linked to it.
    const Case cases[] = {{"", 2}, {"&depth=0", 1}, {"&depth=-3", 1}, {"&depth=1", 1}, {"&depth=3", 3}, {"&depth=9", 5}};
    for (const auto& c : cases) {
        const Json v = view("?center=" + chain[0] + c.depth);
        std::map<std::string, int> expected;
        for (int i = 0; i <= c.reached; ++i) expected[chain[i]] = i;
        EXPECT_EQ(hops(v), expected) << c.depth;
        // A chain reached up to hop n has n relations within it; the one leading on from the
        // farthest node must stay out, because its other end is not in the view.
        EXPECT_EQ(v["edges"].size(), static_cast<std::size_t>(c.reached)) << c.depth;
        EXPECT_EQ(v["nodes"][0]["entity_id"], chain[0]) << c.depth;
    }
    // anchor wins over center; a centre in the middle reaches both ways.
    const Json both = view("?center=" + chain[0] + "&anchor=" + chain[3] + "&depth=1");
    EXPECT_EQ(hops(both), (std::map<std::string, int>{{chain[2], 1}, {chain[3], 0}, {chain[4], 1}}));

    // A centre without relations is the one node.
    const std::string alone = entity("Alone");
    // The centre is in the answer in its own right and not only as the end of some edge.
    const Json single = view("?center=" + alone);
    EXPECT_EQ(hops(single), (std::map<std::string, int>{{alone, 0}}));
    EXPECT_TRUE(single["edges"].empty());
}

TEST_F(GraphViewRoutes, HiddenEntitiesLeaveWithTheirEdges) {
    const std::string centre = entity("Centre"), seen = entity("Seen"), shy = entity("Shy"), far = entity("Far");
    relation(centre, seen, "knows", "accepted", 0.9);
    relation(centre, shy, "knows", "accepted", 0.9);
    // Far can be reached only through Shy, which makes it the probe for whether hidden entities
    // are walked through.
    relation(shy, far, "knows", "accepted", 0.9);
    hide(shy);
    // Hidden entities are removed after the walk, not before it. If Shy were skipped while hops
    // are counted, Far would not be found at all; here it keeps its distance of 2.
    EXPECT_EQ(hops(view("?center=" + centre)),
              (std::map<std::string, int>{{centre, 0}, {seen, 1}, {far, 2}}));  // far stays, unconnected
    EXPECT_EQ(view("?center=" + centre)["edges"].size(), 1u);
    const Json all = view("?center=" + centre + "&include_hidden=true");
    EXPECT_EQ(all["edges"].size(), 3u);
    // The flag has to be true for Shy and false for the other three, so showing hidden entities
    // does not lose the mark.
    for (const auto& n : all["nodes"]) EXPECT_EQ(n["is_hidden"], n["entity_id"] == shy);

    // A hidden centre is expanded, then removed with every edge that touches it.
    hide(centre);
    const Json hidden_centre = view("?center=" + centre);
    EXPECT_EQ(hops(hidden_centre), (std::map<std::string, int>{{seen, 1}, {far, 2}}));
    EXPECT_TRUE(hidden_centre["edges"].empty());
    // Without a centre hidden entities are no top entities, and their edges go.
    EXPECT_TRUE(view()["edges"].empty());
}

TEST_F(GraphViewRoutes, ConfidenceAndQualityFloors) {
    const std::string c = entity("Centre");
    struct Rel {
        const char* name;
        const char* status;
        // Held as JSON so that a row can pass null for a relation without confidence.
        Json confidence;
        bool kept;  // at min_confidence 0.5
    };
    // The floor applies to inferred relations only and includes its own value: 0.5 passes at 0.5.
    // An inferred relation without confidence falls below it, while accepted and edited ones stay
    // even with 0.1 or no confidence, as a person's decision outweighs the number.
    const Rel rels[] = {
        {"Weak", "inferred", 0.4, false},     {"Unknown", "inferred", nullptr, false},
        {"Sure", "inferred", 0.5, true},      {"Accepted low", "accepted", 0.1, true},
        {"Edited unknown", "edited", nullptr, true},
    };
    std::set<std::string> kept;
    for (const auto& rel : rels) {
        const std::string other = entity(rel.name);
        relation(c, other, "knows", rel.status, rel.confidence);
        if (rel.kept) kept.insert(other);
    }
    const Json v = view("?center=" + c + "&min_confidence=0.5");
    std::set<std::string> ends;
    // "knows" keeps its direction and the centre is always the from end, so the to end names the
    // other entity.
    for (const auto& e : v["edges"]) ends.insert(e["to_entity_id"]);
    EXPECT_EQ(ends, kept);

    // A quality floor above every edge leaves the centre alone.
    const Json strict = view("?center=" + c + "&min_quality=0.99");
    EXPECT_TRUE(strict["edges"].empty());
    EXPECT_EQ(hops(strict), (std::map<std::string, int>{{c, 0}}));
    for (const auto& e : view("?center=" + c + "&min_quality=0.6")["edges"]) EXPECT_GE(e["quality_score"].get<double>(), 0.6);
}

TEST_F(GraphViewRoutes, ProjectScopeGoesByTheEvidence) {
    const std::string p = project(), q = project();
    // One document in each project and one in none, so that each scope should select a different
    // set of relations.
    const Doc in_p = note("In P", std::nullopt, p), in_q = note("In Q", std::nullopt, q), free = note("Free");
    const Doc gone = note("Gone", std::nullopt, p);
    const std::string hub = entity("Hub");
    std::map<std::string, std::string> by_name;
    for (const char* name : {"P only", "Q only", "Unprojected", "No evidence", "Deleted"}) by_name[name] = entity(name);
    evidence(relation(hub, by_name["P only"], "knows", "accepted", 0.9), in_p);
    evidence(relation(hub, by_name["Q only"], "knows", "accepted", 0.9), in_q);
    evidence(relation(hub, by_name["Unprojected"], "knows", "accepted", 0.9), free);
    relation(hub, by_name["No evidence"], "knows", "accepted", 0.9);
    evidence(relation(hub, by_name["Deleted"], "knows", "accepted", 0.9), gone);
    // Deleted after its evidence was attached, so the relation still exists but its only document
    // is gone.
    delete_document(gone);
    // Hub is mentioned once in each of the three documents, which lets its mention count show
    // which documents a scope covers.
    mention(hub, in_p);
    mention(hub, in_q);
    mention(hub, free);

    struct Case {
        std::string scope;
        std::set<std::string> ends;
        int hub_mentions;
    };
    // Without a scope each relation counts, even one with no evidence. Any narrower scope needs
    // evidence in a live document that is in a chosen project or in none: for p that keeps "P
    // only" and "Unprojected" and drops "No evidence" and "Deleted". Mentions follow the same
    // rule, so Hub has 2 for p, 3 for both projects and 1 for global. The blank in the project
    // list tests trimming.
    const Case cases[] = {
        {"", {"P only", "Q only", "Unprojected", "No evidence", "Deleted"}, 3},
        {"&scope_mode=all", {"P only", "Q only", "Unprojected", "No evidence", "Deleted"}, 3},
        {"&scope_mode=project&project_id=" + p, {"P only", "Unprojected"}, 2},
        {"&scope_mode=projects&project_ids=" + p + ",%20" + q, {"P only", "Q only", "Unprojected"}, 3},
        {"&scope_mode=global", {"Unprojected"}, 1},
    };
    for (const auto& c : cases) {
        // The centred view and the view without a centre have to agree on the scope. The second
        // query sends a depth mainly to supply the leading "?", so that the scope can follow with
        // "&".
        for (const std::string& centre : {std::string("?center=" + hub), std::string("?depth=1")}) {
            const Json v = view(centre + c.scope);
            std::set<std::string> ends;
            for (const auto& e : v["edges"])
                for (const auto& [name, id] : by_name)
                    if (e["to_entity_id"] == id) ends.insert(name);
            EXPECT_EQ(ends, c.ends) << centre << c.scope;
            for (const auto& n : v["nodes"])
                if (n["entity_id"] == hub) {
                    EXPECT_EQ(n["mention_count"], c.hub_mentions) << c.scope;
                    EXPECT_EQ(n["origin_types"], Json::array({"note"})) << c.scope;
                }
        }
    }
    // Evidence in a deleted document counts for nothing.
    for (const auto& e : view("?center=" + hub)["edges"]) {
        const bool counted = e["to_entity_id"] != by_name["Deleted"] && e["to_entity_id"] != by_name["No evidence"];
        EXPECT_EQ(e["evidence_count"], counted ? 1 : 0);
        EXPECT_EQ(e["origin_types"], counted ? Json::array({"note"}) : Json::array());
    }
}

TEST_F(GraphViewRoutes, NodeDetailsAndOrder) {
    const std::string centre = entity("Centre", "person");
    // Zed comes last by name, so its place right after the centre can only come from being an
    // anchor.
    const std::string anchor_entity = entity("Zed", "place"), busy = entity("Busy", "work"), quiet = entity("Quiet");
    for (const auto& id : {anchor_entity, busy, quiet}) relation(centre, id, "knows", "accepted", 0.9);
    auto r = call("POST", "/api/v1/entities/" + anchor_entity + "/graph-anchor");
    ASSERT_EQ(r.status, 200u) << r.body;
    // Busy's name alias ("en") made unverified: the later verified alias comes first.
    exec("UPDATE entity_alias SET is_verified = 0 WHERE entity_id = ?", busy);
    // The unverified "de" alias is inserted before the verified "fr" one, so taking the first
    // alias by insertion would give the wrong language.
    exec("INSERT INTO entity_alias (alias_id, entity_id, alias_text, language_code, is_verified) VALUES (?, ?, 'b1', "
         "'de', 0), (?, ?, 'b2', 'fr', 1)",
         new_uuid_v4(), busy, new_uuid_v4(), busy);
    // A note and a source give Busy two origin types, and the third document is there to be
    // deleted.
    const Doc a = note("A"), b = source("B"), gone = note("Gone");
    mention(busy, a);
    mention(busy, b);
    mention(busy, gone);
    delete_document(gone);
    const Json v = view("?center=" + centre);
    std::vector<std::string> order;
    for (const auto& n : v["nodes"]) order.push_back(n["canonical_name"]);
    // Centre (hop 0), then at hop 1 the anchor, the most mentioned, then by name.
    EXPECT_EQ(order, (std::vector<std::string>{"Centre", "Zed", "Busy", "Quiet"}));
    const Json& busy_node = v["nodes"][2];
    EXPECT_EQ(busy_node["entity_type"], "work");
    EXPECT_EQ(busy_node["ds_kind"], "thought");
    EXPECT_EQ(busy_node["language_code"], "fr");  // the verified alias first
    // Three mentions were made, but the one in the deleted document no longer counts.
    EXPECT_EQ(busy_node["mention_count"], 2);
    EXPECT_EQ(busy_node["origin_types"], Json::array({"note", "source"}));
    EXPECT_EQ(v["nodes"][1]["is_graph_anchor"], true);
    EXPECT_EQ(v["nodes"][1]["language_code"], "en");  // its name alias
    // With no alias left to read a language from, the node falls back to "en" instead of null.
    exec("DELETE FROM entity_alias WHERE entity_id = ?", quiet);
    EXPECT_EQ(view("?center=" + centre)["nodes"][3]["language_code"], "en");  // none at all
}

TEST_F(GraphViewRoutes, WithoutCentreTheTopEntitiesHaveHopZero) {
    // 100 entities with mentions fill the top; two without any are edge ends only.
    const Doc doc = note("Everyone");
    std::vector<std::string> top;
    for (int i = 0; i < 100; ++i) {
        top.push_back(new_uuid_v4());
        // Writes the rows directly, with just the columns the view needs for a top entity; the
        // mention added below is what ranks it above X and Y.
        exec("INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) VALUES (?, ?, 'concept', ?)",
             top.back(), "Top " + std::to_string(i), account.vault_id);
        mention(top.back(), doc);
    }
    const std::string x = entity("X"), y = entity("Y");
    // Neither end is a top entity, yet the edge belongs in the view, so edges are not limited to
    // those touching the top.
    relation(x, y, "knows", "accepted", 0.9);
    relation(top[0], top[1], "knows", "accepted", 0.9);
    relation(top[2], x, "knows", "inferred", 0.2);
    const Json v = view();
    // Only entities at the end of an edge become nodes: the other 97 top entities are left out. X
    // and Y come in through their edges and have no hop distance, shown here as -1.
    EXPECT_EQ(hops(v), (std::map<std::string, int>{{top[0], 0}, {top[1], 0}, {top[2], 0}, {x, -1}, {y, -1}}));
    EXPECT_EQ(v["edges"].size(), 3u);
    // Hop distances first: the top entities lead.
    EXPECT_EQ(v["nodes"][3]["hop_distance"], nullptr);
}

TEST_F(GraphViewRoutes, WithoutCentreTheStrongestFiveHundredWinTiesByEvidence) {
    // 600 accepted relations of one confidence between distinct pairs: a tie on status and
    // confidence that the evidence decides. The last 100 made have evidence, and 10
    // inferred relations of higher confidence still rank below every accepted one.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1220) INSERT INTO entity (entity_id, "
         "canonical_name, entity_type, vault_id) SELECT 'e-' || i, 'E ' || i, 'concept', ? FROM n",
         account.vault_id);
    // Relation i joins e-(2i-1) to e-(2i), for example r-0003 joins e-5 to e-6. The first 600 are
    // accepted with 0.5 and the last 10 inferred with 0.99. All carry the same time, so age cannot
    // break the tie.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 610) INSERT INTO relation "
         "(relation_id, entity_id_from, relation_type, entity_id_to, status, confidence, vault_id, created_at) SELECT "
         "printf('r-%04d', i), 'e-' || (2 * i - 1), 'knows', 'e-' || (2 * i), CASE WHEN i > 600 THEN 'inferred' ELSE "
         "'accepted' END, CASE WHEN i > 600 THEN 0.99 ELSE 0.5 END, ?, '2024-01-01T00:00:00Z' FROM n",
         account.vault_id);
    const Doc doc = note("Evidence");
    // A single anchor is enough, since each evidence row can point to the same one.
    exec("INSERT INTO anchor (anchor_id, doc_id, doc_version_id, start_offset, end_offset) VALUES ('an', ?, ?, 0, 1)",
         doc.doc_id, doc.version_id);
    // The ids are padded to four digits, so comparing them as text matches their numeric order and
    // the range selects exactly 100 relations, one evidence row each.
    exec("INSERT INTO relation_evidence (relation_evidence_id, relation_id, anchor_id) SELECT 'ev-' || relation_id, "
         "relation_id, 'an' FROM relation WHERE relation_id BETWEEN 'r-0501' AND 'r-0600'");
    const Json v = view();
    // 610 relations qualify and the limit keeps 500 of them.
    ASSERT_EQ(v["edges"].size(), 500u);
    int with_evidence = 0;
    for (const auto& e : v["edges"]) {
        // The ten inferred relations have nearly twice the confidence, so one of them getting in
        // would mean that confidence was compared before status.
        EXPECT_EQ(e["status"], "accepted");
        with_evidence += e["evidence_count"].get<int>();
    }
    // Each relation has at most one evidence row, so a sum of 100 means that all the relations
    // with evidence were kept and the other 400 places went to those without.
    EXPECT_EQ(with_evidence, 100);
    EXPECT_EQ(v["edges"][0]["evidence_count"], 1);  // evidence ranks first among equals
}

}  // namespace
}  // namespace lumeth::graph_views_test
