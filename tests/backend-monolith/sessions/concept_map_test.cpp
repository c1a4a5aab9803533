// How a session's concept map grows: the written records, hiding, the merge under its caps,
// and the persist into the stored row (re-read inside its transaction, hidden columns kept).
#include "lumeth/backend/services/sessions/concept_map.h"
#include "sessions_fixture.h"

namespace lumeth::sessions_test {
namespace {

using sessions::SessionGraphDelta;
using sessions::SessionMapEdge;
using sessions::SessionMapNode;

// Without a name the node is called after its id, so node("a") is Name a. The three trailing
// optional values are confidence, rationale and source_message_id, all unset.
SessionMapNode node(const std::string& id, const std::string& name = {}) {
    return SessionMapNode{id, name.empty() ? "Name " + id : name, "concept", std::nullopt, std::nullopt, std::nullopt};
}
SessionMapEdge edge(const std::string& from, const std::string& to, const std::string& type = "links") {
    return SessionMapEdge{from, to, type, std::nullopt, std::nullopt, std::nullopt};
}
// Keeps the order of the list, so comparing ids also checks where nodes were placed.
std::vector<std::string> node_ids(const std::vector<SessionMapNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.entity_id);
    return out;
}
// The key joins source, type and target with colons: edge("a", "c") gives a:links:c. Direction and
// type are therefore both part of an edge's identity.
std::vector<std::string> edge_keys(const std::vector<SessionMapEdge>& edges) {
    std::vector<std::string> out;
    for (const auto& e : edges) out.push_back(sessions::edge_merge_key(e));
    return out;
}

TEST(SessionConceptMap, WritesEveryMemberOfEachRecord) {
    SessionMapNode n = node("a");
    // A float that must be written as the short 0.8, without the extra digits that widening it to
    // a double would show.
    n.confidence = 0.8f;
    EXPECT_EQ(sessions::serialize_session_map_nodes({n}),
              R"([{"entity_id":"a","canonical_name":"Name a","entity_type":"concept","confidence":0.8,)"
              R"("rationale":null,"source_message_id":null}])");
    EXPECT_EQ(sessions::serialize_session_map_edges({}), "[]");
    // Records are also read in array form, with values by position. The members missing after the
    // third become null, and writing always gives the object form.
    auto read = sessions::parse_session_map_nodes(R"([["x","X","concept"]])");
    ASSERT_TRUE(read);
    EXPECT_EQ(sessions::serialize_session_map_nodes(*read),
              R"([{"entity_id":"x","canonical_name":"X","entity_type":"concept","confidence":null,)"
              R"("rationale":null,"source_message_id":null}])");
}

TEST(SessionConceptMap, HiddenItemsLeaveTheDelta) {
    const SessionGraphDelta delta{{node("a"), node("b"), node("c")},
                                  {edge("a", "b"), edge("b", "c"), edge(" c ", "a", " links"), edge("a", "c")}};
    // Hidden edges are named as source|target|type, a different order and separator from the merge
    // key. The edge with spaces around c and links still matches c|a|links, so it goes. Hiding
    // node b also removes both edges that touch it. The edge from a to c stays, since it runs the
    // other way from the hidden one.
    const SessionGraphDelta visible = sessions::remove_hidden_graph_items(delta, {"b"}, {"c|a|links"});
    EXPECT_EQ(node_ids(visible.nodes), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(edge_keys(visible.edges), (std::vector<std::string>{"a:links:c"}));
    // The filter returns a new delta and leaves its input whole.
    EXPECT_EQ(delta.nodes.size(), 3u);
}

TEST(SessionConceptMap, MergeKeepsStoredItemsAndItsCaps) {
    struct Case {
        const char* name;
        // How many nodes, named n0, n1 and so on from oldest to newest, the map holds before the
        // merge.
        std::size_t stored_nodes;
        std::vector<SessionMapNode> new_nodes;
        std::vector<SessionMapEdge> new_edges;
        std::size_t nodes_after;
        std::vector<std::string> appended_nodes;
        std::vector<std::string> appended_edges;
    };
    // The cap is 50 nodes. A full map given x reaches 51 and loses n0; one with 60 reaches 61 and
    // loses eleven. Trimming happens only when a node was really added, so 60 nodes given the
    // known n5 stay 60. In the last row the second p, the edge to the unknown zz and the repeated
    // p to q are dropped, while the reversed edge and the one of another type count as new.
    const Case cases[] = {
        {"a known id changes nothing", 3, {node("n0", "Other name")}, {}, 3, {}, {}},
        {"a full map evicts the oldest", 50, {node("x")}, {edge("x", "n1")}, 50, {"x"}, {"x:links:n1"}},
        {"an overfull map shrinks to the cap", 60, {node("x")}, {}, 50, {"x"}, {}},
        {"an overfull map given known nodes keeps its size", 60, {node("n5")}, {}, 60, {}, {}},
        {"edges between new nodes stay, unknown ends go",
         0,
         {node("p"), node("q"), node("p", "again")},
         {edge("p", "q"), edge("p", "zz"), edge("q", "p"), edge("p", "q", "other"), edge("p", "q")},
         2,
         {"p", "q"},
         {"p:links:q", "q:links:p", "p:other:q"}},
    };
    for (const auto& c : cases) {
        SessionGraphDelta map;
        for (std::size_t i = 0; i < c.stored_nodes; ++i) map.nodes.push_back(node("n" + std::to_string(i)));
        if (c.stored_nodes > 1) map.edges.push_back(edge("n0", "n1"));
        // The merge changes map in place and returns only what it added, which is what the
        // appended lists are compared with.
        const SessionGraphDelta appended =
            sessions::merge_session_graph_delta(map, SessionGraphDelta{c.new_nodes, c.new_edges});
        EXPECT_EQ(map.nodes.size(), c.nodes_after) << c.name;
        EXPECT_EQ(node_ids(appended.nodes), c.appended_nodes) << c.name;
        EXPECT_EQ(edge_keys(appended.edges), c.appended_edges) << c.name;
        // Picks out the first case, the only one with three stored nodes: the incoming Other name
        // must not overwrite the stored name.
        if (c.stored_nodes == 3) {
            EXPECT_EQ(map.nodes[0].canonical_name, "Name n0");
        }
    }
    // Evicting a node takes its edges; a full edge list drops its oldest.
    SessionGraphDelta full;
    for (int i = 0; i < 50; ++i) full.nodes.push_back(node("n" + std::to_string(i)));
    // The numbered types give every edge its own key, so a hundred of them can lie between the
    // same two nodes.
    for (int i = 1; i <= 100; ++i) full.edges.push_back(edge("n1", "n2", "t" + std::to_string(i)));
    // Replaces the t1 edge, so the oldest entry can be told apart from the rest.
    full.edges.front() = edge("n0", "n1");
    // The 101st edge pushes out the one at the front, from n0 to n1, which leaves t2 as the new
    // first.
    sessions::merge_session_graph_delta(full, SessionGraphDelta{{}, {edge("n3", "n4")}});
    EXPECT_EQ(full.edges.size(), 100u);
    EXPECT_EQ(sessions::edge_merge_key(full.edges.front()), "n1:t2:n2");
    sessions::merge_session_graph_delta(full, SessionGraphDelta{{node("new")}, {}});
    EXPECT_EQ(full.nodes.front().entity_id, "n1");
}

TEST(SessionConceptMap, PromptLinesAndNodeBlock) {
    std::vector<sessions::SessionMessage> messages;
    for (int i = 0; i < 12; ++i) {
        sessions::SessionMessage m;
        m.role = i % 2 ? "assistant" : "user";
        m.content = "m" + std::to_string(i);
        messages.push_back(m);
    }
    // Only the last ten of the twelve messages are kept, oldest first: m0 and m1 fall away and the
    // list runs from m2 to m11.
    const auto lines = sessions::format_recent_messages(messages);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines.front(), "user: m2");
    EXPECT_EQ(lines.back(), "assistant: m11");
    // With no nodes even the heading is left out, so nothing is added to the prompt.
    EXPECT_EQ(sessions::format_existing_graph_nodes({}), "");
    // The id is cut from 70 characters to 64. In the name the line break becomes a space and the
    // quotes go, so each node stays on one line.
    EXPECT_EQ(sessions::format_existing_graph_nodes({node(std::string(70, 'i'), "Line\nbreak \"q\"")}),
              "\n\nExisting graph nodes (id \xE2\x86\x92 name):\n- " + std::string(64, 'i') +
                  " \xE2\x86\x92 Line break q\n");
}

class SessionConceptMapStore : public SessionsFixture {
protected:
    // Runs as a member initializer, before SetUp, so the base fixture must be able to create a
    // session as soon as its constructor has finished.
    std::string session = new_session();
    // The column name is pasted into the statement because SQL cannot bind identifiers. The result
    // is dereferenced directly, so call it only when the row holds a value there.
    std::string row(const char* column) const {
        return *text("SELECT " + std::string(column) + " FROM session_graph WHERE session_id = ?", session);
    }
    Result<SessionGraphDelta, std::string> persist(const SessionGraphDelta& delta) const {
        return sessions::persist_session_graph(*server.pool(), VaultId(account.vault_id), SessionId(session), delta);
    }
};

TEST_F(SessionConceptMapStore, PersistMergesIntoTheStoredRow) {
    auto first = persist(SessionGraphDelta{{node("a"), node("b")}, {edge("a", "b")}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->nodes.size(), 2u);
    EXPECT_EQ(row("hidden_node_ids_json"), "[]");
    EXPECT_TRUE(row("updated_at").ends_with("+00:00"));

    // The user hides a node: it stays stored, incoming copies of it are not added again.
    exec("UPDATE session_graph SET hidden_node_ids_json = '[\"c\"]' WHERE session_id = ?", session);
    // c is hidden, so it is dropped together with its edge to a. The edge from d to a survives
    // because a is found in the stored row, not in this delta.
    auto second = persist(SessionGraphDelta{{node("c"), node("d")}, {edge("c", "a"), edge("d", "a")}});
    ASSERT_TRUE(second);
    EXPECT_EQ(node_ids(second->nodes), (std::vector<std::string>{"d"}));
    EXPECT_EQ(edge_keys(second->edges), (std::vector<std::string>{"d:links:a"}));
    EXPECT_EQ(row("hidden_node_ids_json"), "[\"c\"]");
    auto stored = sessions::parse_session_map_nodes(row("nodes_json"));
    ASSERT_TRUE(stored);
    // New nodes go after the stored ones, and the hidden c never entered the list.
    EXPECT_EQ(node_ids(*stored), (std::vector<std::string>{"a", "b", "d"}));

    // Unreadable stored nodes count as empty and are replaced.
    exec("UPDATE session_graph SET nodes_json = 'not json' WHERE session_id = ?", session);
    // The persist succeeds in spite of the broken column, and the map starts again from e alone.
    ASSERT_TRUE(persist(SessionGraphDelta{{node("e")}, {}}));
    EXPECT_EQ(node_ids(*sessions::parse_session_map_nodes(row("nodes_json"))), (std::vector<std::string>{"e"}));
}

}  // namespace
}  // namespace lumeth::sessions_test
