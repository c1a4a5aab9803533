#include "lumeth/indexing/cleanup.h"

#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lumeth/indexing/keyword_index.h"

namespace lumeth::indexing {
namespace {

template <typename... Args>
db::DbResult<std::vector<std::string>> column_of(db::Connection& conn, std::string_view sql, const Args&... args) {
    auto stmt = TRY(conn.prepare(sql));
    stmt.bind_all(args...);
    std::vector<std::string> values;
    while (TRY(stmt.step()))
        for (int i = 0; i < stmt.column_count(); ++i)
            if (!stmt.is_null(i)) values.push_back(stmt.text(i));
    return values;
}

// Graph records whose support a clean-up is about to remove.
struct AffectedGraph {
    std::set<std::string> relations;
    std::set<std::string> entities;
};

// Adds the two ends of each affected relation to the affected entities.
db::DbResult<void> add_relation_ends(db::Connection& conn, AffectedGraph& affected) {
    for (const auto& relation : affected.relations)
        for (auto& entity :
             TRY(column_of(conn, "SELECT entity_id_from, entity_id_to FROM relation WHERE relation_id = ?", relation)))
            affected.entities.insert(std::move(entity));
    return {};
}

// Deletes those affected relations that are still "inferred" and now have no evidence,
// then the affected entities left with no mention and no relation, with their aliases.
// A relation that another one names as its successor stays (the reference would break).
db::DbResult<void> delete_unsupported(db::Connection& conn, const AffectedGraph& affected) {
    for (const auto& relation : affected.relations)
        TRY(conn.execute(
            "DELETE FROM relation WHERE relation_id = ? AND status = 'inferred' "
            "AND NOT EXISTS (SELECT 1 FROM relation_evidence re WHERE re.relation_id = relation.relation_id) "
            "AND NOT EXISTS (SELECT 1 FROM relation s WHERE s.superseded_by_id = relation.relation_id)",
            relation));
    for (const auto& entity : affected.entities) {
        auto unsupported = TRY(conn.exists(
            "SELECT 1 FROM entity e WHERE e.entity_id = ? "
            "AND NOT EXISTS (SELECT 1 FROM entity_mention em WHERE em.entity_id = e.entity_id) "
            "AND NOT EXISTS (SELECT 1 FROM relation r WHERE r.entity_id_from = e.entity_id OR r.entity_id_to = "
            "e.entity_id)",
            entity));
        if (!unsupported) continue;
        TRY(conn.execute("DELETE FROM entity_alias WHERE entity_id = ?", entity));
        TRY(conn.execute("DELETE FROM entity WHERE entity_id = ?", entity));
    }
    return {};
}

db::DbResult<void> clean_version_graph(db::Connection& conn, const std::string& doc_id, const std::string& version) {
    auto tx = TRY(conn.begin_immediate());
    AffectedGraph affected;
    for (auto& relation : TRY(column_of(conn,
                                        "SELECT DISTINCT relation_id FROM relation_evidence WHERE anchor_id IN ("
                                        "SELECT anchor_id FROM anchor WHERE doc_version_id = ? "
                                        "OR chunk_id IN (SELECT chunk_id FROM chunk WHERE doc_version_id = ?))",
                                        version, version)))
        affected.relations.insert(std::move(relation));
    for (auto& entity : TRY(column_of(conn,
                                      "SELECT DISTINCT entity_id FROM entity_mention WHERE doc_id = ? AND ("
                                      "doc_version_id = ? OR anchor_id IN ("
                                      "SELECT anchor_id FROM anchor WHERE doc_version_id = ? "
                                      "OR chunk_id IN (SELECT chunk_id FROM chunk WHERE doc_version_id = ?)))",
                                      doc_id, version, version, version)))
        affected.entities.insert(std::move(entity));
    TRY(add_relation_ends(conn, affected));

    TRY(
        conn.execute("DELETE FROM relation_evidence WHERE anchor_id IN (SELECT anchor_id FROM anchor WHERE "
                     "doc_version_id = ? OR chunk_id IN (SELECT chunk_id FROM chunk WHERE doc_version_id = ?))",
                     version, version));
    TRY(
        conn.execute("DELETE FROM annotation WHERE anchor_id IN (SELECT anchor_id FROM anchor WHERE "
                     "doc_version_id = ? OR chunk_id IN (SELECT chunk_id FROM chunk WHERE doc_version_id = ?))",
                     version, version));
    TRY(
        conn.execute("DELETE FROM kg_anchor WHERE anchor_id IN (SELECT anchor_id FROM anchor WHERE "
                     "doc_version_id = ? OR chunk_id IN (SELECT chunk_id FROM chunk WHERE doc_version_id = ?))",
                     version, version));
    TRY(
        conn.execute("DELETE FROM entity_mention WHERE doc_id = ? AND (doc_version_id = ? OR anchor_id IN ("
                     "SELECT anchor_id FROM anchor WHERE doc_version_id = ? "
                     "OR chunk_id IN (SELECT chunk_id FROM chunk WHERE doc_version_id = ?)))",
                     doc_id, version, version, version));
    TRY(
        conn.execute("DELETE FROM anchor WHERE doc_version_id = ? "
                     "OR chunk_id IN (SELECT chunk_id FROM chunk WHERE doc_version_id = ?)",
                     version, version));
    TRY(delete_unsupported(conn, affected));
    TRY(tx.commit());
    return {};
}

db::DbResult<void> clean_document_graph(db::Connection& conn, const std::string& doc_id) {
    // Rows of other documents may point at this document's anchors too; they go with the
    // anchors, or the anchors could never be deleted.
    constexpr std::string_view kOwnAnchors = "anchor_id IN (SELECT anchor_id FROM anchor WHERE doc_id = ?1)";
    auto tx = TRY(conn.begin_immediate());
    AffectedGraph affected;
    for (auto& relation :
         TRY(column_of(conn, fmt::format("SELECT DISTINCT relation_id FROM relation_evidence WHERE {}", kOwnAnchors),
                       doc_id)))
        affected.relations.insert(std::move(relation));
    for (auto& entity : TRY(column_of(
             conn, fmt::format("SELECT DISTINCT entity_id FROM entity_mention WHERE doc_id = ?1 OR {}", kOwnAnchors),
             doc_id)))
        affected.entities.insert(std::move(entity));
    TRY(add_relation_ends(conn, affected));

    TRY(conn.execute(fmt::format("DELETE FROM entity_mention WHERE doc_id = ?1 OR {}", kOwnAnchors), doc_id));
    TRY(conn.execute(fmt::format("DELETE FROM relation_evidence WHERE {}", kOwnAnchors), doc_id));
    TRY(conn.execute(fmt::format("DELETE FROM annotation WHERE target_doc_id = ?1 OR {}", kOwnAnchors), doc_id));
    // Graph marks reference their anchor, so they go first.
    TRY(conn.execute(fmt::format("DELETE FROM kg_anchor WHERE doc_id = ?1 OR {}", kOwnAnchors), doc_id));
    TRY(conn.execute("DELETE FROM anchor WHERE doc_id = ?", doc_id));
    TRY(delete_unsupported(conn, affected));
    TRY(tx.commit());
    return {};
}

// The vector references and chunk rows of one version.
db::DbResult<void> delete_version_chunks(db::Connection& conn, const std::string& doc_version_id) {
    TRY(conn.execute("DELETE FROM vector_ref WHERE chunk_id IN (SELECT chunk_id FROM chunk WHERE doc_version_id = ?)",
                     doc_version_id));
    TRY(conn.execute("DELETE FROM chunk WHERE doc_version_id = ?", doc_version_id));
    return {};
}

// Runs `work` on a pooled connection of its own; a database error reads as the
// database's own message.
template <typename Work>
Status on_connection(db::Pool& pool, Work work) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().to_error());
    if (auto done = work(**conn); !done) return std::unexpected(done.error().to_error());
    return {};
}

}  // namespace

