/*
 * Merges a source entity into a target inside one write transaction and collects the rows it
 * deletes in a MergeOutcome. Aliases, mentions, claim links and relations move to the target
 * first; then relations that have become equal are folded into one, relations from the target to
 * itself are dropped, and the source row goes last. Aliases, mentions, relations and leftover
 * evidence are read into the outcome before their delete, since afterwards they could not be read.
 * The tombstone and the user override are written after the commit, and their results are ignored.
 */
#include "lumeth/backend/services/entities/merge.h"

#include <map>
#include <tuple>

#include <fmt/format.h>

#include "lumeth/backend/services/entities/transaction.h"
#include "lumeth/backend/services/trust/suppression.h"
#include "lumeth/backend/services/trust/user_override.h"
#include "lumeth/base/rows.h"

namespace lumeth::entities {
namespace {

// Shared by both reads that fill RemovedRelation, so a relation is recorded with the same columns
// whichever way it was found.
constexpr std::string_view kRelationColumns =
    "relation_id, entity_id_from, relation_type, entity_id_to, status, confidence, vault_id, created_at, revision, "
    "asserted_at, superseded_at, superseded_by_id, source_relation_label";

// The source's aliases whose text the target has too (ASCII letter case ignored, as the
// unique index compares). ?1 source, ?2 target.
constexpr std::string_view kRepeatedAliases =
    "FROM entity_alias WHERE entity_id = ?1 AND EXISTS (SELECT 1 FROM entity_alias t WHERE t.entity_id = ?2 AND "
    "t.alias_text = entity_alias.alias_text COLLATE NOCASE)";
// The source's mentions of documents that mention the target too.
constexpr std::string_view kRepeatedMentions =
    "FROM entity_mention WHERE entity_id = ?1 AND doc_id IN (SELECT doc_id FROM entity_mention WHERE entity_id = ?2)";

// Relations of the target's vault at the target that have a twin (same ends and type),
// grouped by key, best first.
constexpr std::string_view kDuplicates =
    "SELECT r.relation_id, r.entity_id_from, r.entity_id_to, r.relation_type, r.status FROM relation r "
    "WHERE r.vault_id = ? AND (r.entity_id_from = ? OR r.entity_id_to = ?) AND EXISTS (SELECT 1 FROM relation r2 "
    "WHERE r2.vault_id = r.vault_id AND r2.entity_id_from = r.entity_id_from AND r2.entity_id_to = r.entity_id_to "
    "AND r2.relation_type = r.relation_type AND r2.relation_id <> r.relation_id) "
    "ORDER BY r.entity_id_from, r.entity_id_to, r.relation_type, CASE r.status WHEN 'edited' THEN 0 WHEN 'accepted' "
    "THEN 1 WHEN 'inferred' THEN 2 WHEN 'rejected' THEN 3 ELSE 4 END, r.confidence DESC NULLS LAST, r.relation_id ASC";

// Rows with equal ends and type arrive next to each other, the one to keep first.
struct DuplicateRow {
    std::string relation_id;
    std::string entity_id_from;
    std::string entity_id_to;
    std::string relation_type;
    std::string status;
};
LUMETH_RECORD(DuplicateRow, relation_id, entity_id_from, entity_id_to, relation_type, status)

template <typename T, typename... Args>
Result<std::vector<T>, AppError> rows_or(db::Connection& conn, std::string_view context, std::string_view sql,
                                         const Args&... args) {
    auto rows = db::query_rows<T>(conn, sql, args...);
    if (!rows) return lumeth::internal_error(context, rows.error());
    return std::move(*rows);
}

// The work inside the transaction; `before` holds the source's relations as they were.
class Merge {
public:
    // The connection and the outcome are held by reference and must outlive this object; the ids
    // are its own copies.
    Merge(db::Connection& conn, std::string vault_id, std::string target, std::string source, MergeOutcome& outcome)
        : c_(conn), vault_(std::move(vault_id)), target_(std::move(target)), source_(std::move(source)),
          outcome_(outcome) {}

