#include "lumeth/backend/services/entities/cleanup.h"

#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lumeth/backend/services/claims/entity_links.h"
#include "lumeth/base/rows.h"

namespace lumeth::entities {
namespace {

// Graph records whose support a clean-up is about to remove.
struct AffectedGraph {
    std::set<std::string> relations;
    std::set<std::string> entities;
};

template <typename... Args>
db::DbResult<void> collect(db::Connection& conn, std::set<std::string>& into, std::string_view sql,
                           const Args&... args) {
    for (auto& value : TRY(db::query_texts(conn, sql, args...))) into.insert(std::move(value));
    return {};
}

// Adds the two ends of each affected relation to the affected entities.
db::DbResult<void> add_relation_ends(db::Connection& conn, AffectedGraph& affected) {
    for (const auto& relation : affected.relations) {
        TRY(collect(conn, affected.entities, "SELECT entity_id_from FROM relation WHERE relation_id = ?", relation));
        TRY(collect(conn, affected.entities, "SELECT entity_id_to FROM relation WHERE relation_id = ?", relation));
    }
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
        // An entity that a live claim links is the user's own reference: it stays.
        if (!unsupported || TRY(claims::entity_is_linked(conn, EntityId(entity)))) continue;
        TRY(claims::remove_deleted_claim_links(conn, EntityId(entity)));
        TRY(conn.execute("DELETE FROM entity_alias WHERE entity_id = ?", entity));
        TRY(conn.execute("DELETE FROM entity WHERE entity_id = ?", entity));
    }
    return {};
}

// The anchors of one version: its own, and those on its chunks.
constexpr std::string_view kVersionAnchors =
    "anchor_id IN (SELECT anchor_id FROM anchor WHERE doc_version_id = ?1 "
    "OR chunk_id IN (SELECT chunk_id FROM chunk WHERE doc_version_id = ?1))";

db::DbResult<void> clean_version(db::Connection& conn, const std::string& doc_id, const std::string& version) {
    AffectedGraph affected;
    TRY(collect(conn, affected.relations,
                fmt::format("SELECT DISTINCT relation_id FROM relation_evidence WHERE {}", kVersionAnchors), version));
    TRY(collect(conn, affected.entities,
                fmt::format("SELECT DISTINCT entity_id FROM entity_mention WHERE doc_id = ?2 AND (doc_version_id = ?1 "
                            "OR {})",
                            kVersionAnchors),
                version, doc_id));
    TRY(add_relation_ends(conn, affected));
    TRY(conn.execute(fmt::format("DELETE FROM relation_evidence WHERE {}", kVersionAnchors), version));
    TRY(conn.execute(fmt::format("DELETE FROM kg_anchor WHERE {}", kVersionAnchors), version));
    TRY(conn.execute(
        fmt::format("DELETE FROM entity_mention WHERE doc_id = ?2 AND (doc_version_id = ?1 OR {})", kVersionAnchors),
        version, doc_id));
    return delete_unsupported(conn, affected);
}

db::DbResult<void> clean_document(db::Connection& conn, const std::string& doc_id, const std::string&) {
    // Rows of other documents may point at this document's anchors too; they go with the
    // anchors, or the anchors could never be deleted.
    constexpr std::string_view kOwnAnchors = "anchor_id IN (SELECT anchor_id FROM anchor WHERE doc_id = ?1)";
    AffectedGraph affected;
    TRY(collect(conn, affected.relations,
                fmt::format("SELECT DISTINCT relation_id FROM relation_evidence WHERE {}", kOwnAnchors), doc_id));
    TRY(collect(conn, affected.entities,
                fmt::format("SELECT DISTINCT entity_id FROM entity_mention WHERE doc_id = ?1 OR {}", kOwnAnchors),
                doc_id));
    TRY(add_relation_ends(conn, affected));
    TRY(conn.execute(fmt::format("DELETE FROM entity_mention WHERE doc_id = ?1 OR {}", kOwnAnchors), doc_id));
    TRY(conn.execute(fmt::format("DELETE FROM relation_evidence WHERE {}", kOwnAnchors), doc_id));
    // Graph marks reference their anchor, so they go before the anchors.
    TRY(conn.execute(fmt::format("DELETE FROM kg_anchor WHERE doc_id = ?1 OR {}", kOwnAnchors), doc_id));
    return delete_unsupported(conn, affected);
}

}  // namespace

indexing::CleanupHook graph_cleanup_hook() { return {"graph", clean_version, clean_document}; }

}  // namespace lumeth::entities
