#include "lumeth/backend/services/entities/extraction.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "lumeth/backend/services/anchors.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::entities {
namespace {

// Name keys (trimmed, lower-cased) to the one entity they name; none once two entities
// share the key.
class NameIndex {
public:
    void insert(std::string_view name, const std::string& entity_id) {
        std::string key = to_lower_root(trim_white_space(name));
        if (key.empty()) return;
        auto [it, inserted] = index_.emplace(std::move(key), entity_id);
        if (!inserted && it->second && *it->second != entity_id) it->second.reset();
    }
    std::optional<std::string> find(std::string_view name) const {
        auto it = index_.find(to_lower_root(trim_white_space(name)));
        if (it == index_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::unordered_map<std::string, std::optional<std::string>> index_;
};

struct Match {
    std::optional<std::string> entity_id;
    bool ambiguous = false;
};

// One of the three resolution statements: a single row matches, two are ambiguous.
template <typename... Args>
db::DbResult<Match> match_rows(db::Connection& conn, std::string_view sql, const Args&... args) {
    auto stmt = TRY(conn.prepare(sql));
    stmt.bind_all(args...);
    std::vector<std::string> ids;
    while (TRY(stmt.step())) ids.push_back(stmt.text(0));
    if (ids.size() == 1) return Match{ids.front(), false};
    return Match{std::nullopt, ids.size() > 1};
}

// The same statement with an IN list of the lookup names, bound after the vault.
db::DbResult<Match> match_aliases(db::Connection& conn, std::string_view sql_head, const VaultId& vault_id,
                                  const std::vector<std::string>& names) {
    const std::string sql = fmt::format("{} IN ({}) LIMIT 2", sql_head, db::placeholders(names.size()));
    auto stmt = TRY(conn.prepare_uncached(sql));
    stmt.bind(1, vault_id.str());
    for (std::size_t i = 0; i < names.size(); ++i) stmt.bind(static_cast<int>(i + 2), names[i]);
    std::vector<std::string> ids;
    while (TRY(stmt.step())) ids.push_back(stmt.text(0));
    if (ids.size() == 1) return Match{ids.front(), false};
    return Match{std::nullopt, ids.size() > 1};
}

// The candidate's name, then its aliases, trimmed and lower-cased, without blanks or repeats.
std::vector<std::string> lookup_names(const ExtractedEntity& entity) {
    std::vector<std::string> names;
    auto add = [&](std::string_view text) {
        std::string key = to_lower_root(trim_white_space(text));
        if (key.empty() || std::find(names.begin(), names.end(), key) != names.end()) return;
        names.push_back(std::move(key));
    };
    add(entity.canonical_name);
    for (std::size_t i = 0; i < entity.aliases.size() && i < kMaxExtractedAliases; ++i) add(entity.aliases[i]);
    return names;
}

// The alias lookups start from the alias index (CROSS JOIN keeps that order): left to
// itself the planner walks every entity of the vault and probes its aliases, 14 ms a
// lookup at 10,000 entities instead of well under a millisecond.
db::DbResult<Match> resolve(db::Connection& conn, const VaultId& vault_id, const ExtractedEntity& entity,
                            std::string_view name) {
    bool ambiguous = false;
    auto by_name = TRY(match_rows(conn,
                                  "SELECT entity_id, entity_type FROM entity WHERE vault_id = ? AND canonical_name = ? "
                                  "COLLATE NOCASE LIMIT 2",
                                  vault_id.str(), name));
    if (by_name.entity_id) return by_name;
    ambiguous = by_name.ambiguous;
    const auto names = lookup_names(entity);
    if (names.empty()) return Match{std::nullopt, ambiguous};
    auto verified =
        TRY(match_aliases(conn,
                          "SELECT DISTINCT e.entity_id, e.entity_type FROM entity_alias ea CROSS JOIN entity e ON "
                          "e.entity_id = ea.entity_id WHERE e.vault_id = ? AND ea.is_verified = 1 AND "
                          "ea.alias_text COLLATE NOCASE",
                          vault_id, names));
    if (verified.entity_id) return verified;
    ambiguous = ambiguous || verified.ambiguous;
    auto any = TRY(match_aliases(conn,
                                 "SELECT DISTINCT e.entity_id, e.entity_type FROM entity_alias ea CROSS JOIN entity e "
                                 "ON e.entity_id = ea.entity_id WHERE e.vault_id = ? AND ea.alias_text COLLATE NOCASE",
                                 vault_id, names));
    if (any.entity_id) return any;
    return Match{std::nullopt, ambiguous || any.ambiguous};
}

// The candidate's further aliases; failures ignored (a repeat is no error).
void add_aliases(db::Connection& conn, const std::string& entity_id, const ExtractedEntity& entity,
                 std::string_view name) {
    for (std::size_t i = 0; i < entity.aliases.size() && i < kMaxExtractedAliases; ++i) {
        const std::string_view alias = trim_white_space(entity.aliases[i]);
        if (alias.empty() || ascii_iequals(alias, name)) continue;
        (void)conn.execute(
            "INSERT OR IGNORE INTO entity_alias (alias_id, entity_id, alias_text, language_code, is_verified) VALUES "
            "(?, ?, ?, ?, 0)",
            new_uuid_v4(), entity_id, alias, entity.language);
    }
}

// The clean-up of a document's previous run starts from the document's own extraction
// anchors (idx_kg_anchor_doc), then their evidence (idx_relation_evidence_anchor) and each
// evidence row's relation by its key, so that its cost follows the document's rows, not
// the vault's relations or a relation's evidence from other documents. (Left to itself,
// SQLite walked every relation of the vault through idx_relation_vault_created and probed
// it with each anchor.)
// Binds the document, the vault.
constexpr std::string_view kPreviousRunRelations =
    "SELECT DISTINCT re.relation_id FROM kg_anchor ka CROSS JOIN relation_evidence re ON re.anchor_id = ka.anchor_id "
    "CROSS JOIN relation r ON r.relation_id = re.relation_id WHERE ka.doc_id = ?1 AND r.vault_id = ?2 AND "
    "r.status = 'inferred'";
// Binds the document.
constexpr std::string_view kPreviousRunAnchors =
    "SELECT ka.anchor_id FROM kg_anchor ka WHERE ka.doc_id = ? AND NOT EXISTS (SELECT 1 FROM annotation ann WHERE "
    "ann.anchor_id = ka.anchor_id)";
// Binds the document, the vault.
constexpr std::string_view kDeletePreviousRunEvidence =
    "DELETE FROM relation_evidence WHERE anchor_id IN (SELECT anchor_id FROM kg_anchor WHERE doc_id = ?1) AND EXISTS "
    "(SELECT 1 FROM relation r WHERE r.relation_id = relation_evidence.relation_id AND r.vault_id = ?2 AND "
    "r.status = 'inferred')";
// Binds the document.
constexpr std::string_view kDeletePreviousRunAnchors = "DELETE FROM kg_anchor WHERE doc_id = ?";
// Binds the anchor.
constexpr std::string_view kAnchorInUse =
    "SELECT 1 FROM relation_evidence WHERE anchor_id = ?1 UNION ALL SELECT 1 FROM entity_mention WHERE anchor_id = ?1 "
    "LIMIT 1";

// The inferred relations among `count` ids that no evidence supports any more; binds the
// vault, then the ids.
std::string unsupported_relations_delete(std::size_t count) {
    return fmt::format(
        "DELETE FROM relation WHERE vault_id = ? AND status = 'inferred' AND relation_id IN ({}) AND relation_id NOT "
        "IN (SELECT relation_id FROM relation_evidence)",
        db::placeholders(count));
}

}  // namespace

db::DbResult<void> clear_previous_extraction(db::Connection& conn, const VaultId& vault_id, const std::string& doc_id) {
    const auto inferred_ids = TRY(db::query_texts(conn, kPreviousRunRelations, doc_id, vault_id.str()));
    const auto orphan_anchor_ids = TRY(db::query_texts(conn, kPreviousRunAnchors, doc_id));
    TRY(conn.execute(kDeletePreviousRunEvidence, doc_id, vault_id.str()));
    TRY(conn.execute(kDeletePreviousRunAnchors, doc_id));
    for (const auto& anchor_id : orphan_anchor_ids) {
        // Evidence of a relation that is no longer inferred keeps its anchor; so does a
        // mention that points at it.
        const bool used = TRY(conn.exists(kAnchorInUse, anchor_id));
        if (!used) TRY(anchors::delete_anchor(conn, anchor_id));
    }
    if (!inferred_ids.empty()) {
        auto stmt = TRY(conn.prepare_uncached(unsupported_relations_delete(inferred_ids.size())));
        stmt.bind(1, vault_id.str());
        for (std::size_t i = 0; i < inferred_ids.size(); ++i) stmt.bind(static_cast<int>(i + 2), inferred_ids[i]);
        TRY(stmt.execute());
    }
    return {};
}

std::vector<std::string> previous_extraction_statements() {
    return {std::string(kPreviousRunRelations), std::string(kPreviousRunAnchors),
            std::string(kDeletePreviousRunEvidence), std::string(kDeletePreviousRunAnchors), std::string(kAnchorInUse),
            unsupported_relations_delete(2)};
}

db::DbResult<std::vector<std::string>> stored_entity_names(db::Pool& pool, const VaultId& vault_id,
                                                           std::int64_t limit) {
    auto conn = TRY(pool.acquire());
    const std::string sql = fmt::format(
        "SELECT canonical_name FROM entity WHERE vault_id = ? AND LENGTH(canonical_name) >= 3 LIMIT {}", limit);
    auto stmt = TRY(conn->prepare_uncached(sql));
    stmt.bind(1, vault_id.str());
    std::vector<std::string> names;
    while (TRY(stmt.step()))
        if (!stmt.is_null(0)) names.push_back(stmt.text(0));
    return names;
}

Result<ResolvedGraph, GraphWriteError> write_extracted_entities(db::Connection& c, const ExtractionTarget& target,
                                                                const std::vector<std::string>& known_entities,
                                                                const std::vector<ExtractedEntity>& entities,
                                                                const std::vector<ExtractedRelation>& relations) {
    db::Connection* conn = &c;
    const std::string& vault = target.vault_id.str();
    NameIndex index;

    // The stored entities of the known names; a failed read leaves the index empty.
    if (!known_entities.empty()) {
        // The names again without case let the vault's name index find the rows (the exact
        // names alone walk every entity of the vault); the exact comparison keeps the rows.
        std::string names;
        for (std::size_t i = 0; i < known_entities.size(); ++i) names += fmt::format("{}?{}", i ? ", " : "", i + 2);
        const std::string sql = fmt::format(
            "SELECT entity_id, canonical_name FROM entity WHERE vault_id = ?1 AND canonical_name COLLATE NOCASE IN "
            "({0}) AND canonical_name IN ({0})",
            names);
        if (auto stmt = conn->prepare_uncached(sql)) {
            stmt->bind(1, vault);
            for (std::size_t i = 0; i < known_entities.size(); ++i)
                stmt->bind(static_cast<int>(i + 2), known_entities[i]);
            std::vector<std::pair<std::string, std::string>> rows;
            bool failed = false;
            while (true) {
                auto row = stmt->step();
                if (!row) {
                    failed = true;
                    break;
                }
                if (!*row) break;
                rows.emplace_back(stmt->text(1), stmt->text(0));
            }
            if (!failed)
                for (const auto& [name, id] : rows) index.insert(name, id);
        }
    }

    ResolvedGraph graph;
    for (const auto& entity : entities) {
        const std::string_view name = trim_white_space(entity.canonical_name);
        const Match match = TRY(resolve(*conn, target.vault_id, entity, name));
        std::string entity_id;
        if (match.entity_id) {
            entity_id = *match.entity_id;
            add_aliases(*conn, entity_id, entity, name);
        } else if (match.ambiguous) {
            continue;
        } else {
            entity_id = new_uuid_v4();
            TRY(conn->execute(
                "INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id, created_at) VALUES "
                "(?, ?, ?, ?, ?)",
                entity_id, entity.canonical_name, entity.entity_type, vault, now_rfc3339()));
            TRY(
                conn->execute("INSERT INTO entity_alias (alias_id, entity_id, alias_text, language_code, is_verified) "
                              "VALUES (?, ?, ?, ?, 0)",
                              new_uuid_v4(), entity_id, entity.canonical_name, entity.language));
            add_aliases(*conn, entity_id, entity, name);
        }
        graph.entities.push_back({entity_id, entity.canonical_name});
        index.insert(name, entity_id);
        for (std::size_t i = 0; i < entity.aliases.size() && i < kMaxExtractedAliases; ++i)
            index.insert(entity.aliases[i], entity_id);
        TRY(conn->execute(
            "INSERT OR IGNORE INTO entity_mention (mention_id, entity_id, doc_id, doc_version_id) VALUES (?, ?, ?, ?)",
            new_uuid_v4(), entity_id, target.doc_id, target.doc_version_id));
    }

    for (const auto& relation : relations) {
        const auto from = index.find(relation.from);
        const auto to = index.find(relation.to);
        if (!from || !to || *from == *to) continue;
        std::optional<float> confidence;
        if (relation.confidence) confidence = static_cast<float>(std::clamp(*relation.confidence, 0.0, 1.0));
        graph.relations.push_back({*from, relation.relation_type, *to, relation.evidence_quote, confidence});
    }
    return graph;
}

}  // namespace lumeth::entities