    // The order matters: duplicates and self-loops appear only once relations have been repointed,
    // and the source may go only after its rows have moved. The first error ends the run and
    // leaves the outcome partly filled, and the caller then returns without committing.
    Result<void, AppError> run() {
        TRY(move_aliases());
        TRY(move_mentions());
        auto links = claims::move_entity_links(c_, EntityId(source_), EntityId(target_));
        if (!links) return lumeth::internal_error("Failed to move claim links: ", links.error());
        outcome_.claim_links = std::move(*links);
        TRY(repoint_relations());
        TRY(collapse_duplicates());
        TRY(remove_self_loops());
        TRY(run_step(c_, "Failed to delete source entity: ", "DELETE FROM entity WHERE entity_id = ?", source_));
        return {};
    }

private:
    Result<void, AppError> move_aliases() {
        constexpr std::string_view kStep = "Failed to move aliases: ";
        outcome_.aliases = TRY(rows_or<RemovedAlias>(
            c_, kStep, "SELECT alias_id, entity_id, alias_text, language_code, is_verified " + std::string(kRepeatedAliases),
            source_, target_));
        // Must run while the source's copy still exists. If the source has a verified "ACME" and
        // the target an unverified "Acme", the target's alias becomes verified before the source's
        // is deleted.
        TRY(run_step(c_, kStep,
                     "UPDATE entity_alias SET is_verified = 1 WHERE entity_id = ?2 AND is_verified = 0 AND EXISTS "
                     "(SELECT 1 FROM entity_alias s WHERE s.entity_id = ?1 AND s.is_verified = 1 AND s.alias_text = "
                     "entity_alias.alias_text COLLATE NOCASE)",
                     source_, target_));
        TRY(run_step(c_, kStep, "DELETE " + std::string(kRepeatedAliases), source_, target_));
        // What the source still has are texts the target lacks, so moving them cannot clash with
        // the target's own aliases.
        TRY(run_step(c_, kStep, "UPDATE entity_alias SET entity_id = ? WHERE entity_id = ?", target_, source_));
        return {};
    }

    Result<void, AppError> move_mentions() {
        constexpr std::string_view kStep = "Failed to move mentions: ";
        outcome_.mentions = TRY(rows_or<RemovedMention>(
            c_, kStep, "SELECT mention_id, entity_id, doc_id, doc_version_id, anchor_id " + std::string(kRepeatedMentions),
            source_, target_));
        // For a document both entities mention, the target's mention stays and only its gaps are
        // filled: its own version and anchor win, and the source's are taken where the target has
        // null. This has to come before the delete below, which removes the values it copies.
        TRY(run_step(c_, kStep,
                     "UPDATE entity_mention SET doc_version_id = COALESCE(doc_version_id, (SELECT m.doc_version_id FROM "
                     "entity_mention m WHERE m.entity_id = ?1 AND m.doc_id = entity_mention.doc_id)), anchor_id = "
                     "COALESCE(anchor_id, (SELECT m.anchor_id FROM entity_mention m WHERE m.entity_id = ?1 AND "
                     "m.doc_id = entity_mention.doc_id)) WHERE entity_id = ?2 AND doc_id IN (SELECT doc_id FROM "
                     "entity_mention WHERE entity_id = ?1)",
                     source_, target_));
        TRY(run_step(c_, kStep, "DELETE " + std::string(kRepeatedMentions), source_, target_));
        // The mentions left are of documents the target did not mention, so the target gets no
        // second mention of a document from the source.
        TRY(run_step(c_, kStep, "UPDATE entity_mention SET entity_id = ? WHERE entity_id = ?", target_, source_));
        return {};
    }

    Result<void, AppError> repoint_relations() {
        constexpr std::string_view kStep = "Failed to update relations: ";
        auto before = TRY(rows_or<RemovedRelation>(
            c_, kStep,
            fmt::format("SELECT {} FROM relation WHERE entity_id_from = ?1 OR entity_id_to = ?1", kRelationColumns),
            source_));
        // Taken before the updates below, so these copies still name the source at its old end.
        // The key is copied before the row is moved, because a pair builds its first member first.
        for (auto& row : before) before_.emplace(row.relation_id, std::move(row));
        // Each end is rewritten on its own, since the source may stand at either. A relation
        // between source and target comes out with the target at both ends and is dealt with in
        // remove_self_loops.
        TRY(run_step(c_, kStep, "UPDATE relation SET entity_id_from = ? WHERE entity_id_from = ?", target_, source_));
        TRY(run_step(c_, kStep, "UPDATE relation SET entity_id_to = ? WHERE entity_id_to = ?", target_, source_));
        return {};
    }

