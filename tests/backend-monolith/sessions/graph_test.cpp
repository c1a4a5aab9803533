// The concept map of a session over HTTP: the view without hidden items, and hiding a node
// or an edge with the knowledge-graph changes and the one suppression rule that go with it.
#include "lumeth/backend/services/entities/session_hiding.h"
#include "lumeth/backend/services/sessions/graph.h"
#include "lumeth/base/percent.h"
#include "sessions_fixture.h"

namespace lumeth::sessions_test {
namespace {

// Drives the concept map of one session over HTTP and checks both results of a hide: the hidden
// lists in session_graph, which filter the view, and the changes to the vault's entities,
// relations and suppression rules. A test stores a map, adds entity and relation rows that do or
// do not match it, sends the hide, and then reads the view or the tables. The matching rows must
// be there before the hide is sent. Whether the map holds the item decides if the vault's graph is
// touched at all, while the hidden entry and the rule are written either way.
class SessionGraph : public SessionsFixture {
protected:
    std::string session = new_session();

    // Replaces the whole row, so hidden entries from an earlier call are lost unless passed again.
    // The texts go in unchecked, which lets tests store broken JSON.
    void store_map(const std::string& nodes, const std::string& edges, const std::string& hidden_nodes = "[]",
                   const std::string& hidden_edges = "[]") const {
        exec(
            "INSERT OR REPLACE INTO session_graph (session_id, vault_id, nodes_json, edges_json, hidden_node_ids_json, "
            "hidden_edge_keys_json) VALUES (?, ?, ?, ?, ?, ?)",
            session, account.vault_id, nodes, edges, hidden_nodes, hidden_edges);
    }
    // An empty vault means the account's own. The canonical name is not added as an alias, so an
    // entity without listed aliases can be found only by its id.
    std::string entity(const std::string& id, const std::string& name, const std::vector<std::string>& aliases = {},
                       const std::string& vault = {}) const {
        exec("INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) VALUES (?, ?, 'concept', ?)", id,
             name, vault.empty() ? account.vault_id : vault);
        for (const auto& alias : aliases)
            exec("INSERT INTO entity_alias (alias_id, entity_id, alias_text) VALUES (?, ?, ?)", new_uuid_v4(), id,
                 alias);
        return id;
    }
    std::string relation(const std::string& from, const std::string& type, const std::string& to,
                         const std::string& status = "accepted") const {
        const std::string id = new_uuid_v4();
        exec(
            "INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, vault_id) VALUES "
            "(?, ?, ?, ?, ?, ?)",
            id, from, type, to, status, account.vault_id);
        return id;
    }
    HttpResponse hide_node(const std::string& node_id) const {
        // Encoding keeps blanks around an id intact on the way, so it is the server that trims
        // them.
        return call("POST", path(session,
                                 "/graph/nodes/" + net::percent_encode(node_id, net::EncodeSet::Unreserved) + "/hide"));
    }
    HttpResponse hide_edge(const std::string& key) const {
        return call("POST",
                    path(session, "/graph/edges/" + net::percent_encode(key, net::EncodeSet::Unreserved) + "/hide"));
    }
    // A column name cannot be a bound parameter, so it is joined into the SQL. The session must
    // already have its session_graph row, made by store_map or a hide, since the result is
    // dereferenced unchecked.
    std::string hidden(const char* column) const {
        return *text("SELECT " + std::string(column) + " FROM session_graph WHERE session_id = ?", session);
    }
    std::int64_t rules(const char* type) const {
        return count("SELECT COUNT(*) FROM suppression_rule WHERE rule_type = ?", std::string(type));
    }
    bool entity_hidden(const std::string& id) const {
        return count("SELECT is_hidden FROM entity WHERE entity_id = ?", id) == 1;
    }
    std::string relation_status(const std::string& id) const {
        return *text("SELECT status FROM relation WHERE relation_id = ?", id);
    }
};

// Nodes may be stored as objects or as arrays of id, name and type, and objects may carry more
// fields, such as the confidence here. The blanks around " Growth " are deliberate input: the view
// returns them unchanged.
const std::string kNodes =
    R"([{"entity_id":"growth","canonical_name":" Growth ","entity_type":"concept","confidence":0.8},)"
    R"({"entity_id":"team","canonical_name":"Team","entity_type":"concept"},)"
    R"(["cost","Cost","concept"]])";
const std::string kEdges =
    R"([{"from_entity_id":"growth","to_entity_id":"team","relation_type":"needs","evidence_quote":"q"},)"
    R"({"from_entity_id":"team","to_entity_id":"cost","relation_type":"raises"}])";

TEST_F(SessionGraph, TheViewShowsVisibleItemsWithTheirFirstThreeFields) {
    // A session without a stored map gives an empty view, not an error.
    EXPECT_EQ(call("GET", path(session, "/graph")).body, R"({"nodes":[],"edges":[]})");
    // Hiding cost also removes the edge from team to cost, although no edge is hidden: an edge is
    // shown only while both its ends are.
    store_map(kNodes, kEdges, R"(["cost"])");
    auto r = call("GET", path(session, "/graph"));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"nodes":[{"entity_id":"growth","canonical_name":" Growth ","entity_type":"concept"},)"
                      R"({"entity_id":"team","canonical_name":"Team","entity_type":"concept"}],)"
                      R"("edges":[{"from_entity_id":"growth","to_entity_id":"team","relation_type":"needs"}]})");
    store_map(kNodes, kEdges, R"(["growth","team","cost"])");
    EXPECT_EQ(call("GET", path(session, "/graph")).body, R"({"nodes":[],"edges":[]})");
    // Nodes that do not parse make the view fail, whereas a hide on such a map goes through.
    store_map("not json", kEdges);
    EXPECT_EQ(call("GET", path(session, "/graph")).status, 500u);
    EXPECT_EQ(call("GET", path("unknown", "/graph")).body, not_found("Session not found: unknown"));
}

TEST_F(SessionGraph, HidingANodeOfTheMapHidesItsEntitiesAndRecordsOneRule) {
    store_map(kNodes, kEdges);
    // Matched by its id, whatever its name says.
    const std::string by_id = entity("growth", "Something");
    // Matched by its alias, without regard to case.
    const std::string by_alias = entity(new_uuid_v4(), "Expansion", {"GROWTH"});
    // Carries the node's name but has neither its id nor an alias, so it must stay visible.
    const std::string by_name_only = entity(new_uuid_v4(), "Growth");
    // The alias fits, but the entity belongs to another vault and must not be touched.
    const std::string elsewhere = entity(new_uuid_v4(), "Other", {"growth"}, server.create_account().vault_id);
    // Hiding a node hides entities but rejects no relations, not even one between two entities
    // that are both hidden.
    const std::string kept = relation(by_id, "needs", by_alias);

    // The second round shows that repeating a hide succeeds and adds neither a list entry nor a
    // rule. The id is stored trimmed.
    for (int i = 0; i < 2; ++i) {
        auto r = hide_node("  growth ");
        EXPECT_EQ(r.status, 204u) << r.body;
        EXPECT_TRUE(r.body.empty());
    }
    EXPECT_EQ(hidden("hidden_node_ids_json"), R"(["growth"])");
    EXPECT_TRUE(entity_hidden(by_id));
    EXPECT_TRUE(entity_hidden(by_alias));
    EXPECT_FALSE(entity_hidden(by_name_only));
    EXPECT_FALSE(entity_hidden(elsewhere));
    EXPECT_EQ(relation_status(kept), "accepted");
    EXPECT_EQ(rules("session_graph_node"), 1);
    // One query checks every column of the rule, so a count of 1 means they all fit the same row.
    // Signature and payload both use the trimmed id, and the rule has no expiry.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM suppression_rule WHERE signature_hash = ? AND payload = ? AND reason = ? AND "
              "vault_id = ? AND user_id = ? AND expires_at IS NULL",
              sessions::suppression_signature("growth"), R"({"node_id":"growth","session_id":")" + session + R"("})",
              std::string(sessions::kHiddenItemReason), account.vault_id, account.user_id),
        1);
    // The node and both ends of its edges leave the view.
    EXPECT_EQ(call("GET", path(session, "/graph")).body,
              R"({"nodes":[{"entity_id":"team","canonical_name":"Team","entity_type":"concept"},)"
              R"({"entity_id":"cost","canonical_name":"Cost","entity_type":"concept"}],)"
              R"("edges":[{"from_entity_id":"team","to_entity_id":"cost","relation_type":"raises"}]})");
}

