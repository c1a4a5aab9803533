/*
 * Reads, filters and edits the map of a session, kept as JSON texts in one session_graph row:
 * nodes, edges and two lists of hidden items. Readers decode these texts and remove hidden items
 * before handing the map out; some fail on text that does not decode, others take it as empty. A
 * hide runs in one immediate transaction that extends a hidden list, changes the vault's entities
 * or relations if the map holds the item, and makes sure a suppression rule exists. The hide's own
 * update leaves the stored nodes and edges alone, so the filter on reading is what takes the item
 * off the map.
 */
#include "lumeth/backend/services/sessions/graph.h"

#include <algorithm>
#include <unordered_set>

#include "lumeth/backend/services/entities/session_hiding.h"
#include "lumeth/backend/services/sessions/detail.h"
#include "lumeth/backend/services/trust/suppression.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::sessions {
namespace {

// One row as raw JSON text. Each column is decoded on its own, so a reader can report or empty a
// bad one separately.
struct GraphRow {
    std::string nodes_json;
    std::string edges_json;
    std::string hidden_node_ids_json;
    std::string hidden_edge_keys_json;
};
LUMETH_RECORD(GraphRow, nodes_json, edges_json, hidden_node_ids_json, hidden_edge_keys_json)

template <typename T>
Result<std::vector<T>, std::string> parse_list(std::string_view text) {
    // Text that is not JSON and JSON that does not fit a list of T both come back as an error
    // string; the caller decides whether that is fatal.
    auto doc = parse_json_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    return decode_json<std::vector<T>>(*doc);
}

// A stored list of map items; text that does not read counts as an empty map.
template <typename T>
std::vector<T> lenient_list(std::string_view text) {
    auto list = parse_list<T>(text);
    return list ? std::move(*list) : std::vector<T>{};
}

// The pointer refers into the given vector, so it holds only while that vector lives unchanged. It
// is null when no entity_id equals the id exactly.
const SessionMapNode* find_session_map_node(const std::vector<SessionMapNode>& nodes, std::string_view id) {
    auto it = std::find_if(nodes.begin(), nodes.end(), [&](const SessionMapNode& n) { return n.entity_id == id; });
    return it == nodes.end() ? nullptr : &*it;
}

// Compares with the key built from each edge, so white space around the stored parts does not
// matter, but letter case does.
bool session_map_has_edge(const std::vector<SessionMapEdge>& edges, std::string_view key) {
    return std::any_of(edges.begin(), edges.end(), [&](const SessionMapEdge& e) { return edge_hide_key(e) == key; });
}

// The trimmed name of the map's node with that id, or the id itself.
std::string node_name(const std::vector<SessionMapNode>& nodes, const std::string& id) {
    const SessionMapNode* node = find_session_map_node(nodes, id);
    // Falling back to the id happens only when the node is missing; a node with a blank name gives
    // an empty string.
    return node ? std::string(trim_white_space(node->canonical_name)) : id;
}

// Which hidden list a hide extends, with the texts of its failures.
struct HiddenList {
    const char* column;       // "hidden_node_ids_json" or "hidden_edge_keys_json"
    const char* list_name;    // "hidden_node_ids" or "hidden_edge_keys"
    const char* rule_type;    // the suppression rule's type
    const char* payload_key;  // "node_id" or "edge_key"
};
constexpr HiddenList kHiddenNodes{"hidden_node_ids_json", "hidden_node_ids", "session_graph_node", "node_id"};
constexpr HiddenList kHiddenEdges{"hidden_edge_keys_json", "hidden_edge_keys", "session_graph_edge", "edge_key"};

// The map of the row as this hide reads it.
struct HideTarget {
    // The lists are not filtered: items hidden earlier are still in them, so hiding the same item
    // again finds it again. Both are empty when the session had no row.
    std::vector<SessionMapNode> nodes;
    std::vector<SessionMapEdge> edges;
};

// Adds `item` to the hidden list of the session's row (made with empty lists when the
// session has none), on the open transaction; gives the row's map.
Result<HideTarget, AppError> add_hidden_item(db::Connection& conn, const VaultId& vault_id, const SessionId& session_id,
                                             const HiddenList& list, const std::string& item, const std::string& now) {
    // The caller's immediate transaction already holds the write lock, so no other writer can
    // change the hidden list between this read and the update at the end.
    auto row = db::query_row<GraphRow>(
        conn,
        "SELECT nodes_json, edges_json, hidden_node_ids_json, hidden_edge_keys_json FROM session_graph WHERE "
        "session_id = ? AND vault_id = ?",
        session_id.str(), vault_id.str());
    if (!row) return lumeth::internal_error("Failed to load session graph: ", row.error());
    HideTarget target;
    std::vector<std::string> hidden;
    // The new row gives the UPDATE below something to change. The target stays empty, so the
    // callers skip their vault-wide step for such a session.
    if (!*row) {
        if (auto r = conn.execute(
                "INSERT INTO session_graph (session_id, vault_id, nodes_json, edges_json, hidden_node_ids_json, "
                "hidden_edge_keys_json, updated_at) VALUES (?, ?, '[]', '[]', '[]', '[]', ?)",
                session_id.str(), vault_id.str(), now);
            !r)
            return lumeth::internal_error("Failed to insert session graph: ", r.error());
    } else {
        // The column is chosen by the address of the list, so callers must pass the constant
        // kHiddenNodes itself. A copy with the same texts would read the edge column while still
        // updating the node column.
        const std::string& stored =
            &list == &kHiddenNodes ? (*row)->hidden_node_ids_json : (*row)->hidden_edge_keys_json;
        auto parsed = parse_list<std::string>(stored);
        // An unreadable hidden list must stop the hide, because writing it back would replace the
        // earlier hides with just the new item. Nodes and edges are only read here, so for them
        // unreadable text may count as empty.
        if (!parsed)
            return std::unexpected(
                AppError::internal("Failed to deserialize " + std::string(list.column) + ": " + parsed.error()));
        hidden = std::move(*parsed);
        target.nodes = lenient_list<SessionMapNode>((*row)->nodes_json);
        target.edges = lenient_list<SessionMapEdge>((*row)->edges_json);
    }
    // Exact comparison keeps the list free of repeats: adding "b" to ["a","b"] leaves it as it is,
    // while "B" would be appended.
    if (std::find(hidden.begin(), hidden.end(), item) == hidden.end()) hidden.push_back(item);
    // Written also when unchanged, so updated_at moves on.
    const std::string sql = "UPDATE session_graph SET " + std::string(list.column) +
                            " = ?, updated_at = ? WHERE session_id = ? AND vault_id = ?";
    // A placeholder cannot stand for a column name, so that part of the SQL comes from the
    // HiddenList constant, while the values are bound. The whole list is rewritten as one JSON
    // text.
    if (auto r = conn.execute(sql, dump_json(encode_json(hidden)), now, session_id.str(), vault_id.str()); !r)
        return lumeth::internal_error("Failed to update " + std::string(list.list_name) + ": ", r.error());
    return target;
}

// Records the exclusion unless a rule for it is already in force; on the same transaction,
// so two hides of one item store one rule.
Result<void, AppError> ensure_session_graph_suppression(db::Connection& conn, const VaultId& vault_id,
                                                        const UserId& user_id, const HiddenList& list,
                                                        const std::string& item, const SessionId& session_id) {
    // The signature ignores letter case and outer white space, unlike the hidden list, so "Foo"
    // and "foo" can be two hidden items that share one rule.
    const std::string signature = suppression_signature(item);
    if (TRY(trust::is_suppressed(conn, vault_id, list.rule_type, signature))) return {};
    // The signature is a hash, so the payload keeps the item itself in readable form. The check
    // above does not look at the session, so session_id names the session whose hide created the
    // rule.
    Json payload = Json::object();
    payload[list.payload_key] = item;
    payload["session_id"] = session_id.str();
    TRY(trust::create_vault_scoped_rule(conn, vault_id, user_id, list.rule_type, signature, payload,
                                        std::string(kHiddenItemReason)));
    return {};
}

}  // namespace

