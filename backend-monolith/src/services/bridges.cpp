/*
 * Searches for a chain of relations that links two entities, going breadth first from the first
 * one. find_bridges records in a trail how each entity was first reached, and walk_back follows
 * that trail from the second entity to the first to build the path. An answer holds at most one
 * path, one with the fewest hops among the relations read. Limits on depth, visited entities and
 * neighbours per entity bound the work, and search_truncated reports when one of the latter two
 * may have hidden a link.
 */
#include "lumeth/backend/services/bridges.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "lumeth/backend/services/entities/graph_reads.h"
#include "lumeth/backend/services/entities/transaction.h"

namespace lumeth::bridges {
namespace {

// How the search reached an entity.
struct BridgeVisit {
    // Empty only for the start entity, which is how walk_back knows where to stop.
    std::optional<std::string> parent;
    std::optional<std::string> relation_type;
    // "forward" when the relation runs from the parent to this entity, "backward" when it runs the
    // other way.
    std::optional<std::string> direction;
    // The start entity keeps 1.0, which leaves the product along the path unchanged.
    double confidence = 1.0;
};

// Leaves the relation fields empty, because they depend on the path; walk_back fills them in.
Result<BridgeHop, AppError> fetch_entity(db::Connection& conn, const VaultId& vault_id, const std::string& entity_id) {
    auto row = entities::find_vault_entity(conn, vault_id, entity_id);
    if (!row) return lumeth::internal_error("Entity fetch error: ", row.error());
    if (!*row) return std::unexpected(AppError::not_found("Entity not found: " + entity_id));
    return BridgeHop{std::move((*row)->entity_id), std::move((*row)->canonical_name), std::move((*row)->entity_type),
                     std::nullopt, std::nullopt};
}

// The path from a to b through the trail, with the product of its confidences.
Result<BridgePath, AppError> walk_back(db::Connection& conn, const VaultId& vault_id,
                                       const std::unordered_map<std::string, BridgeVisit>& trail, const BridgeHop& a,
                                       const BridgeHop& b) {
    BridgePath path;
    double confidence = 1.0;
    std::string current = b.entity_id;
    while (true) {
        const auto it = trail.find(current);
        if (it == trail.end()) return std::unexpected(AppError::internal("BFS path reconstruction error"));
        const BridgeVisit& visit = it->second;
        BridgeHop hop;
        // Both ends were fetched before the search, so only the entities between them cost a
        // query.
        if (current == a.entity_id)
            hop = a;
        else if (current == b.entity_id)
            hop = b;
        else
            hop = TRY(fetch_entity(conn, vault_id, current));
        // Each hop carries the relation that led to it, so the first hop of the finished path has
        // none.
        hop.relation_type = visit.relation_type;
        hop.relation_direction = visit.direction;
        path.hops.push_back(std::move(hop));
        // Two relations with confidences 0.9 and 0.8 give 1.0 * 0.9 * 0.8 = 0.72.
        confidence *= visit.confidence;
        if (!visit.parent) break;
        current = *visit.parent;
    }
    std::reverse(path.hops.begin(), path.hops.end());
    path.total_confidence = confidence;
    // Counts entities, not relations: two directly linked entities give a length of 2.
    path.length = path.hops.size();
    return path;
}

}  // namespace

// A request of 0 or less becomes 1 and one above kMaxDepth becomes kMaxDepth.
std::int32_t effective_depth(std::optional<std::int32_t> max_depth) {
    return max_depth ? std::clamp(*max_depth, 1, kMaxDepth) : kDefaultDepth;
}

Result<BridgeHop, AppError> fetch_bridge_entity(db::Pool& pool, const VaultId& vault_id, const std::string& entity_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Entity fetch error: ", conn.error());
    return fetch_entity(**conn, vault_id, entity_id);
}

Result<BridgesResponse, AppError> find_bridges(db::Pool& pool, const VaultId& vault_id, const std::string& entity_id_a,
                                               const std::string& entity_id_b, std::int32_t depth_limit) {
    auto conn = TRY(entities::read_connection(pool));
    BridgesResponse answer;
    answer.entity_a = TRY(fetch_entity(*conn, vault_id, entity_id_a));
    answer.entity_b = TRY(fetch_entity(*conn, vault_id, entity_id_b));

    std::unordered_set<std::string> visited{entity_id_a};
    std::deque<std::string> queue{entity_id_a};
    std::unordered_map<std::string, BridgeVisit> trail{{entity_id_a, BridgeVisit{}}};
    bool found = false;
    std::int32_t depth = 0;
    while (!queue.empty() && depth < depth_limit && visited.size() < kMaxVisited) {
        ++depth;
        // The queue grows while the level is worked off, so its size is fixed here; otherwise
        // entities of the next level would be counted at this depth.
        const std::size_t level = queue.size();
        for (std::size_t i = 0; i < level && !queue.empty(); ++i) {
            const std::string current = std::move(queue.front());
            queue.pop_front();
            // Checked between entities only, so the neighbours of one entity can still push the
            // count past the cap.
            if (visited.size() >= kMaxVisited) {
                answer.search_truncated = true;  // this entity and the rest of the level stay unexpanded
                break;
            }
            auto rows = entities::relation_neighbours(*conn, vault_id, current, kNeighboursPerEntity);
            if (!rows) return lumeth::internal_error("Bridge BFS error: ", rows.error());
            // A full batch may mean that more neighbours were left out, so the flag is also set
            // when there were exactly this many.
            if (static_cast<std::int64_t>(rows->size()) >= kNeighboursPerEntity) answer.search_truncated = true;
            for (auto& row : *rows) {
                // Must be worked out before the next line moves one of the two IDs away.
                const bool forward = row.entity_id_from == current;
                std::string neighbour = forward ? std::move(row.entity_id_to) : std::move(row.entity_id_from);
                // The first way to reach an entity wins, which keeps the path short. A later
                // relation to it is ignored even if its confidence is higher.
                if (visited.contains(neighbour)) continue;
                visited.insert(neighbour);
                queue.push_back(neighbour);
                if (neighbour == entity_id_b) found = true;
                trail.insert_or_assign(std::move(neighbour),
                                       BridgeVisit{current, std::move(row.relation_type),
                                                   std::string(forward ? "forward" : "backward"), row.confidence});
            }
        }
        // Tested once the level is done. The rest of the level cannot change the path, since
        // visited entities keep their trail entry.
        if (found) {
            answer.paths.push_back(TRY(walk_back(*conn, vault_id, trail, answer.entity_a, answer.entity_b)));
            return answer;
        }
    }
    // Entities still waiting below the depth limit when the entity cap ended the search.
    if (!queue.empty() && depth < depth_limit && visited.size() >= kMaxVisited) answer.search_truncated = true;
    // Finding no link is a successful answer with both entities and an empty list of paths.
    return answer;
}

}  // namespace lumeth::bridges
