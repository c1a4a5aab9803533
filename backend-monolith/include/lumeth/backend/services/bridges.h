// Bridge paths: how two entities of a vault are connected. A breadth-first search from the
// first entity over the vault's relations that are not rejected, in both directions, up to
// a depth of 4, finds a chain with the fewest relations to the second entity and the
// product of their confidences. The search is bounded (500 entities, 50 relations per
// entity) and says when a bound cut it short. Reads the graph through its area's header,
// writes nothing; the search state lives for one call. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::bridges {

inline constexpr std::int32_t kDefaultDepth = 3;
inline constexpr std::int32_t kMaxDepth = 4;
inline constexpr std::size_t kMaxVisited = 500;
inline constexpr std::int64_t kNeighboursPerEntity = 50;

// One entity on a path; the relation members say how it was reached from the previous hop
// (none on the first hop and on the two end entities of the answer).
struct BridgeHop {
    std::string entity_id;
    std::string canonical_name;
    std::string entity_type;
    std::optional<std::string> relation_type;
    std::optional<std::string> relation_direction;  // "forward" or "backward"
};
LUMETH_RECORD(BridgeHop, entity_id, canonical_name, entity_type, relation_type, relation_direction)

struct BridgePath {
    std::vector<BridgeHop> hops;  // from entity a to entity b
    double total_confidence = 1.0;
    std::uint64_t length = 0;  // hops, both ends included
};
LUMETH_RECORD(BridgePath, hops, total_confidence, length)

struct BridgesResponse {
    std::vector<BridgePath> paths;  // none or one
    BridgeHop entity_a;
    BridgeHop entity_b;
    // True when the entity cap or a neighbour list's row cap left part of the graph unseen,
    // so "no path" may only mean "none found within the bounds". The depth limit is not a cut.
    bool search_truncated = false;
};
LUMETH_RECORD(BridgesResponse, paths, entity_a, entity_b, search_truncated)

// The effective depth: 3 when absent, else clamped into 1..4.
std::int32_t effective_depth(std::optional<std::int32_t> max_depth);

// One entity of the vault. NotFound "Entity not found: {id}"; Internal "Entity fetch error: {}".
Result<BridgeHop, AppError> fetch_bridge_entity(db::Pool& pool, const VaultId& vault_id, const std::string& entity_id);

// The search between a and b (both read first, a before b) with the depth as given by
// effective_depth. Internal "Bridge BFS error: {}" for a failed neighbour query.
Result<BridgesResponse, AppError> find_bridges(db::Pool& pool, const VaultId& vault_id, const std::string& entity_id_a,
                                               const std::string& entity_id_b, std::int32_t depth);

}  // namespace lumeth::bridges
