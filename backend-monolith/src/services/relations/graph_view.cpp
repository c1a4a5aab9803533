/*
 * Builds the graph of entities and relations for one vault, either outward from a centre entity or
 * from the strongest relations of the whole vault. Both ways in fill one Walk with filtered,
 * scored edges and hop distances; build_graph_view then attaches origin types, merges the edges,
 * drops those of low quality, loads nodes for the ends that remain and takes out hidden entities.
 * The SQL is put together from fragments whose values are bound by position, so each list of binds
 * has to follow the order of the placeholders in its finished statement, and that order differs
 * between the two ways in.
 */
#include "lumeth/backend/services/relations/graph_view.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "lumeth/backend/services/entities/transaction.h"
#include "lumeth/backend/services/relations/records.h"

namespace lumeth::relations {
namespace {

using entities::RelationStatus;
using Bind = std::variant<std::string, std::int64_t>;

// Ranks a bare status column, for the window in frontier_relations_statement, which reads
// candidate_rows and not the relation table. A status outside the four words ranks 0, below
// rejected.
constexpr std::string_view kStatusRankSql =
    "CASE status WHEN 'accepted' THEN 4 WHEN 'edited' THEN 3 WHEN 'inferred' THEN 2 WHEN 'rejected' THEN 1 ELSE 0 END";
// The same ranks over relation.status, for strongest_relations_statement. Keep the two alike, or
// the two ways in would order the same relations differently.
constexpr std::string_view kRelationStatusRankSql =
    "CASE relation.status WHEN 'accepted' THEN 4 WHEN 'edited' THEN 3 WHEN 'inferred' THEN 2 WHEN 'rejected' THEN 1 "
    "ELSE 0 END";

// A piece of SQL with the values of its placeholders, in order.
struct Fragment {
    std::string sql;
    // One value for each placeholder of `sql`; a statement that contains the SQL twice needs these
    // values twice, as in load_nodes.
    std::vector<std::string> binds;
};

// D: " AND <scope on d.project_id>", or nothing for the whole vault.
Fragment document_condition(const scope::ScopeFilter& scope) {
    auto scoped = scope::sql_in_placeholders(scope, "d.project_id");
    if (scoped.sql.empty()) return {};
    // The leading AND lets the text be appended to a WHERE that already has a condition; the alias
    // d must be the document table there.
    return {" AND " + scoped.sql, std::move(scoped.binds)};
}

// R: under every scope but the whole vault, an evidence anchor of the relation in a live
// document of the scope (relations without evidence drop out).
Fragment relation_condition(const scope::ScopeFilter& scope) {
    // Leaves before the EXISTS is built: in the whole vault a relation stays in even with no
    // evidence at all.
    if (std::holds_alternative<scope::All>(scope)) return {};
    auto scoped = scope::sql_in_placeholders(scope, "d2.project_id");
    Fragment r;
    r.sql =
        " AND EXISTS (SELECT 1 FROM relation_evidence re2 JOIN anchor a2 ON a2.anchor_id = re2.anchor_id JOIN document "
        "d2 ON d2.doc_id = a2.doc_id WHERE re2.relation_id = relation.relation_id AND d2.deleted_at IS NULL";
    // If the scope gives no SQL, the live document is still demanded and just the project test
    // falls away.
    if (!scoped.sql.empty()) r.sql += " AND " + scoped.sql;
    r.sql += ")";
    r.binds = std::move(scoped.binds);
    return r;
}

// The evidence of a relation in live documents under D, as a correlated subquery.
std::string evidence_count_column(const Fragment& d) {
    // Correlated on relation.relation_id, so the enclosing query must have the table under its
    // full name. Evidence in deleted or out-of-scope documents adds nothing, which can leave a
    // count of 0. The binds of `d` belong at the place where this column stands in the finished
    // statement.
    return "(SELECT COUNT(*) FROM relation_evidence re JOIN anchor a ON a.anchor_id = re.anchor_id JOIN document d ON "
           "d.doc_id = a.doc_id WHERE re.relation_id = relation.relation_id AND d.deleted_at IS NULL" +
           d.sql + ") AS evidence_count";
}

// Each string becomes the text alternative of Bind, so scope values and numbers can share one list
// in placeholder order.
void add_texts(std::vector<Bind>& binds, const std::vector<std::string>& values) {
    binds.insert(binds.end(), values.begin(), values.end());
}

// Binds from index 1 up, as SQLite numbers its parameters. Visiting the variant picks the text or
// the integer overload, so numbers reach the SQL as numbers.
Result<db::Stmt, AppError> prepared(db::Connection& conn, const std::string& sql, const std::vector<Bind>& binds) {
    auto stmt = conn.prepare_uncached(sql);
    if (!stmt) return lumeth::database_error(stmt.error());
    int index = 1;
    for (const auto& value : binds) std::visit([&](const auto& v) { stmt->bind(index++, v); }, value);
    return std::move(*stmt);
}

// Runs the statement and hands every row to `read`.
template <typename Read>
Result<void, AppError> for_each_row(db::Connection& conn, const std::string& sql, const std::vector<Bind>& binds,
                                    Read read) {
    auto stmt = TRY(prepared(conn, sql, binds));
    while (true) {
        auto row = stmt.step();
        if (!row) return lumeth::database_error(row.error());
        if (!*row) return {};
        // The next step moves the statement on, so `read` has to take what it needs within this
        // call. Rows handed over before a later failure stay with the caller.
        read(stmt);
    }
}

// One relation row: relation_id, entity_id_from, entity_id_to, relation_type, status,
// confidence, created_at, evidence_count from column `first` on.
struct RelationRow {
    std::string relation_id;
    std::string entity_id_from;
    std::string entity_id_to;
    std::string relation_type;
    std::string status;
    // May be absent; the SQL ranking and the floor in working_edge both count that as 0.
    std::optional<float> confidence;
    std::string created_at;
    std::int32_t evidence_count = 0;
};

// `first` is 0 for the vault statement and 1 for the frontier statement, whose column 0 is the
// entity the relation was reached from.
RelationRow read_relation_row(const db::Stmt& stmt, int first) {
    RelationRow row;
    row.relation_id = stmt.text(first);
    row.entity_id_from = stmt.text(first + 1);
    row.entity_id_to = stmt.text(first + 2);
    row.relation_type = stmt.text(first + 3);
    row.status = stmt.text(first + 4);
    row.confidence = get_confidence_column(stmt);
    row.created_at = stmt.text(first + 6);
    row.evidence_count = static_cast<std::int32_t>(stmt.int64(first + 7));
    return row;
}

// The relation row filter shared by both ways in: rejected relations unless asked for, and
// inferred ones below the confidence floor (an absent confidence counting as 0). Gives the
// working edge of a kept row, scored as a single relation.
std::optional<WorkingEdge> working_edge(RelationRow row, const GraphViewParams& params, const Instant& now) {
    auto status = entities::parse_relation_status(row.status);
    // A status word that does not parse counts as inferred, so the confidence floor applies to
    // that row too.
    const RelationStatus s = status ? *status : RelationStatus::Inferred;
    if (s == RelationStatus::Rejected && !params.include_rejected) return std::nullopt;
    // With a floor of 0.5, an inferred relation at 0.5 stays, while one at 0.4 or without a
    // confidence goes. Accepted and edited relations pass whatever their confidence.
    if (s == RelationStatus::Inferred && params.min_confidence &&
        *params.min_confidence > row.confidence.value_or(0.0f))
        return std::nullopt;
    WorkingEdge edge;
    edge.relation_id = std::move(row.relation_id);
    edge.from_entity_id = std::move(row.entity_id_from);
    edge.to_entity_id = std::move(row.entity_id_to);
    edge.relation_type = std::move(row.relation_type);
    edge.status = s;
    edge.confidence = row.confidence;
    edge.evidence_count = row.evidence_count;
    edge.merged_relation_count = 1;
    edge.created_at = std::move(row.created_at);
    // Scored from the edge, because the strings of `row` have been moved out by now. The 1 is the
    // merged relation count, as no merging has happened yet.
    edge.quality_score = score_graph_edge(s, edge.confidence, edge.evidence_count, 1, edge.created_at, now);
    return edge;
}

// What either way in hands to build_graph_view. `hops` can lack an end of an edge: once the
// visited limit is reached, or for vault entities outside the top ones. Such an entity becomes a
// node without a hop distance.
struct Walk {
    std::unordered_set<std::string> visited;
    std::unordered_map<std::string, std::int32_t> hops;
    std::vector<WorkingEdge> edges;
};

// Breadth-first search with one statement for each level. With depth 2 the first pass reads the
// centre's relations and gives its neighbours hop 1, and the second reads theirs and gives new
// entities hop 2. With depth 0 no statement runs and the walk holds the centre alone.
Result<void, AppError> expand_from_centre(db::Connection& conn, const GraphViewParams& params, const std::string& centre,
                                          const Instant& now, Walk& walk) {
    walk.visited.insert(centre);
    walk.hops[centre] = 0;
    std::vector<std::string> frontier{centre};
    std::unordered_set<std::string> seen_relations;
    const Fragment d = document_condition(params.scope);
    const Fragment r = relation_condition(params.scope);
    for (std::int32_t h = 0; h < params.depth && !frontier.empty() && walk.visited.size() < kMaxVisitedEntities &&
                             walk.edges.size() < kMaxWorkingEdges;
         ++h) {
        std::vector<std::string> next;
        std::vector<Bind> binds;
        for (std::size_t i = 0; i < frontier.size(); ++i) {
            binds.emplace_back(frontier[i]);
            // The position in the frontier, bound as a number so that batch_order sorts 2 before
            // 10; as text it would be the other way round.
            binds.emplace_back(static_cast<std::int64_t>(i));
        }
        // Placeholder order of frontier_relations_statement: the frontier pairs, the evidence
        // count's scope, the vault, the relation's scope, the limit for each entity.
        add_texts(binds, d.binds);
        binds.emplace_back(params.vault_id.str());
        add_texts(binds, r.binds);
        binds.emplace_back(kRelationsPerEntity);

        std::vector<std::pair<std::string, RelationRow>> rows;
        TRY(for_each_row(conn, frontier_relations_statement(frontier.size(), params.scope), binds,
                         [&](const db::Stmt& stmt) { rows.emplace_back(stmt.text(0), read_relation_row(stmt, 1)); }));
        for (auto& [current, row] : rows) {
            // A relation between two frontier entities comes back once for each of them, and one
            // from an earlier level comes back from its other end. The id is recorded before the
            // filters, so a dropped relation is not looked at again.
            if (!seen_relations.insert(row.relation_id).second) continue;
            if (walk.edges.size() >= kMaxWorkingEdges) break;
            auto edge = working_edge(std::move(row), params, now);
            if (!edge) continue;
            // A reference into `edge`, so the edge may be moved into the walk only after its last
            // use below.
            const std::string& neighbour =
                current == edge->from_entity_id ? edge->to_entity_id : edge->from_entity_id;
            // Past the visited limit the edge is still kept, but its new end gets no hop and is
            // not expanded.
            if (walk.visited.size() < kMaxVisitedEntities && !walk.visited.contains(neighbour)) {
                walk.visited.insert(neighbour);
                walk.hops[neighbour] = h + 1;
                // Neighbours found on the last level are not queued, as no further pass would read
                // them.
                if (h < params.depth - 1) next.push_back(neighbour);
            }
            walk.edges.push_back(std::move(*edge));
        }
        frontier = std::move(next);
    }
    return {};
}

// Two independent reads: the most mentioned entities get hop 0, and the strongest relations give
// the edges. A top entity becomes a node only if a remaining edge ends in it, since
// build_graph_view takes nodes from the edges.
Result<void, AppError> strongest_of_vault(db::Connection& conn, const GraphViewParams& params, const Instant& now,
                                          Walk& walk) {
    const std::string hidden = params.include_hidden ? "" : " AND e.is_hidden = 0";
    std::string top;
    std::vector<Bind> top_binds{params.vault_id.str()};
    if (std::holds_alternative<scope::All>(params.scope)) {
        // The left joins keep entities without mentions, and COUNT(d.doc_id) skips the nulls that
        // deleted documents leave, so such entities rank with a count of 0.
        top = "SELECT e.entity_id FROM entity e LEFT JOIN entity_mention em ON em.entity_id = e.entity_id LEFT JOIN "
              "document d ON d.doc_id = em.doc_id AND d.deleted_at IS NULL WHERE e.vault_id = ?" +
              hidden + " GROUP BY e.entity_id ORDER BY COUNT(d.doc_id) DESC, e.created_at DESC LIMIT " +
              std::to_string(kTopEntities);
    } else {
        const auto in_scope = scope::sql_in_placeholders(params.scope, "d.project_id");
        const auto counted = scope::sql_in_placeholders(params.scope, "d2.project_id");
        // Under a scope an entity needs at least one mention in a live document of it. The scope
        // stands twice, as d in the test and as d2 in the ordering, and so its values are bound
        // twice.
        top = "SELECT e.entity_id FROM entity e WHERE e.vault_id = ?" + hidden +
              " AND EXISTS (SELECT 1 FROM entity_mention em JOIN document d ON d.doc_id = em.doc_id WHERE em.entity_id = "
              "e.entity_id AND d.deleted_at IS NULL" +
              (in_scope.sql.empty() ? "" : " AND " + in_scope.sql) +
              ") ORDER BY (SELECT COUNT(*) FROM entity_mention em2 JOIN document d2 ON d2.doc_id = em2.doc_id WHERE "
              "em2.entity_id = e.entity_id AND d2.deleted_at IS NULL" +
              (counted.sql.empty() ? "" : " AND " + counted.sql) + ") DESC, e.created_at DESC LIMIT " +
              std::to_string(kTopEntities);
        add_texts(top_binds, in_scope.binds);
        add_texts(top_binds, counted.binds);
    }
    TRY(for_each_row(conn, top, top_binds, [&](const db::Stmt& stmt) {
        const std::string id = stmt.text(0);
        walk.visited.insert(id);
        walk.hops[id] = 0;
    }));

    const Fragment d = document_condition(params.scope);
    const Fragment r = relation_condition(params.scope);
    std::vector<Bind> binds{params.vault_id.str()};
    // Relation scope before evidence scope, the reverse of the frontier statement: here the
    // relation filter stands in the first CTE and the evidence count in the outer SELECT.
    add_texts(binds, r.binds);
    add_texts(binds, d.binds);
    std::vector<RelationRow> rows;
    TRY(for_each_row(conn, strongest_relations_statement(params.scope), binds,
                     [&](const db::Stmt& stmt) { rows.push_back(read_relation_row(stmt, 0)); }));
    // Filtering comes after the statement's LIMIT, so fewer than kTopRelations edges may remain.
    for (auto& row : rows)
        if (auto edge = working_edge(std::move(row), params, now)) walk.edges.push_back(std::move(*edge));
    return {};
}

// Looks up document types by relation id, before the merge, while each edge still stands for one
// relation. An edge with no live evidence gets no row and keeps its origin_types as they were.
Result<void, AppError> attach_origin_types(db::Connection& conn, const VaultId& vault_id,
                                           std::vector<WorkingEdge>& edges) {
    std::map<std::string, std::vector<std::string>> origins;
    for (std::size_t start = 0; start < edges.size(); start += kOriginBatch) {
        // The last batch may be short, so the placeholders are counted from end - start and not
        // from kOriginBatch.
        const std::size_t end = std::min(edges.size(), start + kOriginBatch);
        std::vector<Bind> binds;
        for (std::size_t i = start; i < end; ++i) binds.emplace_back(edges[i].relation_id);
        binds.emplace_back(vault_id.str());
        const std::string sql =
            "SELECT re.relation_id, GROUP_CONCAT(DISTINCT d.doc_type) AS origin_types FROM relation_evidence re JOIN "
            "anchor a ON a.anchor_id = re.anchor_id JOIN document d ON d.doc_id = a.doc_id WHERE re.relation_id IN (" +
            db::placeholders(end - start) + ") AND d.vault_id = ? AND d.deleted_at IS NULL GROUP BY re.relation_id";
        TRY(for_each_row(conn, sql, binds, [&](const db::Stmt& stmt) {
            origins[stmt.text(0)] = parse_origin_types(stmt.optional_text(1));
        }));
    }
    for (auto& edge : edges)
        if (auto it = origins.find(edge.relation_id); it != origins.end()) edge.origin_types = it->second;
    return {};
}

// Reads the nodes in batches of ids. The inner join and the vault test mean that an id with no
// entity in this vault yields no node. The rows come in no set order; build_graph_view sorts them.
Result<std::vector<GraphViewNode>, AppError> load_nodes(db::Connection& conn, const GraphViewParams& params,
                                                        const std::vector<std::string>& ids,
                                                        const std::unordered_map<std::string, std::int32_t>& hops) {
    const Fragment d = document_condition(params.scope);
    // Goes into the statement twice, for the mention count and for the origin types, each time
    // with its own vault and scope values.
    const std::string mentions = " FROM entity_mention em JOIN document d ON d.doc_id = em.doc_id WHERE em.entity_id = "
                                 "e.entity_id AND d.deleted_at IS NULL AND d.vault_id = ?" +
                                 d.sql;
    std::vector<GraphViewNode> nodes;
    for (std::size_t start = 0; start < ids.size(); start += kNodeBatch) {
        const std::size_t end = std::min(ids.size(), start + kNodeBatch);
        std::string values;
        std::vector<Bind> binds;
        for (std::size_t i = start; i < end; ++i) {
            values += i == start ? "(?)" : ", (?)";
            binds.emplace_back(ids[i]);
        }
        // After the ids: vault and scope for the count, the same again for the types, then the
        // vault of the outer WHERE.
        binds.emplace_back(params.vault_id.str());
        add_texts(binds, d.binds);
        binds.emplace_back(params.vault_id.str());
        add_texts(binds, d.binds);
        binds.emplace_back(params.vault_id.str());
        // The language is that of a verified alias if there is one, then of the lowest rowid; an
        // entity without aliases gets 'en'.
        const std::string sql =
            "WITH chunk_ids(entity_id) AS (VALUES " + values +
            ") SELECT e.entity_id, e.canonical_name, e.entity_type, e.ds_kind, e.is_hidden, e.is_graph_anchor, "
            "COALESCE((SELECT ea.language_code FROM entity_alias ea WHERE ea.entity_id = e.entity_id ORDER BY "
            "ea.is_verified DESC, ea.rowid ASC LIMIT 1), 'en') AS language_code, COALESCE((SELECT COUNT(*)" +
            mentions + "), 0) AS mention_count, (SELECT GROUP_CONCAT(DISTINCT d.doc_type)" + mentions +
            ") AS origin_types FROM chunk_ids JOIN entity e ON e.entity_id = chunk_ids.entity_id WHERE e.vault_id = ?";
        TRY(for_each_row(conn, sql, binds, [&](const db::Stmt& stmt) {
            GraphViewNode node;
            node.entity_id = stmt.text(0);
            node.canonical_name = stmt.text(1);
            node.entity_type = entities::parse_entity_type(stmt.text(2)).value_or(entities::EntityType::Other);
            node.ds_kind = stmt.text(3);
            node.is_hidden = stmt.boolean(4);
            node.is_graph_anchor = stmt.boolean(5);
            node.language_code = stmt.text(6);
            node.mention_count = static_cast<std::int32_t>(stmt.int64(7));
            node.origin_types = parse_origin_types(stmt.optional_text(8));
            if (auto it = hops.find(node.entity_id); it != hops.end()) node.hop_distance = it->second;
            nodes.push_back(std::move(node));
        }));
    }
    return nodes;
}

// Entities with a hop first (lower first), then anchors, more mentions, name and id.
bool node_before(const GraphViewNode& a, const GraphViewNode& b) {
    if (a.hop_distance.has_value() != b.hop_distance.has_value()) return a.hop_distance.has_value();
    // Both hops are present or both absent after the test above, so checking one is enough before
    // reading the two.
    if (a.hop_distance && *a.hop_distance != *b.hop_distance) return *a.hop_distance < *b.hop_distance;
    if (a.is_graph_anchor != b.is_graph_anchor) return a.is_graph_anchor;
    if (a.mention_count != b.mention_count) return a.mention_count > b.mention_count;
    if (a.canonical_name != b.canonical_name) return a.canonical_name < b.canonical_name;
    // The id settles what is left, so equal names still sort the same way on every call.
    return a.entity_id < b.entity_id;
}

// The values are given by position and must keep the order GraphViewEdge expects.
GraphViewEdge view_edge(WorkingEdge&& edge) {
    return GraphViewEdge{std::move(edge.relation_id),
                         std::move(edge.from_entity_id),
                         std::move(edge.to_entity_id),
                         std::move(edge.relation_type),
                         edge.status,
                         edge.confidence,
                         edge.evidence_count,
                         edge.merged_relation_count,
                         std::move(edge.created_at),
                         edge.quality_score,
                         std::move(edge.origin_types)};
}

}  // namespace

// Binds: the vault, the relation's scope, the evidence count's scope. With fewer than 500
// relations `cut` is empty and NOT EXISTS lets all through. Row values compare left to right, so
// (3, 0.1) is above (2, 0.9). If places 480 to 650 share the key of the 500th, all 650 have their
// evidence counted, and evidence, then time, picks 21 of those 171.
std::string strongest_relations_statement(const scope::ScopeFilter& scope) {
    // The order is status rank, confidence, evidence, time. Counting the evidence of every
    // relation of the vault to order by it costs most of the statement, so the relations
    // are first keyed by status rank and confidence alone; only those at or above the key
    // of the 500th (ties included, the evidence decides among them) have their evidence
    // counted. The answer is the same as ordering all of them.
    return "WITH keyed AS MATERIALIZED (SELECT relation.relation_id AS relation_id, " +
           std::string(kRelationStatusRankSql) +
           " AS status_rank, COALESCE(relation.confidence, 0) AS rank_confidence FROM relation WHERE relation.vault_id "
           "= ?" +
           relation_condition(scope).sql +
           "), cut AS (SELECT status_rank, rank_confidence FROM keyed ORDER BY status_rank DESC, rank_confidence DESC "
           "LIMIT 1 OFFSET " +
           std::to_string(kTopRelations - 1) +
           ") SELECT relation.relation_id, relation.entity_id_from, relation.entity_id_to, relation.relation_type, "
           "relation.status, relation.confidence, relation.created_at, " +
           evidence_count_column(document_condition(scope)) +
           " FROM keyed JOIN relation ON relation.relation_id = keyed.relation_id WHERE NOT EXISTS (SELECT 1 FROM cut) "
           "OR (keyed.status_rank, keyed.rank_confidence) >= (SELECT status_rank, rank_confidence FROM cut) ORDER BY "
           "keyed.status_rank DESC, keyed.rank_confidence DESC, evidence_count DESC, relation.created_at DESC LIMIT " +
           std::to_string(kTopRelations);
}

// Ranks the relations of each frontier entity separately, so one with very many cannot crowd out
// the others. Rows come in frontier order, then by rank, which means the limits in
// expand_from_centre are used up by earlier entities first. The OR join gives a relation from an
// entity to itself once.
std::string frontier_relations_statement(std::size_t frontier_size, const scope::ScopeFilter& scope) {
    std::string values;
    // An empty frontier would leave VALUES without a row, which is not valid SQL; the loop in
    // expand_from_centre stops before that.
    for (std::size_t i = 0; i < frontier_size; ++i) values += i == 0 ? "(?, ?)" : ", (?, ?)";
    return "WITH current(entity_id, batch_order) AS (VALUES " + values +
           "), candidate_rows AS MATERIALIZED (SELECT current.entity_id AS current_entity_id, current.batch_order AS batch_order, "
           "relation.relation_id AS relation_id, relation.entity_id_from AS entity_id_from, relation.entity_id_to AS "
           "entity_id_to, relation.relation_type AS relation_type, relation.status AS status, relation.confidence AS "
           "confidence, relation.created_at AS created_at, " +
           evidence_count_column(document_condition(scope)) +
           " FROM current JOIN relation ON (relation.entity_id_from = current.entity_id OR relation.entity_id_to = "
           "current.entity_id) WHERE relation.vault_id = ?" +
           relation_condition(scope).sql +
           "), ranked AS (SELECT candidate_rows.*, ROW_NUMBER() OVER (PARTITION BY current_entity_id ORDER BY " +
           std::string(kStatusRankSql) +
           " DESC, COALESCE(confidence, 0) DESC, evidence_count DESC, created_at DESC) AS entity_rank FROM "
           "candidate_rows) SELECT current_entity_id, relation_id, entity_id_from, entity_id_to, relation_type, status, "
           "confidence, created_at, evidence_count FROM ranked WHERE entity_rank <= ? ORDER BY batch_order ASC, "
           "entity_rank ASC";
}

Result<GraphView, AppError> build_graph_view(db::Pool& pool, const GraphViewParams& params) {
    // Read once, so that single and merged edges are scored against the same time.
    const Instant now = to_instant(std::chrono::system_clock::now());
    auto conn = TRY(entities::read_connection(pool));
    Walk walk;
    if (params.centre) {
        // The centre must belong to this vault; an id from another one is reported as not found.
        auto found = conn->exists("SELECT entity_id FROM entity WHERE entity_id = ? AND vault_id = ?", *params.centre,
                                  params.vault_id.str());
        if (!found) return lumeth::database_error(found.error());
        if (!*found) return std::unexpected(AppError::not_found("Center entity not found: " + *params.centre));
        TRY(expand_from_centre(*conn, params, *params.centre, now, walk));
    } else {
        TRY(strongest_of_vault(*conn, params, now, walk));
    }

    if (!walk.edges.empty()) TRY(attach_origin_types(*conn, params.vault_id, walk.edges));
    std::vector<WorkingEdge> edges = merge_graph_edges(std::move(walk.edges), now);
    // Comes after the merge, so the floor tests the merged edge's score. A score equal to the
    // floor stays.
    if (params.min_quality)
        std::erase_if(edges, [&](const WorkingEdge& e) { return e.quality_score < *params.min_quality; });

    // The nodes: the ends of the remaining edges, and the centre.
    std::set<std::string> node_ids;
    for (const auto& edge : edges) {
        node_ids.insert(edge.from_entity_id);
        node_ids.insert(edge.to_entity_id);
    }
    // Keeps a centre without remaining edges in the view as a lone node.
    if (params.centre) node_ids.insert(*params.centre);
    auto nodes = TRY(load_nodes(*conn, params, {node_ids.begin(), node_ids.end()}, walk.hops));

    if (!params.include_hidden) {
        std::unordered_set<std::string> hidden;
        for (const auto& node : nodes)
            if (node.is_hidden) hidden.insert(node.entity_id);
        if (!hidden.empty()) {
            // Edges go with their hidden ends, so none points to a removed node. The other end
            // stays: if B is hidden in A-B, A remains even with no edge left. A hidden centre is
            // removed as well.
            std::erase_if(edges, [&](const WorkingEdge& e) {
                return hidden.contains(e.from_entity_id) || hidden.contains(e.to_entity_id);
            });
            std::erase_if(nodes, [](const GraphViewNode& n) { return n.is_hidden; });
        }
    }
    std::sort(nodes.begin(), nodes.end(), node_before);

    GraphView view;
    view.nodes = std::move(nodes);
    view.edges.reserve(edges.size());
    for (auto& edge : edges) view.edges.push_back(view_edge(std::move(edge)));
    return view;
}

}  // namespace lumeth::relations
