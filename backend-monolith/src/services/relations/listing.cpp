/*
 * Reads relations for lists and for a single detail view: a filtered page of a vault, the
 * relations of one entity, and one relation with its evidence. Each path builds its SQL from
 * Clause pieces, reads rows with placeholder entity summaries, then fills in the real summaries
 * and, outside the page, evidence samples through further queries. Values are bound by position,
 * and because the evidence count stands in the select list, its scope values come before those of
 * the WHERE. The connection of the first read is given up before the helpers take their own from
 * the pool.
 */
#include "lumeth/backend/services/relations/listing.h"

#include <variant>

#include "lumeth/backend/services/entities/store.h"
#include "lumeth/backend/services/entities/transaction.h"

namespace lumeth::relations {
namespace {

using entities::read_connection;
using Bind = std::variant<std::string, double, std::int64_t>;

// SQL text with the values of its placeholders in order. Numbers keep their own type in Bind, so a
// confidence is compared as a number and not as text.
struct Clause {
    std::string sql;
    std::vector<Bind> binds;
    void add_texts(const std::vector<std::string>& values) { binds.insert(binds.end(), values.begin(), values.end()); }
};

// The columns of every relation read, with the evidence count under the condition E.
std::string relation_columns(const std::string& evidence_condition) {
    // Fixes the column positions that read_item relies on. The condition is embedded ahead of the
    // WHERE, so its binds must be the first of the statement.
    return "SELECT r.relation_id, r.entity_id_from, r.relation_type, r.entity_id_to, r.status, r.confidence, "
           "r.created_at, (SELECT COUNT(*) FROM relation_evidence re JOIN anchor a ON a.anchor_id = re.anchor_id "
           "JOIN document d ON d.doc_id = a.doc_id WHERE re.relation_id = r.relation_id AND d.deleted_at IS NULL" +
           evidence_condition + ") AS evidence_count FROM relation r";
}

// The first title that is not null. For a source without a title this falls back to its file name,
// then its URL. The aliases are those of kKindJoins, so the two constants have to be used
// together.
constexpr std::string_view kDocTitle = "COALESCE(n.title, s.title, ts.topic, o.title, s.file_name, s.url) AS doc_title";
// Left joins, so a document with no row in these tables still gives its evidence, with a null
// title.
constexpr std::string_view kKindJoins =
    "LEFT JOIN note n ON n.doc_id = d.doc_id LEFT JOIN source s ON s.doc_id = d.doc_id LEFT JOIN think_session ts ON "
    "ts.doc_id = d.doc_id LEFT JOIN output o ON o.doc_id = d.doc_id";

// E: " AND <scope on d.project_id>", or nothing.
Clause evidence_condition(const scope::ScopeFilter& scope) {
    Clause e;
    auto scoped = scope::sql_in_placeholders(scope, "d.project_id");
    if (scoped.sql.empty()) return e;
    e.sql = " AND " + scoped.sql;
    e.add_texts(scoped.binds);
    return e;
}

// R: under any scope but all, an evidence row of the relation in a live in-scope document.
Clause relation_condition(const scope::ScopeFilter& scope) {
    Clause r;
    // Without a scope, relations that have no evidence stay in; under one, they drop out.
    if (std::holds_alternative<scope::All>(scope)) return r;
    auto scoped = scope::sql_in_placeholders(scope, "d2.project_id");
    r.sql =
        " AND EXISTS (SELECT 1 FROM relation_evidence re2 JOIN anchor a2 ON a2.anchor_id = re2.anchor_id JOIN document "
        "d2 ON d2.doc_id = a2.doc_id WHERE re2.relation_id = r.relation_id AND d2.deleted_at IS NULL";
    // A scope that gives no SQL still leaves the demand for a live document.
    if (!scoped.sql.empty()) r.sql += " AND " + scoped.sql;
    r.sql += ")";
    r.add_texts(scoped.binds);
    return r;
}

// The conditions of the vault's list, joined with " AND ".
Clause list_condition(const VaultId* vault_id, const RelationFilter& filter) {
    // A null vault is for callers that want the text alone: the placeholder is there but its value
    // is not, so those binds must not be used.
    Clause w{"r.vault_id = ?", {}};
    if (vault_id) w.binds.emplace_back(vault_id->str());
    if (filter.status) {
        w.sql += " AND r.status = ?";
        w.binds.emplace_back(std::string(entities::relation_status_word(*filter.status)));
    }
    if (filter.min_confidence) {
        // The floor touches inferred relations only. At 0.6 an accepted relation at 0.2 is listed,
        // while an inferred one without a confidence counts as 0 and is left out.
        w.sql += " AND (r.status != 'inferred' OR COALESCE(r.confidence, 0) >= ?)";
        w.binds.emplace_back(static_cast<double>(*filter.min_confidence));
    }
    auto scoped = scope::sql_in_placeholders(filter.scope, "d.project_id");
    if (!scoped.sql.empty()) {
        // Scope works through mentions here, not evidence: one end mentioned in a live document of
        // the scope is enough. A listed relation can therefore have an evidence count of 0.
        w.sql +=
            " AND EXISTS (SELECT 1 FROM entity_mention em JOIN document d ON em.doc_id = d.doc_id WHERE (em.entity_id = "
            "r.entity_id_from OR em.entity_id = r.entity_id_to) AND d.deleted_at IS NULL AND " +
            scoped.sql + ")";
        w.add_texts(scoped.binds);
    }
    return w;
}

// Takes its WHERE from list_condition, the same source as the total in query_relations, so page
// and total select the same relations. Binds: the scope for the count column, the list's values,
// limit, offset.
std::string page_statement(const RelationFilter& filter) {
    const auto scoped = scope::sql_in_placeholders(filter.scope, "d.project_id");
    const std::string counted = " AND " + (scoped.sql.empty() ? std::string("1=1") : scoped.sql);
    return relation_columns(counted) + " WHERE " + list_condition(nullptr, filter).sql +
           " ORDER BY r.created_at DESC LIMIT ? OFFSET ?";
}

// Returns the next free index, so a caller can go on binding after a clause of any length.
int bind_all(db::Stmt& stmt, int index, const std::vector<Bind>& binds) {
    for (const auto& value : binds) std::visit([&](const auto& v) { stmt.bind(index++, v); }, value);
    return index;
}

// One row of relation_columns, its summaries still the "Unknown" ones.
RelationListItem read_item(const db::Stmt& stmt) {
    RelationListItem item;
    item.relation_id = stmt.text(0);
    // The placeholder summary carries the entity id, which attach_summaries later uses as its
    // lookup key.
    item.from_entity = unknown_entity_summary(stmt.text(1));
    item.relation_type = stmt.text(2);
    item.to_entity = unknown_entity_summary(stmt.text(3));
    item.status = entities::relation_status_or_inferred(stmt.text(4));
    item.confidence = get_confidence_column(stmt);
    item.created_at = stmt.text(6);
    item.evidence_count = static_cast<std::int32_t>(stmt.int64(7));
    return item;
}

// Expects a statement that starts with relation_columns and binds that match all its placeholders.
// No rows give an empty list, not an error.
Result<std::vector<RelationListItem>, AppError> read_items(db::Connection& conn, const std::string& sql,
                                                           const std::vector<Bind>& binds) {
    auto stmt = conn.prepare_uncached(sql);
    if (!stmt) return lumeth::database_error(stmt.error());
    bind_all(*stmt, 1, binds);
    std::vector<RelationListItem> items;
    while (true) {
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        if (!*row) break;
        items.push_back(read_item(*stmt));
    }
    return items;
}

// Both ends of every item from one batch of summaries (the "Unknown" summary stays for a
// missing entity).
Result<void, AppError> attach_summaries(db::Pool& pool, std::vector<RelationListItem>& items) {
    // A set, so an entity shared by many relations is asked for once.
    std::set<std::string> ids;
    for (const auto& item : items) {
        ids.insert(item.from_entity.entity_id);
        ids.insert(item.to_entity.entity_id);
    }
    const auto summaries = TRY(load_entity_summaries(pool, ids));
    for (auto& item : items) {
        if (auto it = summaries.find(item.from_entity.entity_id); it != summaries.end()) item.from_entity = it->second;
        if (auto it = summaries.find(item.to_entity.entity_id); it != summaries.end()) item.to_entity = it->second;
    }
    return {};
}

// One query for all items. A relation without live evidence in the scope is missing from the
// result and keeps its empty samples.
Result<void, AppError> attach_samples(db::Pool& pool, std::vector<RelationListItem>& items, std::int64_t per_relation,
                                      const scope::ScopeFilter& scope) {
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const auto& item : items) ids.push_back(item.relation_id);
    auto samples = TRY(load_relation_evidence_samples(pool, ids, per_relation, scope));
    for (auto& item : items)
        if (auto it = samples.find(item.relation_id); it != samples.end()) item.evidence_samples = std::move(it->second);
    return {};
}

// Six columns from `first` on: 1 in the batch query, whose column 0 is the relation id, and 0 in
// the detail query. Title and quote may be null.
RelationEvidenceSample read_sample(const db::Stmt& stmt, int first) {
    return RelationEvidenceSample{stmt.text(first),
                                  stmt.text(first + 1),
                                  stmt.text(first + 2),
                                  stmt.text(first + 3),
                                  stmt.optional_text(first + 4),
                                  entities::clean_quote_snippet(stmt.optional_text(first + 5))};
}

}  // namespace