TEST_F(SessionGraph, ANodeTheMapDoesNotHoldIsHiddenWithoutTouchingTheVaultGraph) {
    // Id, name and alias all fit, so only the missing node in the map keeps this entity visible.
    const std::string named = entity("ghost", "Ghost", {"ghost"});
    EXPECT_EQ(hide_node("ghost").status, 204u);  // no map yet: the row is made first
    EXPECT_EQ(hidden("hidden_node_ids_json"), R"(["ghost"])");
    EXPECT_EQ(hidden("hidden_edge_keys_json"), "[]");
    EXPECT_EQ(*text("SELECT nodes_json || edges_json FROM session_graph WHERE session_id = ?", session), "[][]");
    EXPECT_FALSE(entity_hidden(named));
    // The rule is recorded even though no entity was hidden.
    EXPECT_EQ(rules("session_graph_node"), 1);
    EXPECT_EQ(call("GET", path(session, "/graph")).body, R"({"nodes":[],"edges":[]})");
}

TEST_F(SessionGraph, HidingAnEdgeRejectsTheRelationsItNames) {
    store_map(kNodes, kEdges);
    const std::string growth = entity(new_uuid_v4(), "Growth", {"growth"});  // found through the node's name
    const std::string team = entity("team", "Team");
    const std::string cost = entity("cost", "Cost");
    const std::string named = relation(growth, "needs", team, "accepted");
    const std::string edited = relation(growth, "needs", team, "edited");
    // Shares both ends with the hidden edge but differs in type; the next relation has the type
    // but runs the other way. Ends, direction and type must all fit for a rejection.
    const std::string other_type = relation(growth, "hires", team);
    const std::string reversed = relation(team, "needs", growth);
    const std::string unrelated = relation(team, "raises", cost);

    // A key reads from, to, type, joined by bars. Blanks around the whole key are trimmed, and
    // accepted and edited relations are rejected alike.
    EXPECT_EQ(hide_edge(" growth|team|needs ").status, 204u);
    EXPECT_EQ(relation_status(named), "rejected");
    EXPECT_EQ(relation_status(edited), "rejected");
    EXPECT_EQ(relation_status(other_type), "accepted");
    EXPECT_EQ(relation_status(reversed), "accepted");
    EXPECT_EQ(relation_status(unrelated), "accepted");
    // Of the map's two edges only the one from team to cost is left.
    EXPECT_EQ(call("GET", path(session, "/graph")).json()["edges"].size(), 1u);

    // Keys that differ in case are two hidden entries but share one rule.
    EXPECT_EQ(hide_edge("GROWTH|TEAM|NEEDS").status, 204u);
    // The list compares keys exactly and so keeps both spellings, while the rule's signature
    // ignores case.
    EXPECT_EQ(hidden("hidden_edge_keys_json"), R"(["growth|team|needs","GROWTH|TEAM|NEEDS"])");
    EXPECT_EQ(rules("session_graph_edge"), 1);
}

