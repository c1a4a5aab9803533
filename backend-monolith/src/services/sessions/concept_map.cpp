/*
 * Keeps the concept map of a session, a capped list of nodes and edges, and formats messages and
 * nodes as text lines. persist_session_graph reads the stored map inside a write transaction,
 * filters the incoming delta against the hidden items, merges it and writes the map back.
 * merge_session_graph_delta relies on list order as age, with the oldest at the front, and returns
 * just what it added.
 */
#include "lumeth/backend/services/sessions/concept_map.h"

#include "lumeth/base/rows.h"
#include "lumeth/base/time.h"
#include "lumeth/providers/lib/prompt_guard.h"

namespace lumeth::sessions {
namespace {

struct StoredRow {
    std::string nodes_json;
    std::string edges_json;
    std::string hidden_node_ids_json;
    std::string hidden_edge_keys_json;
};
LUMETH_RECORD(StoredRow, nodes_json, edges_json, hidden_node_ids_json, hidden_edge_keys_json)

// A stored list; a column that does not read counts as an empty list.
template <typename T>
std::vector<T> lenient(const std::string& text) {
    auto doc = parse_json_document(text);
    if (!doc) return {};
    auto list = decode_json<std::vector<T>>(*doc);
    return list ? std::move(*list) : std::vector<T>{};
}

bool node_hidden(const SessionMapNode& node, const HiddenSet& hidden_nodes) {
    return hidden_nodes.contains(node.entity_id);
}

bool edge_hidden(const SessionMapEdge& edge, const HiddenSet& hidden_nodes, const HiddenSet& hidden_edge_keys) {
    // Hiding a node hides its edges too, since an edge with a hidden end would have nothing to
    // attach to. The edge's own key is a separate way to hide it while both nodes stay.
    return hidden_nodes.contains(edge.from_entity_id) || hidden_nodes.contains(edge.to_entity_id) ||
           hidden_edge_keys.contains(edge_hide_key(edge));
}

// Removes the oldest node with every edge that touches it, and forgets its id.
void evict_oldest_node(SessionGraphDelta& map, HiddenSet& ids) {
    // The id is moved out first because erasing destroys the node, and the edge filter still needs
    // it. The map must not be empty; the caller's size check sees to that.
    const std::string gone = std::move(map.nodes.front().entity_id);
    map.nodes.erase(map.nodes.begin());
    ids.erase(gone);
    std::erase_if(map.edges,
                  [&](const SessionMapEdge& e) { return e.from_entity_id == gone || e.to_entity_id == gone; });
}

}  // namespace

std::string serialize_session_map_nodes(const std::vector<SessionMapNode>& nodes) {
    return dump_json(encode_json(nodes));
}

std::string serialize_session_map_edges(const std::vector<SessionMapEdge>& edges) {
    return dump_json(encode_json(edges));
}

// Direction and relation both count: "a:uses:b" and "b:uses:a" are different edges, while two
// edges with the same three parts are duplicates.
std::string edge_merge_key(const SessionMapEdge& edge) {
    return edge.from_entity_id + ":" + edge.relation_type + ":" + edge.to_entity_id;
}

SessionGraphDelta remove_hidden_graph_items(const SessionGraphDelta& delta, const HiddenSet& hidden_nodes,
                                            const HiddenSet& hidden_edge_keys) {
    SessionGraphDelta out;
    for (const auto& n : delta.nodes)
        if (!node_hidden(n, hidden_nodes)) out.nodes.push_back(n);
    for (const auto& e : delta.edges)
        if (!edge_hidden(e, hidden_nodes, hidden_edge_keys)) out.edges.push_back(e);
    return out;
}

// Changes the map in place. Items already present are skipped, not updated, so the first version
// of a node or edge stays.
SessionGraphDelta merge_session_graph_delta(SessionGraphDelta& map, SessionGraphDelta delta) {
    SessionGraphDelta appended;
    HiddenSet ids;
    for (const auto& n : map.nodes) ids.insert(n.entity_id);
    for (auto& node : delta.nodes) {
        // Since ids grows with each addition, this also drops a node repeated within the delta. It
        // runs before the eviction loop, so a known node does not push out an old one.
        if (ids.contains(node.entity_id)) continue;
        while (map.nodes.size() >= kMaxMapNodes) evict_oldest_node(map, ids);
        ids.insert(node.entity_id);
        map.nodes.push_back(node);
        appended.nodes.push_back(std::move(node));
    }
    HiddenSet keys;
    // Collected only after the nodes are merged, because evictions there may have removed edges
    // whose keys must not block new ones.
    for (const auto& e : map.edges) keys.insert(edge_merge_key(e));
    for (auto& edge : delta.edges) {
        // Both ends must be in the map after the node step. An edge may thus join nodes of the
        // same delta, but not one that was evicted or filtered out.
        if (!ids.contains(edge.from_entity_id) || !ids.contains(edge.to_entity_id)) continue;
        std::string key = edge_merge_key(edge);
        if (keys.contains(key)) continue;
        while (map.edges.size() >= kMaxMapEdges) {
            // The key has to go with the edge; otherwise the same relation could not be added
            // again later in this delta.
            keys.erase(edge_merge_key(map.edges.front()));
            map.edges.erase(map.edges.begin());
        }
        keys.insert(std::move(key));
        map.edges.push_back(edge);
        appended.edges.push_back(std::move(edge));
    }
    return appended;
}

Result<SessionGraphDelta, std::string> persist_session_graph(db::Pool& pool, const VaultId& vault_id,
                                                             const SessionId& session_id,
                                                             const SessionGraphDelta& delta) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("acquire: " + conn.error().message);
    db::Connection& c = **conn;
    // The write lock is taken before the row is read, so two persists of one session run
    // one after the other and the second merges into what the first committed. The
    // transaction rolls back when it goes out of scope uncommitted.
    auto tx = c.begin_immediate();
    if (!tx) return std::unexpected("begin: " + tx.error().message);
    auto row = db::query_row<StoredRow>(
        c,
        "SELECT nodes_json, edges_json, hidden_node_ids_json, hidden_edge_keys_json FROM session_graph WHERE "
        "session_id = ? AND vault_id = ?",
        session_id.str(), vault_id.str());
    if (!row) return std::unexpected("reload: " + row.error().message);
    SessionGraphDelta map;
    HiddenSet hidden_nodes, hidden_edges;
    // Without a row the map and the hidden sets stay empty, and the insert below creates the row.
    if (*row) {
        map.nodes = lenient<SessionMapNode>((*row)->nodes_json);
        map.edges = lenient<SessionMapEdge>((*row)->edges_json);
        for (auto& id : lenient<std::string>((*row)->hidden_node_ids_json)) hidden_nodes.insert(std::move(id));
        for (auto& key : lenient<std::string>((*row)->hidden_edge_keys_json)) hidden_edges.insert(std::move(key));
    }
    // The stored map itself is not filtered: hidden items stay, count towards the caps and
    // can be evicted.
    SessionGraphDelta appended =
        merge_session_graph_delta(map, remove_hidden_graph_items(delta, hidden_nodes, hidden_edges));
    // On conflict only the map columns and the time are updated, so the hidden lists of an
    // existing row stay as they were.
    auto saved = c.execute(
        "INSERT INTO session_graph (session_id, vault_id, nodes_json, edges_json, updated_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(session_id, vault_id) DO UPDATE SET nodes_json = excluded.nodes_json, edges_json = "
        "excluded.edges_json, updated_at = excluded.updated_at",
        session_id.str(), vault_id.str(), serialize_session_map_nodes(map.nodes),
        serialize_session_map_edges(map.edges), now_rfc3339());
    if (!saved) return std::unexpected("save: " + saved.error().message);
    if (auto done = tx->commit(); !done) return std::unexpected("commit: " + done.error().message);
    // Reached only after the commit, so a caller does not receive additions that were rolled back.
    return appended;
}

std::vector<std::string> format_recent_messages(const std::vector<SessionMessage>& messages) {
    constexpr std::size_t kRecent = 10;
    std::vector<std::string> lines;
    // The comparison keeps the unsigned subtraction from wrapping: 4 messages start at 0, while 13
    // start at 3 and give the last ten, oldest first.
    const std::size_t first = messages.size() > kRecent ? messages.size() - kRecent : 0;
    for (std::size_t i = first; i < messages.size(); ++i) lines.push_back(messages[i].role + ": " + messages[i].content);
    return lines;
}

std::string format_existing_graph_nodes(const std::vector<SessionMapNode>& nodes) {
    // Returning nothing, not even the heading, lets the caller append the result to a prompt
    // unconditionally.
    if (nodes.empty()) return {};
    std::string out = "\n\nExisting graph nodes (id \xE2\x86\x92 name):\n";
    for (const auto& n : nodes)
        out += "- " + llm::sanitize_prompt_line(n.entity_id, 64) + " \xE2\x86\x92 " +
               llm::sanitize_prompt_line(n.canonical_name, 160) + "\n";
    return out;
}

}  // namespace lumeth::sessions
