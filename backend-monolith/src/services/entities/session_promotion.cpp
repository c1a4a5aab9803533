/*
 * Copies the nodes and edges of a session's map into one vault's entity and relation tables, in a
 * single transaction held under that vault's graph lock. Nodes go first: an edge names its ends by
 * map id, and these are resolved through the nodes' trimmed names with the alias query that also
 * decides whether a node is new. An edge is skipped when an end can't be resolved or the relation
 * is already known. A new relation may also get a quote from the user's messages as evidence. An
 * error passed up by TRY leaves before the commit.
 */
#include "lumeth/backend/services/entities/session_promotion.h"

#include <limits>

#include "lumeth/backend/kg/entity_types.h"
#include "lumeth/backend/services/anchors.h"
#include "lumeth/backend/services/entities/vault_lock.h"
#include "lumeth/backend/services/relation_normalize/relation_normalize.h"
#include "lumeth/base/unicode.h"

namespace lumeth::entities {
namespace {

// From the alias index to the entity: left to itself the planner walks every entity of the
// vault for each lookup, which made a full map's merge hold the write lock for over a
// second in a vault of 10,000 entities.
constexpr std::string_view kFindByAlias =
    "SELECT e.entity_id FROM entity_alias ea CROSS JOIN entity e ON e.entity_id = ea.entity_id WHERE e.vault_id = ? "
    "AND ea.alias_text = ? COLLATE NOCASE LIMIT 1";

// The first match wins when ids repeat. The pointer refers into the caller's vector, so it holds
// only while that vector is unchanged; null means no node has the id.
const sessions::SessionMapNode* first_node(const std::vector<sessions::SessionMapNode>& nodes, const std::string& id) {
    for (const auto& n : nodes)
        if (n.entity_id == id) return &n;
    return nullptr;
}

// An existing relation between the two entities in this direction whose normalised type is
// `type` and that is live, rejected or superseded.
db::DbResult<bool> relation_exists(db::Connection& conn, const std::string& vault, const std::string& from,
                                   const std::string& to, const std::string& type) {
    // The type can't be part of the WHERE clause: stored labels may not be normalised, so the rows
    // between the two entities are read and normalised one by one.
    auto stmt = TRY(conn.prepare(
        "SELECT relation_type, status, superseded_at FROM relation WHERE vault_id = ? AND entity_id_from = ? AND "
        "entity_id_to = ? ORDER BY created_at DESC"));
    stmt.bind_all(vault, from, to);
    while (TRY(stmt.step())) {
        if (relation_normalize::normalize_relation_label(stmt.text(0)).relation_type != type) continue;
        const std::string status = stmt.optional_text(1).value_or("");
        // A rejected relation counts as existing, so promotion doesn't bring back what
        // reject_relations_named turned down. A set superseded_at counts whatever the status; a
        // row with another status is passed over and the search goes on.
        if (stmt.optional_text(2) || status == "accepted" || status == "inferred" || status == "rejected" ||
            status == "edited")
            return true;
    }
    return false;
}

// Records the quote as evidence of the relation when the user's words hold it; failures
// leave the relation without evidence.
bool add_evidence(db::Connection& conn, const SessionPromotion& p, const std::string& relation_id,
                  const std::string& quote) {
    const std::string& doc = p.session_id.str();
    // The offsets below refer to this joined text, so the order must be repeatable: message_id
    // settles equal times. With no user messages group_concat gives NULL, which is caught next.
    auto words = conn.query_text(
        "SELECT group_concat(content, ' ') FROM (SELECT content FROM think_session_message WHERE session_doc_id = ? "
        "AND role = 'user' ORDER BY created_at ASC, message_id ASC)",
        doc);
    if (!words || !*words) return false;
    // The match is byte for byte and case-sensitive. In "we use SQLite now" the quote "use SQLite"
    // starts at 3 and ends at 13. A quote across two messages matches only with the single joining
    // space.
    const std::size_t start = (*words)->find(quote);
    if (start == std::string::npos) return false;
    const std::size_t end = start + quote.size();
    // Keeps both casts below in range: start is never above end, so checking end is enough.
    if (end > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
    std::optional<std::string> anchor_id;
    // An anchor that already holds the quote is reused; when the lookup fails, anchor_id stays
    // empty and a new anchor is made.
    if (auto found = anchors::anchor_with_quote(conn, doc, quote)) anchor_id = *found;
    if (!anchor_id) {
        auto made = anchors::insert_document_anchor(conn, doc, static_cast<std::int32_t>(start),
                                                    static_cast<std::int32_t>(end), quote);
        if (!made) return false;
        anchor_id = *made;
    }
    (void)conn.execute("INSERT OR IGNORE INTO kg_anchor (anchor_id, doc_id, rule_pack_version) VALUES (?, ?, ?)",
                       *anchor_id, doc, std::string(kSessionPromoteRulePack));
    auto linked = conn.execute(
        "INSERT OR IGNORE INTO relation_evidence (relation_evidence_id, relation_id, anchor_id) VALUES (?, ?, ?)",
        new_uuid_v4(), relation_id, *anchor_id);
    // An ignored insert succeeds with zero rows, so success alone doesn't mean that evidence was
    // added.
    return linked && *linked > 0;
}

}  // namespace

db::DbResult<PromotionCounts> promote_session_map(db::Pool& pool, const SessionPromotion& p) {
    const std::string& vault = p.vault_id.str();
    PromotionCounts counts;
    // Taken before the connection, so a thread waiting for the vault holds neither a pooled
    // connection nor a transaction. Being declared first, it is also released last, after tx has
    // ended.
    const auto graph_lock = lock_vault_graph(p.vault_id);
    auto conn = TRY(pool.acquire());
    // Takes SQLite's write lock at the start, so no other writer can add an entity or relation
    // between a lookup below and its insert.
    auto tx = TRY(conn->begin_immediate());
    for (const auto& node : p.nodes) {
        const std::string name(trim_white_space(node.canonical_name));
        if (name.empty()) continue;
        // A known entity is left as it is, type included. This also handles repeats within the
        // map: after "Redis" is inserted, " redis " finds its alias and adds nothing.
        if (TRY(conn->query_text(kFindByAlias, vault, name))) continue;
        const std::string entity_id = new_uuid_v4();
        TRY(conn->execute(
            "INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id, created_at) VALUES (?, ?, ?, ?, ?)",
            entity_id, name, std::string(kg::normalize_entity_type(node.entity_type)), vault, p.created_at));
        // kFindByAlias searches aliases only, so without this row neither the edges below nor a
        // later promotion would find the entity.
        TRY(conn->execute(
            "INSERT INTO entity_alias (alias_id, entity_id, alias_text, language_code, is_verified) VALUES (?, ?, ?, "
            "'en', 1)",
            new_uuid_v4(), entity_id, name));
        ++counts.entities;
    }
    for (const auto& edge : p.edges) {
        const auto* from_node = first_node(p.nodes, edge.from_entity_id);
        const auto* to_node = first_node(p.nodes, edge.to_entity_id);
        if (!from_node || !to_node) continue;
        // The ends are found under the names their nodes were promoted with (trimmed).
        auto from = TRY(conn->query_text(kFindByAlias, vault, std::string(trim_white_space(from_node->canonical_name))));
        if (!from) continue;
        auto to = TRY(conn->query_text(kFindByAlias, vault, std::string(trim_white_space(to_node->canonical_name))));
        // Two nodes can resolve to one entity, and the edge between them would then link the
        // entity to itself.
        if (!to || *from == *to) continue;
        const auto label = relation_normalize::normalize_relation_label(edge.relation_type);
        // Sees the relations inserted earlier in this loop too, as they are 'inferred', so a
        // repeated edge is stored once.
        if (TRY(relation_exists(*conn, vault, *from, *to, label.relation_type))) continue;
        const double confidence = static_cast<double>(edge.confidence.value_or(label.confidence));
        std::optional<std::string> source_label;
        // The original wording is kept only where it says more than the type: a source label
        // "Uses" with the type "uses" differs in case alone and is dropped.
        if (!label.source_label.empty() && to_lower_root(label.source_label) != label.relation_type)
            source_label = label.source_label;
        const std::string relation_id = new_uuid_v4();
        TRY(conn->execute(
            "INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, confidence, "
            "vault_id, created_at, source_relation_label) VALUES (?, ?, ?, ?, 'inferred', ?, ?, ?, ?)",
            relation_id, *from, label.relation_type, *to, confidence, vault, p.created_at, source_label));
        ++counts.relations;
        if (!p.evidence || !edge.evidence_quote) continue;
        const std::string quote(trim_white_space(*edge.evidence_quote));
        if (!quote.empty() && add_evidence(*conn, p, relation_id, quote)) ++counts.evidence;
    }
    TRY(tx.commit());
    return counts;
}

}  // namespace lumeth::entities