// Gives out the text alone; whoever runs it must bind in the order described at page_statement.
std::string relation_page_statement(const RelationFilter& filter) { return page_statement(filter); }

// Runs the count without limit and offset, then the page, on one connection, and adds the
// summaries afterwards.
Result<RelationPage, AppError> query_relations(db::Pool& pool, const VaultId& vault_id, const RelationFilter& filter,
                                               std::int32_t limit, std::int32_t offset) {
    const Clause w = list_condition(&vault_id, filter);
    RelationPage page;
    {
        // Lives to the end of this block, so the connection is released before attach_summaries
        // takes another one.
        auto conn = TRY(read_connection(pool));
        auto count = conn->prepare_uncached("SELECT COUNT(*) as total FROM relation r WHERE " + w.sql);
        if (!count) return lumeth::database_error(count.error());
        bind_all(*count, 1, w.binds);
        auto row = count->step();
        if (!row) return lumeth::database_error(row.error());
        page.total = *row ? count->int64(0) : 0;

        std::vector<Bind> binds;
        // The scope's values go in twice: here for the evidence count, and again within `w` for
        // the mention test.
        for (const auto& value : scope::sql_in_placeholders(filter.scope, "d.project_id").binds) binds.emplace_back(value);
        binds.insert(binds.end(), w.binds.begin(), w.binds.end());
        binds.emplace_back(static_cast<std::int64_t>(limit));
        binds.emplace_back(static_cast<std::int64_t>(offset));
        page.items = TRY(read_items(*conn, page_statement(filter), binds));
    }
    TRY(attach_summaries(pool, page.items));
    return page;
}

