/*
 * Puts saved entity, alias, mention, relation and evidence rows back in one transaction. Parents
 * come before the rows that refer to them: the entity first, relations before their evidence. Each
 * row is looked up by its id; a missing one is inserted under its old id, and one still present is
 * moved back or left alone. A row that cannot be restored becomes a note in the report and the
 * rest goes on, while a failure to connect, begin, insert the entity or commit ends the whole call
 * with an error.
 */
#include "lumeth/backend/services/entities/restore.h"

#include <fmt/format.h>

#include "lumeth/base/time.h"

namespace lumeth::entities {
namespace {

// A failed query counts as not found, so callers go on to insert or note the row rather than stop.
bool exists(db::Connection& conn, std::string_view sql, const std::string& id) {
    auto found = conn.query_text(sql, id);
    return found && found->has_value();
}

// Makes entries such as "relation r1: an end no longer exists".
void note(RestoreReport& report, std::string_view what, const std::string& id, std::string_view reason) {
    report.not_restored.push_back(fmt::format("{} {}: {}", what, id, reason));
}

// With move_back set, rows that still exist are pointed back to their saved ends or relation,
// which undoes a repointing. Without it they stay as they are and only missing rows are inserted.
void restore_relations(db::Connection& conn, const std::vector<RemovedRelation>& relations,
                       const std::vector<RemovedEvidence>& evidence, bool move_back, RestoreReport& report) {
    for (const auto& r : relations) {
        if (exists(conn, "SELECT relation_id FROM relation WHERE relation_id = ?", r.relation_id)) {
            if (!move_back) continue;
            auto moved = conn.execute(
                "UPDATE relation SET entity_id_from = ?, entity_id_to = ? WHERE relation_id = ? AND vault_id = ?",
                r.entity_id_from, r.entity_id_to, r.relation_id, r.vault_id);
            if (!moved) note(report, "relation", r.relation_id, moved.error().message);
            continue;
        }
        // Both ends are checked beforehand so the report gives a plain reason instead of a
        // database message. An entity restored earlier in the same transaction counts as existing.
        const bool ends = exists(conn, "SELECT entity_id FROM entity WHERE entity_id = ?", r.entity_id_from) &&
                          exists(conn, "SELECT entity_id FROM entity WHERE entity_id = ?", r.entity_id_to);
        if (!ends) {
            note(report, "relation", r.relation_id, "an end no longer exists");
            continue;
        }
        // An empty status becomes "inferred" and an empty creation time becomes the current time,
        // so incomplete copies can still be inserted.
        auto inserted = conn.execute(
            "INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, confidence, "
            "vault_id, created_at, revision, asserted_at, source_relation_label) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?)",
            r.relation_id, r.entity_id_from, r.relation_type, r.entity_id_to, r.status.empty() ? "inferred" : r.status,
            r.confidence, r.vault_id, r.created_at.empty() ? now_rfc3339() : r.created_at, r.revision, r.asserted_at,
            r.source_relation_label);
        if (!inserted) note(report, "relation", r.relation_id, inserted.error().message);
    }
    // Runs after all relations, so evidence finds the ones just inserted.
    for (const auto& e : evidence) {
        if (exists(conn, "SELECT relation_evidence_id FROM relation_evidence WHERE relation_evidence_id = ?",
                   e.relation_evidence_id)) {
            if (!move_back) continue;
            auto moved = conn.execute("UPDATE relation_evidence SET relation_id = ? WHERE relation_evidence_id = ?",
                                      e.relation_id, e.relation_evidence_id);
            if (!moved) note(report, "evidence", e.relation_evidence_id, moved.error().message);
            continue;
        }
        if (!exists(conn, "SELECT anchor_id FROM anchor WHERE anchor_id = ?", e.anchor_id)) {
            note(report, "evidence", e.relation_evidence_id, "its anchor no longer exists");
            continue;
        }
        // The relation may be absent because the loop above could not insert it; its evidence then
        // gets a note of its own.
        if (!exists(conn, "SELECT relation_id FROM relation WHERE relation_id = ?", e.relation_id)) {
            note(report, "evidence", e.relation_evidence_id, "its relation was not restored");
            continue;
        }
        auto inserted = conn.execute(
            "INSERT INTO relation_evidence (relation_evidence_id, relation_id, anchor_id) VALUES (?, ?, ?)",
            e.relation_evidence_id, e.relation_id, e.anchor_id);
        if (!inserted) note(report, "evidence", e.relation_evidence_id, inserted.error().message);
    }
}

}  // namespace

Result<RestoreReport, AppError> restore_entity_rows(db::Pool& pool, const EntityRestore& restore,
                                                    std::string_view context) {
    auto conn = pool.acquire();
    if (!conn) return internal_error(context, conn.error());
    // An immediate transaction takes SQLite's write lock at the start, so no other writer can come
    // between an existence check and the insert that relies on it.
    auto tx = (*conn)->begin_immediate();
    if (!tx) return internal_error(context, tx.error());
    RestoreReport report;
    const RemovedEntity& e = restore.entity;
    // An entity that is still there keeps its present values; only its aliases, mentions and
    // relations are then brought back.
    if (!exists(**conn, "SELECT entity_id FROM entity WHERE entity_id = ?", e.entity_id)) {
        // Empty fields get defaults: type "other", kind "thought" and the current time in SQLite's
        // datetime form, where relations use RFC 3339.
        auto inserted = (*conn)->execute(
            "INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id, created_at, revision, is_hidden, "
            "ds_kind, is_graph_anchor, graph_anchored_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            e.entity_id, e.canonical_name, e.entity_type.empty() ? "other" : e.entity_type, e.vault_id,
            e.created_at.empty() ? now_sqlite_datetime() : e.created_at, e.revision, e.is_hidden,
            e.ds_kind.empty() ? "thought" : e.ds_kind, e.is_graph_anchor, e.graph_anchored_at);
        // Unlike the rows below, this failure ends the restore, as everything after it hangs on
        // the entity. The return comes before the commit.
        if (!inserted) return internal_error(context, inserted.error());
    }
    for (const auto& a : restore.aliases) {
        if (exists(**conn, "SELECT alias_id FROM entity_alias WHERE alias_id = ?", a.alias_id)) {
            // An alias that went to another entity still exists under its id, so it is reassigned
            // rather than inserted twice. The owner is the restored entity, whatever entity_id the
            // saved copy carries.
            auto moved = (*conn)->execute("UPDATE entity_alias SET entity_id = ? WHERE alias_id = ?", e.entity_id,
                                          a.alias_id);
            if (!moved) note(report, "alias", a.alias_id, moved.error().message);
            continue;
        }
        auto inserted = (*conn)->execute(
            "INSERT INTO entity_alias (alias_id, entity_id, alias_text, language_code, is_verified) VALUES (?, ?, ?, "
            "?, ?)",
            a.alias_id, e.entity_id, a.alias_text, a.language_code.empty() ? "en" : a.language_code, a.is_verified);
        if (!inserted) note(report, "alias", a.alias_id, inserted.error().message);
    }
    for (const auto& m : restore.mentions) {
        if (exists(**conn, "SELECT mention_id FROM entity_mention WHERE mention_id = ?", m.mention_id)) {
            auto moved = (*conn)->execute("UPDATE entity_mention SET entity_id = ? WHERE mention_id = ?", e.entity_id,
                                          m.mention_id);
            if (!moved) note(report, "mention", m.mention_id, moved.error().message);
            continue;
        }
        // A mention cannot come back without its document, so it is noted and skipped.
        if (!exists(**conn, "SELECT doc_id FROM document WHERE doc_id = ?", m.doc_id)) {
            note(report, "mention", m.mention_id, "its document no longer exists");
            continue;
        }
        // Version and anchor are optional. If the saved version is gone but the anchor remains,
        // the mention is inserted with a null version and its anchor, rather than being lost.
        const bool version = m.doc_version_id &&
                             exists(**conn, "SELECT doc_version_id FROM document_version WHERE doc_version_id = ?",
                                    *m.doc_version_id);
        const bool anchor = m.anchor_id && exists(**conn, "SELECT anchor_id FROM anchor WHERE anchor_id = ?", *m.anchor_id);
        auto inserted = (*conn)->execute(
            "INSERT INTO entity_mention (mention_id, entity_id, doc_id, doc_version_id, anchor_id) VALUES (?, ?, ?, "
            "?, ?)",
            m.mention_id, e.entity_id, m.doc_id, version ? m.doc_version_id : std::nullopt,
            anchor ? m.anchor_id : std::nullopt);
        if (!inserted) note(report, "mention", m.mention_id, inserted.error().message);
    }
    // Passes true because relations that still exist may now have another entity at the restored
    // one's end.
    restore_relations(**conn, restore.relations, restore.evidence, true, report);
    // Rows that only got a note do not prevent the commit, so whatever could be restored is kept.
    auto committed = tx->commit();
    if (!committed) return internal_error(context, committed.error());
    return report;
}

// Restores relations and evidence without touching any entity. Existing rows are left as they are,
// and a relation with a missing end is noted, since nothing here creates that end.
Result<RestoreReport, AppError> restore_relation_rows(db::Pool& pool, const std::vector<RemovedRelation>& relations,
                                                      const std::vector<RemovedEvidence>& evidence,
                                                      std::string_view context) {
    auto conn = pool.acquire();
    if (!conn) return internal_error(context, conn.error());
    auto tx = (*conn)->begin_immediate();
    if (!tx) return internal_error(context, tx.error());
    RestoreReport report;
    restore_relations(**conn, relations, evidence, false, report);
    auto committed = tx->commit();
    if (!committed) return internal_error(context, committed.error());
    return report;
}

}  // namespace lumeth::entities