Result<std::vector<SessionMapNode>, std::string> parse_session_map_nodes(std::string_view text) {
    return parse_list<SessionMapNode>(text);
}

Result<std::vector<SessionMapEdge>, std::string> parse_session_map_edges(std::string_view text) {
    return parse_list<SessionMapEdge>(text);
}

// Builds the identity of an edge from its trimmed parts, so " a ", "b" and "uses" give "a|b|uses".
// Stored hidden keys are matched against this text, so changing its form would stop earlier hides
// from matching.
std::string edge_hide_key(const SessionMapEdge& edge) {
    return std::string(trim_white_space(edge.from_entity_id)) + "|" + std::string(trim_white_space(edge.to_entity_id)) +
           "|" + std::string(trim_white_space(edge.relation_type));
}

// Filters both vectors in place. An edge goes when its own key is hidden or when either end is a
// hidden node, so no edge is left pointing at a node removed here. With n2 hidden, "n1|n2|uses"
// goes and "n1|n3|uses" stays.
void retain_visible_graph_items(std::vector<SessionMapNode>& nodes, std::vector<SessionMapEdge>& edges,
                                const std::vector<std::string>& hidden_node_ids,
                                const std::vector<std::string>& hidden_edge_keys) {
    const std::unordered_set<std::string> hidden_nodes(hidden_node_ids.begin(), hidden_node_ids.end());
    const std::unordered_set<std::string> hidden_edges(hidden_edge_keys.begin(), hidden_edge_keys.end());
    // Node ids are compared exactly as stored, while edge keys are compared in their trimmed form.
    std::erase_if(nodes, [&](const SessionMapNode& n) { return hidden_nodes.contains(n.entity_id); });
    std::erase_if(edges, [&](const SessionMapEdge& e) {
        return hidden_nodes.contains(e.from_entity_id) || hidden_nodes.contains(e.to_entity_id) ||
               hidden_edges.contains(edge_hide_key(e));
    });
}