// Works through the ids in chunks, which bounds the number of placeholders in one statement.
// Unknown ids are simply absent from the map, and with no ids no connection is taken.
Result<std::map<std::string, EntitySummary>, AppError> load_entity_summaries(db::Pool& pool,
                                                                             const std::set<std::string>& ids) {
    std::map<std::string, EntitySummary> out;
    if (ids.empty()) return out;
    auto conn = TRY(read_connection(pool));
    std::vector<std::string> chunk;
    // Sends the collected chunk and empties it for the next one; an error ends the whole load.
    auto flush = [&]() -> Result<void, AppError> {
        auto stmt = conn->prepare_uncached("SELECT entity_id, canonical_name, entity_type FROM entity WHERE entity_id IN (" +
                                           db::placeholders(chunk.size()) + ")");
        if (!stmt) return lumeth::database_error(stmt.error());
        int index = 1;
        for (const auto& id : chunk) stmt->bind(index++, id);
        while (true) {
            auto row = stmt->step();
            if (!row) return lumeth::database_error(row.error());
            if (!*row) break;
            EntitySummary summary{stmt->text(0), stmt->text(1), entities::entity_type_or_other(stmt->text(2))};
            out.insert_or_assign(summary.entity_id, std::move(summary));
        }
        chunk.clear();
        return {};
    };
    for (const auto& id : ids) {
        chunk.push_back(id);
        if (chunk.size() == kSummaryChunk) TRY(flush());
    }
    // The remainder after the last full chunk. When the ids divide evenly nothing is left, and no
    // query with an empty IN list is sent.
    if (!chunk.empty()) TRY(flush());
    return out;
}

