// A think session's concept map as the session store serves it: the node and edge records
// stored in `session_graph`, the map's loader (hidden items left out), the view sent to the
// client, and hiding a node or an edge. A hide adds the item to the row's hidden list
// (they only grow), hides the matching graph entities or rejects the matching relations
// (only for items of the map), and records a vault-scoped suppression rule, all in one
// transaction. Functions take the shared pool; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::sessions {

// A node of a concept map; read from an object or an array of its six values (the last
// three may be left off), written with all six (none as null).
struct SessionMapNode {
    std::string entity_id;
    std::string canonical_name;
    std::string entity_type;
    std::optional<float> confidence;
    std::optional<std::string> rationale;
    std::optional<std::string> source_message_id;
};
LUMETH_RECORD(SessionMapNode, entity_id, canonical_name, entity_type, confidence, rationale, source_message_id)

// A directed, typed edge between two nodes.
struct SessionMapEdge {
    std::string from_entity_id;
    std::string to_entity_id;
    std::string relation_type;
    std::optional<float> confidence;
    std::optional<std::string> evidence_quote;
    std::optional<std::string> source_message_id;
};
LUMETH_RECORD(SessionMapEdge, from_entity_id, to_entity_id, relation_type, confidence, evidence_quote,
              source_message_id)

// A whole stored text as one JSON array of records, white space around it and nothing else.
Result<std::vector<SessionMapNode>, std::string> parse_session_map_nodes(std::string_view text);
Result<std::vector<SessionMapEdge>, std::string> parse_session_map_edges(std::string_view text);

// The key a hidden edge is stored under: its three fields, each trimmed of white space,
// joined by "|" (from, to, type). Nothing is escaped.
std::string edge_hide_key(const SessionMapEdge& edge);

// The stored map of a session: its visible items in stored order, and both hidden lists.
struct StoredSessionGraph {
    std::vector<SessionMapNode> nodes;
    std::vector<SessionMapEdge> edges;
    std::vector<std::string> hidden_node_ids;
    std::vector<std::string> hidden_edge_keys;
};

// Removes hidden nodes, edges that touch a hidden node, and edges whose key is hidden.
void retain_visible_graph_items(std::vector<SessionMapNode>& nodes, std::vector<SessionMapEdge>& edges,
                                const std::vector<std::string>& hidden_node_ids,
                                const std::vector<std::string>& hidden_edge_keys);

// Four empty lists for a session without a row. Internal "Failed to load session graph:
// {}", "Failed to deserialize session graph nodes: {}" (edges, hidden_node_ids,
// hidden_edge_keys likewise) when a column does not read.
Result<StoredSessionGraph, AppError> load_session_graph(db::Pool& pool, const VaultId& vault_id,
                                                        const SessionId& session_id);

// The visible nodes and edges of the session's map, without the hidden lists (the graph
// route and the improvement work read these); the loader's errors as they come.
struct SessionGraphElements {
    std::vector<SessionMapNode> nodes;
    std::vector<SessionMapEdge> edges;
};
Result<SessionGraphElements, AppError> load_session_graph_elements(db::Pool& pool, const VaultId& vault_id,
                                                                   const SessionId& session_id);
// The visible items of the stored map for the merge into the vault's graph: none without a
// row; a column that does not read counts as an empty list. The database's error otherwise.
db::DbResult<std::optional<SessionGraphElements>> read_visible_session_map(db::Pool& pool, const VaultId& vault_id,
                                                                          const SessionId& session_id);
// Whether a think_session row with this id exists (deleted or not).
db::DbResult<bool> think_session_exists(db::Pool& pool, const SessionId& session_id);


// The view of a map: per node its id, name and type; per edge its ends and type; a reason
// only when one is given.
struct SessionGraphViewNode {
    std::string entity_id;
    std::string canonical_name;
    std::string entity_type;
};
LUMETH_RECORD(SessionGraphViewNode, entity_id, canonical_name, entity_type)
struct SessionGraphViewEdge {
    std::string from_entity_id;
    std::string to_entity_id;
    std::string relation_type;
};
LUMETH_RECORD(SessionGraphViewEdge, from_entity_id, to_entity_id, relation_type)
struct SessionGraphView {
    std::vector<SessionGraphViewNode> nodes;
    std::vector<SessionGraphViewEdge> edges;
    Omittable<std::string> reason;
};
LUMETH_RECORD(SessionGraphView, nodes, edges, reason)

SessionGraphView session_graph_view(const std::vector<SessionMapNode>& nodes, const std::vector<SessionMapEdge>& edges,
                                    const std::optional<std::string>& reason = std::nullopt);

// The visible map of a live session of the vault: NotFound "Session not found: {id}"
// first, then the loader's errors.
Result<SessionGraphView, AppError> load_session_graph_view(db::Pool& pool, const VaultId& vault_id,
                                                           const SessionId& session_id);

// The signature of a suppression rule for a hidden item: the lowercase hexadecimal SHA-256
// of the value trimmed and lower-cased (full Unicode mapping).
std::string suppression_signature(std::string_view value);

inline constexpr std::string_view kHiddenItemReason = "Excluded from session improvement workspace";

// Hides a node of a live session of the vault (the id trimmed; BadRequest "node_id cannot
// be empty"). The entities it names are hidden only when the map holds the node.
Result<void, AppError> hide_session_graph_node(db::Pool& pool, const VaultId& vault_id, const UserId& user_id,
                                               const SessionId& session_id, std::string_view node_id);
// Hides an edge by its key (trimmed; BadRequest "edge_key cannot be empty"). The relations
// it names are rejected only when the key has three non-empty parts and the map holds an
// edge with that key.
Result<void, AppError> hide_session_graph_edge(db::Pool& pool, const VaultId& vault_id, const UserId& user_id,
                                               const SessionId& session_id, std::string_view edge_key);

}  // namespace lumeth::sessions