    // The row of a relation about to be deleted, as it was before the merge.
    Result<void, AppError> record_relation(std::string_view context, const std::string& relation_id) {
        // A relation that touched the source is recorded with its old ends. One that is not in the
        // map never touched the source, so its ends are unchanged and can be read from the table
        // now.
        if (auto it = before_.find(relation_id); it != before_.end()) {
            outcome_.relations.push_back(it->second);
            return {};
        }
        auto rows = TRY(rows_or<RemovedRelation>(
            c_, context, fmt::format("SELECT {} FROM relation WHERE relation_id = ?", kRelationColumns), relation_id));
        for (auto& row : rows) outcome_.relations.push_back(std::move(row));
        return {};
    }

    Result<void, AppError> collapse_duplicates() {
        // The target is passed twice, once for each end of the relation.
        auto rows = TRY(rows_or<DuplicateRow>(c_, "Failed to find duplicate relations: ", kDuplicates, vault_, target_,
                                              target_));
        std::map<std::tuple<std::string, std::string, std::string>, std::string> survivors;
        for (const auto& row : rows) {
            // The first row of a key becomes the survivor and later ones are folded into it.
            // Status outranks confidence: an accepted relation at 0.4 survives an inferred one at
            // 0.9. Equal status and confidence fall back to the smaller id, which keeps the choice
            // repeatable.
            auto [it, first] =
                survivors.try_emplace({row.entity_id_from, row.entity_id_to, row.relation_type}, row.relation_id);
            if (first) continue;
            const std::string& survivor = it->second;
            const std::string& loser = row.relation_id;
            // Evidence moves only if the survivor lacks its anchor. With anchors a and b on the
            // survivor and b and c on the loser, c moves and b stays behind, to be recorded and
            // deleted below.
            TRY(run_step(c_, "Failed to move duplicate evidence: ",
                         "UPDATE relation_evidence SET relation_id = ? WHERE relation_id = ? AND anchor_id NOT IN "
                         "(SELECT anchor_id FROM relation_evidence WHERE relation_id = ?)",
                         survivor, loser, survivor));
            constexpr std::string_view kClean = "Failed to clean duplicate evidence: ";
            auto left = TRY(rows_or<RemovedEvidence>(
                c_, kClean,
                "SELECT relation_evidence_id, relation_id, anchor_id FROM relation_evidence WHERE relation_id = ?",
                loser));
            for (auto& e : left) outcome_.evidence.push_back(std::move(e));
            TRY(run_step(c_, kClean, "DELETE FROM relation_evidence WHERE relation_id = ?", loser));
            constexpr std::string_view kDelete = "Failed to delete duplicate relation: ";
            // The row must be recorded while it still exists, as a relation missing from before_
            // is read from the table.
            TRY(record_relation(kDelete, loser));
            // Relations superseded by the loser now point to the survivor. If the survivor itself
            // was superseded by the loser it would point to itself, so it gets null instead.
            TRY(run_step(c_, kDelete,
                         "UPDATE relation SET superseded_by_id = CASE WHEN relation_id = ?1 THEN NULL ELSE ?1 END "
                         "WHERE superseded_by_id = ?2",
                         survivor, loser));
            TRY(run_step(c_, kDelete, "DELETE FROM relation WHERE relation_id = ?", loser));
        }
        return {};
    }