// Puts all ids into one statement, so the caller has to bound their number; list_entity_relations
// passes at most kMaxEntityRelations.
Result<std::map<std::string, std::vector<RelationEvidenceSample>>, AppError> load_relation_evidence_samples(
    db::Pool& pool, const std::vector<std::string>& relation_ids, std::int64_t per_relation,
    const scope::ScopeFilter& scope) {
    std::map<std::string, std::vector<RelationEvidenceSample>> out;
    if (relation_ids.empty()) return out;
    const Clause e = evidence_condition(scope);
    const std::string sql =
        "WITH ranked_evidence AS (SELECT re.relation_id, re.relation_evidence_id, re.anchor_id, a.doc_id, d.doc_type, " +
        std::string(kDocTitle) +
        ", a.quote, ROW_NUMBER() OVER (PARTITION BY re.relation_id ORDER BY re.rowid DESC) AS rn FROM "
        "relation_evidence re JOIN anchor a ON a.anchor_id = re.anchor_id JOIN document d ON d.doc_id = a.doc_id " +
        std::string(kKindJoins) + " WHERE re.relation_id IN (" + db::placeholders(relation_ids.size()) +
        ") AND d.deleted_at IS NULL" + e.sql +
        ") SELECT relation_id, relation_evidence_id, anchor_id, doc_id, doc_type, doc_title, quote FROM "
        "ranked_evidence WHERE rn <= ? ORDER BY relation_id, rn";
    auto conn = TRY(read_connection(pool));
    auto stmt = conn->prepare_uncached(sql);
    if (!stmt) return lumeth::database_error(stmt.error());
    int index = 1;
    for (const auto& id : relation_ids) stmt->bind(index++, id);
    index = bind_all(*stmt, index, e.binds);
    stmt->bind(index, per_relation);
    while (true) {
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        if (!*row) break;
        // Rows arrive by relation and then by rn, so each list keeps the highest rowid first.
        out[stmt->text(0)].push_back(read_sample(*stmt, 1));
    }
    return out;
}

// Unlike the batch version, an unknown id is an error here.
Result<EntitySummary, AppError> load_entity_summary(db::Pool& pool, const std::string& entity_id) {
    auto conn = TRY(read_connection(pool));
    auto stmt = conn->prepare("SELECT entity_id, canonical_name, entity_type FROM entity WHERE entity_id = ?");
    if (!stmt) return lumeth::database_error(stmt.error());
    stmt->bind_all(entity_id);
    auto row = stmt->step();
    if (!row) return lumeth::database_error(row.error());
    if (!*row) return std::unexpected(AppError::not_found("Entity not found: " + entity_id));
    return EntitySummary{stmt->text(0), stmt->text(1), entities::entity_type_or_other(stmt->text(2))};
}