Result<StoredSessionGraph, AppError> load_session_graph(db::Pool& pool, const VaultId& vault_id,
                                                        const SessionId& session_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to load session graph: ", conn.error());
    auto row = db::query_row<GraphRow>(
        **conn,
        "SELECT nodes_json, edges_json, hidden_node_ids_json, hidden_edge_keys_json FROM session_graph WHERE "
        "session_id = ? AND vault_id = ?",
        session_id.str(), vault_id.str());
    if (!row) return lumeth::internal_error("Failed to load session graph: ", row.error());
    StoredSessionGraph graph;
    // A session without a row has an empty graph, which is not an error.
    if (!*row) return graph;
    auto failed = [](const char* what, const std::string& error) {
        return std::unexpected(
            AppError::internal("Failed to deserialize session graph " + std::string(what) + ": " + error));
    };
    // All four texts are decoded before the graph is filled, so one unreadable column returns an
    // error that names it and never a partly loaded map.
    auto nodes = parse_session_map_nodes((*row)->nodes_json);
    if (!nodes) return failed("nodes", nodes.error());
    auto edges = parse_session_map_edges((*row)->edges_json);
    if (!edges) return failed("edges", edges.error());
    auto hidden_nodes = parse_list<std::string>((*row)->hidden_node_ids_json);
    if (!hidden_nodes) return failed("hidden_node_ids", hidden_nodes.error());
    auto hidden_edges = parse_list<std::string>((*row)->hidden_edge_keys_json);
    if (!hidden_edges) return failed("hidden_edge_keys", hidden_edges.error());
    graph.nodes = std::move(*nodes);
    graph.edges = std::move(*edges);
    graph.hidden_node_ids = std::move(*hidden_nodes);
    graph.hidden_edge_keys = std::move(*hidden_edges);
    // Runs after the moves because it needs the hidden lists in their final place. They stay in
    // the result beside the filtered map.
    retain_visible_graph_items(graph.nodes, graph.edges, graph.hidden_node_ids, graph.hidden_edge_keys);
    return graph;
}

