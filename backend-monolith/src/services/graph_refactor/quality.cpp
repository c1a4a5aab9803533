/*
 * Measures how healthy a vault's graph is and finds groups of entities cut off from its main part.
 * compute_graph_quality gathers counts with SQL, passes them to the pure function
 * score_graph_quality and can store the result as a snapshot; quality_trend reads those snapshots
 * back in time order. find_entity_clusters works separately, loading entities and relations into
 * memory and walking them as an undirected graph. Superseded relations are left out throughout.
 */
#include "lumeth/backend/services/graph_refactor/quality.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "lumeth/base/ids.h"
#include "lumeth/base/rows.h"

namespace lumeth::graph_refactor {
namespace {

// Runs a query for a single number. A missing or null value counts as 0, while a database error is
// returned with the given context in front.
Result<std::int64_t, AppError> count_of(db::Connection& conn, std::string_view context, std::string_view sql,
                                        const std::string& vault_id) {
    auto value = conn.query_int(sql, vault_id);
    if (!value) return internal_error(context, value.error());
    return value->value_or(0);
}

// Converts to an integer without leaving its range, since casting an oversized float is undefined
// behaviour in C++. The upper test uses >= because the largest int64 rounds up to 2^63 as a float,
// one more than fits. NaN becomes 0, and 74.5 becomes 75.
std::int64_t saturating_round(float value) {
    if (std::isnan(value)) return 0;
    const float rounded = std::round(value);  // halves away from zero
    if (rounded >= static_cast<float>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max();
    if (rounded <= static_cast<float>(std::numeric_limits<std::int64_t>::min()))
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

struct NameRow {
    std::string entity_id;
    std::string canonical_name;
};
// The fields stand in the order of the selected columns, entity_id_from and entity_id_to, though
// their names differ.
LUMETH_RECORD(NameRow, entity_id, canonical_name)
struct EdgeRow {
    std::string from;
    std::string to;
};
LUMETH_RECORD(EdgeRow, from, to)

}  // namespace

// Each part runs towards 1 for a better graph, and the weights add up to 1, so the sum times 100
// is the score. With 10 entities, 9 relations all with evidence, 1 duplicate group, 2 orphans and
// average confidence 0.8, the parts are 0.2, 1, 0.9, 0.8 and 0.8, which give 0.04 + 0.25 + 0.18 +
// 0.12 + 0.16 = 0.75, so 75.
GraphQualityResult score_graph_quality(const GraphQualityCounts& c) {
    GraphQualityBreakdown b;
    b.total_entities = c.entities;
    b.total_relations = c.relations;
    const float n = static_cast<float>(c.entities);
    const float r = static_cast<float>(c.relations);
    // Number of unordered pairs, 45 for 10 entities. Below two entities it is set to 1 to avoid a
    // division by zero. Parallel relations can outnumber the pairs, hence the cap at 1 on the next
    // line.
    const float pairs = c.entities >= 2 ? static_cast<float>(c.entities * (c.entities - 1) / 2) : 1.0f;
    b.connection_density = std::min(r / pairs, 1.0f);
    b.evidence_coverage = c.relations > 0 ? static_cast<float>(c.relations_with_evidence) / r : 1.0f;
    // Despite the name, 1 means no duplicates, and the same holds for orphans below. The floor at
    // 0 is needed because groups can outnumber entities: 3 groups over 2 entities would give -0.5.
    b.duplicate_ratio = c.entities > 0 ? std::max(1.0f - static_cast<float>(c.duplicate_groups) / n, 0.0f) : 1.0f;
    b.orphan_ratio = c.entities > 0 ? std::max(1.0f - static_cast<float>(c.orphans) / n, 0.0f) : 1.0f;
    // Without any confidence values a neutral 0.5 is used. An empty graph therefore scores 70:
    // density adds nothing, evidence 25, duplicates 20, orphans 15 and confidence 10.
    b.confidence_distribution = c.average_confidence ? static_cast<float>(*c.average_confidence) : 0.5f;
    float s = 0.20f * b.connection_density;
    s = s + 0.25f * b.evidence_coverage;
    s = s + 0.20f * b.duplicate_ratio;
    s = s + 0.15f * b.orphan_ratio;
    s = s + 0.20f * b.confidence_distribution;
    s = s * 100.0f;
    return GraphQualityResult{saturating_round(s), b};
}

Result<GraphQualityResult, AppError> compute_graph_quality(db::Pool& pool, const std::string& vault_id,
                                                           bool store_snapshot) {
    auto conn = pool.acquire();
    if (!conn) return internal_error("quality entity count: ", conn.error());
    GraphQualityCounts c;
    c.entities = TRY(count_of(**conn, "quality entity count: ", "SELECT COUNT(*) FROM entity WHERE vault_id = ?", vault_id));
    c.relations = TRY(count_of(**conn, "quality relation count: ",
                               "SELECT COUNT(*) FROM relation WHERE vault_id = ? AND superseded_at IS NULL", vault_id));
    // Counts distinct relations because the join gives one row per piece of evidence. A relation
    // with three pieces counts once, which keeps the coverage from rising above 1.
    c.relations_with_evidence =
        TRY(count_of(**conn, "quality evidence: ",
                     "SELECT COUNT(DISTINCT re.relation_id) FROM relation_evidence re JOIN relation rr ON "
                     "rr.relation_id = re.relation_id WHERE rr.vault_id = ? AND rr.superseded_at IS NULL",
                     vault_id));
    // Counts groups, not surplus rows: three equal relations are one group. Direction and type are
    // part of the key, so A to B and B to A are not duplicates.
    c.duplicate_groups = TRY(count_of(**conn, "quality dup: ",
                                      "SELECT COUNT(*) FROM (SELECT 1 FROM relation WHERE vault_id = ? AND "
                                      "superseded_at IS NULL GROUP BY entity_id_from, entity_id_to, relation_type "
                                      "HAVING COUNT(*) > 1)",
                                      vault_id));
    // An orphan is a visible entity that no current relation leaves or enters.
    c.orphans = TRY(count_of(**conn, "quality orphan: ",
                             "SELECT COUNT(*) FROM entity e WHERE e.vault_id = ? AND e.is_hidden = 0 AND NOT EXISTS "
                             "(SELECT 1 FROM relation r WHERE r.vault_id = e.vault_id AND r.superseded_at IS NULL AND "
                             "r.entity_id_from = e.entity_id) AND NOT EXISTS (SELECT 1 FROM relation r WHERE "
                             "r.vault_id = e.vault_id AND r.superseded_at IS NULL AND r.entity_id_to = e.entity_id)",
                             vault_id));
    {
        auto stmt = (*conn)->prepare(
            "SELECT AVG(confidence) FROM relation WHERE vault_id = ? AND superseded_at IS NULL AND confidence IS NOT "
            "NULL");
        if (!stmt) return internal_error("quality avg conf: ", stmt.error());
        stmt->bind_all(vault_id);
        auto row = stmt->step();
        if (!row) return internal_error("quality avg conf: ", row.error());
        // AVG over no rows still returns one row, holding NULL, so the average stays unset and the
        // score falls back to its default.
        if (*row) c.average_confidence = stmt->optional_real(0);
    }
    GraphQualityResult result = score_graph_quality(c);
    // Once a snapshot is asked for, storing it is part of the call: if the insert fails, the
    // caller gets the error and not the score.
    if (store_snapshot) {
        auto stored = (*conn)->execute(
            "INSERT INTO graph_quality_snapshot (snapshot_id, vault_id, score, breakdown_json, created_at) VALUES "
            "(?, ?, ?, ?, datetime('now'))",
            new_uuid_v4(), vault_id, result.score, dump_json(encode_json(result.breakdown)));
        if (!stored) return internal_error("store quality snapshot: ", stored.error());
    }
    return result;
}

Result<std::vector<QualityTrendPoint>, AppError> quality_trend(db::Pool& pool, const std::string& vault_id,
                                                               std::optional<std::int64_t> days) {
    // Defaults to 30 days and is held between 1 and 365, so 0 becomes 1 and 1000 becomes 365. A
    // window of 7 reaches SQLite as the modifier "-7 days".
    const std::int64_t window = std::clamp<std::int64_t>(days.value_or(30), 1, 365);
    auto conn = pool.acquire();
    if (!conn) return internal_error("quality trend: ", conn.error());
    // Snapshots are stamped with datetime('now') too, so comparing the texts compares the times.
    // Those stamps have whole seconds, and rowid keeps snapshots from the same second in insertion
    // order.
    auto rows = db::query_rows<QualityTrendPoint>(
        **conn,
        "SELECT created_at, score FROM graph_quality_snapshot WHERE vault_id = ? AND created_at >= datetime('now', "
        "? || ' days') ORDER BY created_at ASC, rowid ASC",
        vault_id, "-" + std::to_string(window));
    if (!rows) return internal_error("quality trend: ", rows.error());
    return std::move(*rows);
}

Result<std::vector<EntityCluster>, AppError> find_entity_clusters(db::Pool& pool, const std::string& vault_id) {
    // An ordered map, so the walk below starts from entity ids in sorted order and gives the same
    // components in the same order for the same data.
    std::map<std::string, std::string> names;
    std::unordered_map<std::string, std::vector<std::string>> adjacency;
    {
        auto conn = pool.acquire();
        if (!conn) return internal_error("cluster entities: ", conn.error());
        auto rows = db::query_rows<NameRow>(
            **conn, "SELECT entity_id, canonical_name FROM entity WHERE vault_id = ? AND is_hidden = 0", vault_id);
        if (!rows) return internal_error("cluster entities: ", rows.error());
        for (auto& row : *rows) names.emplace(std::move(row.entity_id), std::move(row.canonical_name));
        auto edges = db::query_rows<EdgeRow>(
            **conn,
            "SELECT entity_id_from, entity_id_to FROM relation WHERE vault_id = ? AND superseded_at IS NULL "
            "ORDER BY rowid",
            vault_id);
        if (!edges) return internal_error("cluster edges: ", edges.error());
        for (const auto& edge : *edges) {
            // Stored in both directions, since a cluster depends on being linked at all and not on
            // which way the relation points.
            adjacency[edge.from].push_back(edge.to);
            adjacency[edge.to].push_back(edge.from);
        }
    }

    std::unordered_set<std::string> visited;
    std::vector<std::vector<std::string>> components;
    for (const auto& [start, name] : names) {
        if (visited.contains(start)) continue;
        std::vector<std::string> component;
        std::vector<std::string> stack{start};
        while (!stack.empty()) {
            std::string id = std::move(stack.back());
            stack.pop_back();
            // An entity can be pushed by several neighbours before it is popped, so it is checked
            // again here; without this it would be listed twice.
            if (visited.contains(id)) continue;
            visited.insert(id);
            if (auto it = adjacency.find(id); it != adjacency.end())
                for (const auto& next : it->second)
                    if (!visited.contains(next)) stack.push_back(next);
            component.push_back(std::move(id));
        }
        components.push_back(std::move(component));
    }
    // A graph in one piece, or an empty one, has nothing cut off. Leaving here also ensures that
    // the search for the largest component finds one.
    if (components.size() < 2) return std::vector<EntityCluster>{};

    std::size_t largest = 0;
    for (const auto& c : components) largest = std::max(largest, c.size());
    // On a tie the first component of the largest size is the main one, which is the one holding
    // the smallest starting id.
    const auto main_it = std::ranges::find_if(components, [&](const auto& c) { return c.size() == largest; });
    const std::unordered_set<std::string> main_set(main_it->begin(), main_it->end());

    std::vector<EntityCluster> out;
    auto conn = pool.acquire();
    for (const auto& component : components) {
        // Pairs and single entities are too small to report, and components as large as the main
        // one are passed over too. Sizes 5, 5, 3 and 1 yield just the cluster of 3.
        if (component.size() < 3 || component.size() >= largest) continue;
        const std::unordered_set<std::string> members(component.begin(), component.end());
        EntityCluster cluster;
        cluster.entity_ids = component;
        std::unordered_set<std::string> shared_seen;
        for (const auto& member : component) {
            // The walk can reach an entity that is not in names, such as a hidden one at the end
            // of a relation. Its id is listed without a name, so ids and names must not be paired
            // by position.
            if (auto it = names.find(member); it != names.end()) cluster.entity_names.push_back(it->second);
            // Shared mentions are an extra: without a connection or a statement the cluster is
            // still returned, with fewer or no such ids.
            if (!conn) continue;
            auto stmt = (*conn)->prepare(
                "SELECT DISTINCT em2.entity_id FROM entity_mention em1 JOIN entity_mention em2 ON em2.doc_id = "
                "em1.doc_id WHERE em1.entity_id = ? AND em2.entity_id != em1.entity_id ORDER BY em2.entity_id");
            if (!stmt) continue;
            stmt->bind_all(member);
            for (auto row = stmt->step(); row && *row; row = stmt->step()) {
                std::string id = stmt->text(0);
                // Keeps entities of the main component that occur in the same document as a
                // member, as hints for where the cluster could be linked. The insert comes last
                // and copies the id, so several members sharing one entity add it once and the
                // move below is still valid.
                if (main_set.contains(id) && !members.contains(id) && shared_seen.insert(id).second)
                    cluster.shared_mention_entity_ids.push_back(std::move(id));
            }
        }
        out.push_back(std::move(cluster));
    }
    return out;
}

}  // namespace lumeth::graph_refactor