// Reads the relation, its two ends and up to kDetailSamples pieces of evidence. Under a scope, a
// relation without evidence in a live document of it is reported as not found, just like one of
// another vault.
Result<RelationListItem, AppError> load_relation_detail(db::Pool& pool, const VaultId& vault_id,
                                                        const std::string& relation_id,
                                                        const scope::ScopeFilter& scope) {
    const Clause e = evidence_condition(scope);
    const Clause r = relation_condition(scope);
    // Order of the text: evidence count, relation id, vault, relation scope.
    std::vector<Bind> binds = e.binds;
    binds.emplace_back(relation_id);
    binds.emplace_back(vault_id.str());
    binds.insert(binds.end(), r.binds.begin(), r.binds.end());
    RelationListItem item;
    {
        auto conn = TRY(read_connection(pool));
        auto items = TRY(read_items(*conn, relation_columns(e.sql) + " WHERE r.relation_id = ? AND r.vault_id = ?" + r.sql,
                                    binds));
        if (items.empty()) return std::unexpected(AppError::not_found("Relation not found: " + relation_id));
        item = std::move(items.front());
    }
    // Both ends must exist: a missing entity fails the whole detail, where a list would keep the
    // placeholder summary.
    item.from_entity = TRY(load_entity_summary(pool, item.from_entity.entity_id));
    item.to_entity = TRY(load_entity_summary(pool, item.to_entity.entity_id));

    auto conn = TRY(read_connection(pool));
    auto stmt = conn->prepare_uncached(
        "SELECT re.relation_evidence_id, re.anchor_id, a.doc_id, d.doc_type, " + std::string(kDocTitle) +
        ", a.quote FROM relation_evidence re JOIN anchor a ON a.anchor_id = re.anchor_id JOIN document d ON d.doc_id = "
        "a.doc_id " +
        std::string(kKindJoins) + " WHERE re.relation_id = ? AND d.deleted_at IS NULL" + e.sql +
        " ORDER BY re.rowid DESC LIMIT ?");
    if (!stmt) return lumeth::database_error(stmt.error());
    stmt->bind(1, relation_id);
    // Index 1 is the relation id; the scope takes what it needs from 2 on and the limit gets the
    // index after that.
    const int index = bind_all(*stmt, 2, e.binds);
    stmt->bind(index, kDetailSamples);
    while (true) {
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        if (!*row) break;
        item.evidence_samples.push_back(read_sample(*stmt, 0));
    }
    return item;
}

// Lists relations in which the entity is at either end, newest first. The status and confidence
// filters run on the rows already read, after the LIMIT, so fewer than kMaxEntityRelations may
// come back even when older relations would pass.
Result<std::vector<RelationListItem>, AppError> list_entity_relations(db::Pool& pool, const VaultId& vault_id,
                                                                      const EntityId& entity_id, bool include_rejected,
                                                                      std::optional<float> min_confidence,
                                                                      const scope::ScopeFilter& scope) {
    const Clause e = evidence_condition(scope);
    const Clause r = relation_condition(scope);
    std::vector<Bind> binds = e.binds;
    // Bound twice, once for each end in the OR.
    binds.emplace_back(entity_id.str());
    binds.emplace_back(entity_id.str());
    binds.emplace_back(vault_id.str());
    binds.insert(binds.end(), r.binds.begin(), r.binds.end());
    binds.emplace_back(kMaxEntityRelations);
    std::vector<RelationListItem> rows;
    {
        auto conn = TRY(read_connection(pool));
        rows = TRY(read_items(*conn,
                              relation_columns(e.sql) +
                                  " WHERE (r.entity_id_from = ? OR r.entity_id_to = ?) AND r.vault_id = ?" + r.sql +
                                  " ORDER BY r.created_at DESC LIMIT ?",
                              binds));
    }
    // The summaries cover every row read, before the filters below.
    TRY(attach_summaries(pool, rows));
    std::vector<RelationListItem> items;
    for (auto& item : rows) {
        if (item.status == RelationStatus::Rejected && !include_rejected) continue;
        // The same floor as in list_condition, applied in code: an absent confidence counts as 0,
        // and a value equal to the floor stays.
        if (item.status == RelationStatus::Inferred && min_confidence && *min_confidence > item.confidence.value_or(0.0f))
            continue;
        items.push_back(std::move(item));
    }
    // Runs after the filters, so samples are read only for relations that are returned.
    TRY(attach_samples(pool, items, kDetailSamples, scope));
    return items;
}

}  // namespace lumeth::relations