    Result<void, AppError> remove_self_loops() {
        // The same condition picks the rows to record and the rows to delete. It also takes in a
        // self-loop the target had before the merge.
        constexpr std::string_view kLoops =
            "SELECT relation_id FROM relation WHERE vault_id = ?1 AND entity_id_from = ?2 AND entity_id_to = ?2";
        constexpr std::string_view kEvidenceStep = "Failed to delete self-loop evidence: ";
        constexpr std::string_view kRelationStep = "Failed to delete self-loop relations: ";
        auto loops = db::query_texts(c_, kLoops, vault_, target_);
        if (!loops) return lumeth::internal_error(kRelationStep, loops.error());
        for (const auto& id : *loops) TRY(record_relation(kRelationStep, id));
        auto evidence = TRY(rows_or<RemovedEvidence>(
            c_, kEvidenceStep,
            "SELECT relation_evidence_id, relation_id, anchor_id FROM relation_evidence WHERE relation_id IN (" +
                std::string(kLoops) + ")",
            vault_, target_));
        for (auto& e : evidence) outcome_.evidence.push_back(std::move(e));
        // Evidence goes before its relations, because the subquery finds it through relation rows
        // that must still be there.
        TRY(run_step(c_, kEvidenceStep, "DELETE FROM relation_evidence WHERE relation_id IN (" + std::string(kLoops) + ")",
                     vault_, target_));
        // A deleted loop has no survivor to point to, so references to it are cleared, again while
        // the subquery can still find the loops.
        TRY(run_step(c_, kRelationStep,
                     "UPDATE relation SET superseded_by_id = NULL WHERE superseded_by_id IN (" + std::string(kLoops) +
                         ")",
                     vault_, target_));
        TRY(run_step(c_, kRelationStep,
                     "DELETE FROM relation WHERE vault_id = ?1 AND entity_id_from = ?2 AND entity_id_to = ?2", vault_,
                     target_));
        return {};
    }

    db::Connection& c_;
    std::string vault_;
    std::string target_;
    std::string source_;
    MergeOutcome& outcome_;
    // Keyed by relation id; filled in repoint_relations and read by record_relation, so it stays
    // empty until the relations are repointed.
    std::map<std::string, RemovedRelation> before_;
};

}  // namespace

Result<MergeOutcome, AppError> merge_entities(db::Pool& pool, const VaultId& vault_id,
                                              const std::optional<UserId>& caller, const EntityId& target_id,
                                              const EntityId& source_id) {
    // With equal ids each alias would count as its own repeat and the last step would delete the
    // entity itself, so this stops before the database is touched.
    if (target_id == source_id) return std::unexpected(AppError::bad_request("Cannot merge entity with itself"));
    MergeOutcome outcome;
    {
        // The inner block ends the write before the calls after it use the pool again.
        auto write = TRY(begin_graph_write(pool));
        db::Connection& c = write.c();
        // Both entities must belong to this vault; one from another vault is reported as not
        // found. The target is checked first, so it is the one named when both are missing.
        auto target = c.exists("SELECT entity_id FROM entity WHERE entity_id = ? AND vault_id = ?", target_id.str(),
                               vault_id.str());
        if (!target) return lumeth::database_error(target.error());
        if (!*target) return std::unexpected(AppError::not_found("Target entity not found: " + target_id.str()));
        // The whole row is read, not just its existence, because the merge deletes it and the
        // outcome has to carry it.
        auto source = db::query_row<RemovedEntity>(
            c,
            "SELECT entity_id, canonical_name, entity_type, vault_id, created_at, revision, is_hidden, ds_kind, "
            "is_graph_anchor, graph_anchored_at FROM entity WHERE entity_id = ? AND vault_id = ?",
            source_id.str(), vault_id.str());
        if (!source) return lumeth::database_error(source.error());
        if (!*source) return std::unexpected(AppError::not_found("Source entity not found: " + source_id.str()));
        outcome.source = std::move(**source);
        TRY(Merge(c, vault_id.str(), target_id.str(), source_id.str(), outcome).run());
        TRY(commit_graph_write(write));
    }
    (void)trust::create_merge_tombstone(pool, vault_id, caller, source_id, target_id);
    (void)trust::record_user_override(pool, trust::OverrideTargetType::Entity, target_id.str(),
                                      Json{{"action", "merge"},
                                           {"source_entity_id", source_id.str()},
                                           {"target_entity_id", target_id.str()}});
    // Reached even when the tombstone or the override could not be written, since the merge is
    // already committed by then.
    return outcome;
}

}  // namespace lumeth::entities