// A vault of many entities: a hide must find its entities by id and alias, not walk them all.
TEST_F(SessionGraph, HidingFindsEntitiesByIdAndAliasIndexWithoutWalkingTheVault) {
    for (const std::string_view sql : {entities::hide_entities_statement(), entities::reject_relations_statement()}) {
        const std::string plan = rows.plan(std::string(sql));
        // The plan must go through the alias index. Using the vault index would step through every
        // entity of the vault, and "SCAN e" would be a full table walk; either makes a hide slower
        // as the vault grows.
        EXPECT_NE(plan.find("idx_entity_alias_text"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("idx_entity_vault"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("SCAN e"), std::string::npos) << plan;
    }
}

TEST_F(SessionGraph, EdgeKeysThatNameNoEdgeOfTheMapRejectNothing) {
    store_map(kNodes, kEdges);
    const std::string team = entity("team", "Team");
    const std::string cost = entity("cost", "Cost");
    // The type contains the separator itself, so one of the keys below spells this relation out in
    // full. The map's own edge has the plain type "raises", so the relation must survive.
    const std::string relation_id = relation(team, "raises|a lot", cost);
    struct Case {
        std::string key;
    };
    // Too few parts, an empty part, too many parts, and last a well-formed key whose edge the map
    // does not hold.
    const Case cases[] = {{"team"},
                          {"team|cost"},
                          {"|cost|raises"},
                          {"team||raises"},
                          {"team|cost|raises|a lot"},
                          {"team|growth|raises"}};
    for (const auto& c : cases) EXPECT_EQ(hide_edge(c.key).status, 204u) << c.key;
    EXPECT_EQ(relation_status(relation_id), "accepted");
    // Each of the six keys is still hidden and gets a rule of its own, although none of them
    // rejects a relation.
    EXPECT_EQ(rules("session_graph_edge"), static_cast<std::int64_t>(std::size(cases)));
    EXPECT_EQ(parse_json(hidden("hidden_edge_keys_json"))->size(), std::size(cases));
}

TEST_F(SessionGraph, RefusalsComeInOrderAndChangeNothing) {
    EXPECT_EQ(hide_node("  ").body, bad_request("node_id cannot be empty"));
    EXPECT_EQ(hide_edge(" ").body, bad_request("edge_key cannot be empty"));
    // The id is blank as well, so this answer shows that the session is looked up before the id is
    // checked.
    EXPECT_EQ(call("POST", path("unknown", "/graph/nodes/%20/hide")).body, not_found("Session not found: unknown"));
    // None of the refusals above may create the session's map row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_graph"), 0);

    // Hidden lists that are no list of strings stop a hide with an error, and the stored text is
    // left as it was instead of being overwritten.
    store_map(kNodes, kEdges, R"({"not":"a list"})", R"([1])");
    EXPECT_EQ(hide_node("team").status, 500u);
    EXPECT_EQ(hide_edge("team|cost|raises").status, 500u);
    EXPECT_EQ(hidden("hidden_node_ids_json"), R"({"not":"a list"})");
    EXPECT_EQ(rules("session_graph_node") + rules("session_graph_edge"), 0);
}

TEST_F(SessionGraph, AFailedRuleUndoesTheWholeHide) {
    store_map(kNodes, kEdges);
    const std::string team = entity("team", "Team");
    // Makes only the rule's insert fail, so the hidden list and the entity flag show whether the
    // rest of the hide was rolled back with it.
    rows.sql("CREATE TRIGGER refuse_rule BEFORE INSERT ON suppression_rule BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_EQ(hide_node("team").status, 500u);
    EXPECT_EQ(hidden("hidden_node_ids_json"), "[]");
    EXPECT_FALSE(entity_hidden(team));
    rows.sql("DROP TRIGGER refuse_rule;");
    // The same request now succeeds, so the failed attempt left nothing behind that blocks a
    // retry.
    EXPECT_EQ(hide_node("team").status, 204u);
    EXPECT_TRUE(entity_hidden(team));
}

TEST_F(SessionGraph, StoredItemsThatDoNotReadCountAsAnEmptyMapForAHide) {
    store_map("not json", "[{]");
    const std::string named = entity("team", "Team");
    EXPECT_EQ(hide_node("team").status, 204u);
    // With the nodes unreadable, team counts as absent from the map, so its entity stays untouched
    // just as for an unknown node, while the hidden entry is still stored.
    EXPECT_FALSE(entity_hidden(named));
    EXPECT_EQ(hidden("hidden_node_ids_json"), R"(["team"])");
}

}  // namespace
}  // namespace lumeth::sessions_test
