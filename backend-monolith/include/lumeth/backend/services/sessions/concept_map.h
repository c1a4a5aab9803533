// How a session's concept map grows: a change set (a delta extracted from one turn, or the
// items a merge appended) is filtered against what the user hid, merged into the map under
// fixed caps (50 nodes, 100 edges, oldest evicted first), and written back into the
// session's `session_graph` row in one IMMEDIATE transaction that re-reads the row after
// taking the write lock. Also the conversation lines and the existing-nodes block that
// the extraction prompt is built from. Pure functions, except persist_session_graph,
// which takes the shared pool; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "lumeth/backend/services/sessions/detail.h"
#include "lumeth/backend/services/sessions/graph.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"

namespace lumeth::sessions {

inline constexpr std::size_t kMaxMapNodes = 50;
inline constexpr std::size_t kMaxMapEdges = 100;

// A change set of a concept map, or a whole map held in memory; order matters (the first
// items are the oldest and are evicted first). Both members are required when read.
struct SessionGraphDelta {
    std::vector<SessionMapNode> nodes;
    std::vector<SessionMapEdge> edges;
};
LUMETH_RECORD(SessionGraphDelta, nodes, edges)

// Compact JSON arrays of the records, all six members of each (none as null); "[]" for none.
std::string serialize_session_map_nodes(const std::vector<SessionMapNode>& nodes);
std::string serialize_session_map_edges(const std::vector<SessionMapEdge>& edges);

// The key under which a merge tells edges apart: from, relation type and to, untrimmed,
// joined by ":". Never stored (hidden edges are keyed by edge_hide_key).
std::string edge_merge_key(const SessionMapEdge& edge);

using HiddenSet = std::unordered_set<std::string>;

// Copies of the delta's visible items in order: a node is hidden when its id is in
// `hidden_nodes`; an edge when either end is, or its hide key is in `hidden_edge_keys`.
SessionGraphDelta remove_hidden_graph_items(const SessionGraphDelta& delta, const HiddenSet& hidden_nodes,
                                            const HiddenSet& hidden_edge_keys);

// Merges `delta` into `map` in place: a node whose id the map holds is dropped (the stored
// one stays as it is); a new node first evicts the oldest nodes (with every edge that
// touches them) until the map holds 49; an edge is kept only when both ends are in the map
// and its merge key is new, evicting the oldest edges down to 99 first. Gives what was
// appended, in order (also an item that a later eviction of the same merge removed again).
SessionGraphDelta merge_session_graph_delta(SessionGraphDelta& map, SessionGraphDelta delta);

// Merges the delta's visible items (against the hidden lists of the row as re-read inside
// the transaction) into the stored map of the session and vault, and gives what was
// appended. Unreadable stored JSON counts as empty and is overwritten; the hidden columns
// are never written. The failures are plain texts: "acquire: {}", "begin: {}", "reload:
// {}", "save: {}" and "commit: {}"; after a failure nothing stored has changed (the open
// transaction rolls back before the connection goes back to the pool).
Result<SessionGraphDelta, std::string> persist_session_graph(db::Pool& pool, const VaultId& vault_id,
                                                             const SessionId& session_id, const SessionGraphDelta& delta);

// The last at most 10 messages, oldest first, each "{role}: {content}" as stored.
std::vector<std::string> format_recent_messages(const std::vector<SessionMessage>& messages);

// The prompt's block of the nodes a map already holds: empty for none; otherwise "\n\n",
// "Existing graph nodes (id → name):\n" and per node "- {id} → {name}\n", the id cleaned to
// 64 characters and the name to 160 (llm::sanitize_prompt_line).
std::string format_existing_graph_nodes(const std::vector<SessionMapNode>& nodes);

}  // namespace lumeth::sessions