Result<SessionGraphElements, AppError> load_session_graph_elements(db::Pool& pool, const VaultId& vault_id,
                                                                   const SessionId& session_id) {
    StoredSessionGraph graph = TRY(load_session_graph(pool, vault_id, session_id));
    // The map is already filtered at this point, so the hidden lists can be left behind.
    return SessionGraphElements{std::move(graph.nodes), std::move(graph.edges)};
}

db::DbResult<std::optional<SessionGraphElements>> read_visible_session_map(db::Pool& pool, const VaultId& vault_id,
                                                                          const SessionId& session_id) {
    auto conn = TRY(pool.acquire());
    auto row = TRY(db::query_row<GraphRow>(
        *conn,
        "SELECT nodes_json, edges_json, hidden_node_ids_json, hidden_edge_keys_json FROM session_graph WHERE "
        "session_id = ? AND vault_id = ?",
        session_id.str(), vault_id.str()));
    // An empty optional means that the session has no row, which a caller can tell apart from a
    // row whose map is empty.
    if (!row) return std::optional<SessionGraphElements>{};
    SessionGraphElements map;
    // Each text that does not decode counts as an empty list here, where load_session_graph would
    // return an error. Only database failures reach the caller.
    map.nodes = parse_session_map_nodes(row->nodes_json).value_or(std::vector<SessionMapNode>{});
    map.edges = parse_session_map_edges(row->edges_json).value_or(std::vector<SessionMapEdge>{});
    const auto hidden_nodes = parse_list<std::string>(row->hidden_node_ids_json).value_or(std::vector<std::string>{});
    const auto hidden_edges = parse_list<std::string>(row->hidden_edge_keys_json).value_or(std::vector<std::string>{});
    retain_visible_graph_items(map.nodes, map.edges, hidden_nodes, hidden_edges);
    return std::optional<SessionGraphElements>(std::move(map));
}

// Looks up think_session by id alone. Neither the vault nor the document's deletion is considered,
// so true does not mean that the session is live in a given vault.
db::DbResult<bool> think_session_exists(db::Pool& pool, const SessionId& session_id) {
    auto conn = TRY(pool.acquire());
    return conn->exists("SELECT 1 FROM think_session WHERE doc_id = ? LIMIT 1", session_id.str());
}

SessionGraphView session_graph_view(const std::vector<SessionMapNode>& nodes, const std::vector<SessionMapEdge>& edges,
                                    const std::optional<std::string>& reason) {
    SessionGraphView view;
    view.nodes.reserve(nodes.size());
    // The view items are filled by position, so these values must stay in the order of the view's
    // fields.
    for (const auto& n : nodes) view.nodes.push_back({n.entity_id, n.canonical_name, n.entity_type});
    view.edges.reserve(edges.size());
    for (const auto& e : edges) view.edges.push_back({e.from_entity_id, e.to_entity_id, e.relation_type});
    view.reason = reason;
    return view;
}

Result<SessionGraphView, AppError> load_session_graph_view(db::Pool& pool, const VaultId& vault_id,
                                                           const SessionId& session_id) {
    // Has to come first: load_session_graph answers a missing row with an empty graph, so without
    // this check an unknown session would look like one with nothing on its map.
    TRY(require_live_session(pool, vault_id, session_id));
    const SessionGraphElements elements = TRY(load_session_graph_elements(pool, vault_id, session_id));
    return session_graph_view(elements.nodes, elements.edges);
}