Status clean_up_version(db::Pool& pool, const EmbeddingStore* store, const std::string& doc_id,
                        const std::string& doc_version_id) {
    TRY(on_connection(pool, [&](db::Connection& conn) -> db::DbResult<void> {
        TRY(clean_version_graph(conn, doc_id, doc_version_id));
        TRY(conn.execute("DELETE FROM derived_artifact WHERE doc_id = ? AND doc_version_id = ?", doc_id,
                         doc_version_id));
        return {};
    }));
    const std::string versions[] = {doc_version_id};
    TRY(delete_chunk_fts(pool, versions));
    if (store) TRY(delete_chunk_vectors(*store, versions));
    return on_connection(pool, [&](db::Connection& conn) { return delete_version_chunks(conn, doc_version_id); });
}

Status delete_document_derived_data(db::Pool& pool, const EmbeddingStore* store, const std::string& doc_id,
                                    const std::string& vault_id) {
    std::vector<std::string> versions;
    TRY(on_connection(pool, [&](db::Connection& conn) -> db::DbResult<void> {
        versions = TRY(column_of(conn, "SELECT doc_version_id FROM document_version WHERE doc_id = ?", doc_id));
        return {};
    }));
    if (!versions.empty() && store) TRY(delete_chunk_vectors(*store, versions));
    TRY(on_connection(pool, [&](db::Connection& conn) { return clean_document_graph(conn, doc_id); }));
    for (const auto& version : versions) {
        const std::string one[] = {version};
        (void)delete_chunk_fts(pool, one);  // a failure here is ignored
        TRY(on_connection(pool, [&](db::Connection& conn) { return delete_version_chunks(conn, version); }));
    }
    return on_connection(pool, [&](db::Connection& conn) -> db::DbResult<void> {
        TRY(conn.execute("DELETE FROM derived_artifact WHERE doc_id = ?", doc_id));
        TRY(conn.execute("DELETE FROM session_pinned_card WHERE session_id = ? OR doc_id = ?", doc_id, doc_id));
        TRY(conn.execute("DELETE FROM session_graph WHERE session_id = ? AND vault_id = ?", doc_id, vault_id));
        return {};
    });
}

}  // namespace lumeth::indexing