// Trimming and lower-casing come before the hash, so " Foo " and "foo" give the same signature.
// Stored rules are found by this value, so another normalisation would no longer match them.
std::string suppression_signature(std::string_view value) { return sha256_hex(to_lower_root(trim_white_space(value))); }

Result<void, AppError> hide_session_graph_node(db::Pool& pool, const VaultId& vault_id, const UserId& user_id,
                                               const SessionId& session_id, std::string_view node_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    db::Connection& c = **conn;
    // Uses the connection already held, so the check does not need a second one from the pool.
    TRY(require_live_session(c, vault_id, session_id));
    // The trimmed id is used in every later step, so the hidden list, the map lookup and the rule
    // agree. A blank id is refused before the transaction opens.
    const std::string id(trim_white_space(node_id));
    if (id.empty()) return std::unexpected(AppError::bad_request("node_id cannot be empty"));
    const std::string now = now_rfc3339();

    // An immediate transaction takes the write lock at its start, so two hides for one session
    // cannot both read the old list and then overwrite each other's addition.
    auto tx = c.begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    const HideTarget map = TRY(add_hidden_item(c, vault_id, session_id, kHiddenNodes, id, now));
    // The vault's graph changes only for a node the map holds: an id the map never showed
    // must not hide entities across the vault.
    if (find_session_map_node(map.nodes, id))
        if (auto r = entities::hide_entities_named(c, vault_id, id, node_name(map.nodes, id)); !r)
            return lumeth::internal_error("Failed to hide graph entity: ", r.error());
    // Unlike the entity change above, the rule is recorded even when the map does not hold the
    // node, just as the hidden list keeps the id.
    TRY(ensure_session_graph_suppression(c, vault_id, user_id, kHiddenNodes, id, session_id));
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return {};
}

Result<void, AppError> hide_session_graph_edge(db::Pool& pool, const VaultId& vault_id, const UserId& user_id,
                                               const SessionId& session_id, std::string_view edge_key) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    db::Connection& c = **conn;
    TRY(require_live_session(c, vault_id, session_id));
    // Only the two ends of the key are trimmed, so its parts must already look as edge_hide_key
    // writes them: "a | b|uses" does not match an edge whose key is "a|b|uses".
    const std::string key(trim_white_space(edge_key));
    if (key.empty()) return std::unexpected(AppError::bad_request("edge_key cannot be empty"));
    const std::string now = now_rfc3339();

    auto tx = c.begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    // The key is stored before it is taken apart, so one with fewer than two bars is still hidden
    // and gets its rule; it only skips the relation step.
    const HideTarget map = TRY(add_hidden_item(c, vault_id, session_id, kHiddenEdges, key, now));
    // from|to|type, the type being everything after the second "|".
    const std::size_t first = key.find('|');
    const std::size_t second = first == std::string::npos ? std::string::npos : key.find('|', first + 1);
    if (second != std::string::npos) {
        // For "a|b|part|of" the bars are at 1 and 3, which gives from "a", to "b" and type
        // "part|of".
        const std::string from = key.substr(0, first);
        const std::string to = key.substr(first + 1, second - first - 1);
        const std::string type = key.substr(second + 1);
        // Relations across the vault change only for an edge this map holds, as with nodes. Each
        // end is passed as its id and its name; an end missing from the nodes passes its id twice.
        if (!from.empty() && !to.empty() && !type.empty() && session_map_has_edge(map.edges, key))
            if (auto r = entities::reject_relations_named(c, vault_id, {from, node_name(map.nodes, from)}, type,
                                                          {to, node_name(map.nodes, to)});
                !r)
                return lumeth::internal_error("Failed to reject hidden graph edge: ", r.error());
    }
    // Stays inside the transaction, so a failure here returns before the commit of the hidden list
    // and the relation change.
    TRY(ensure_session_graph_suppression(c, vault_id, user_id, kHiddenEdges, key, session_id));
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return {};
}

}  // namespace lumeth::sessions
