/*
 * Runs the approved actions of a stored graph refactor plan against a vault and records what
 * happened. execute_refactor_plan validates the plan row, analyses the vault again, compares
 * hashes and claims the plan, then walks its actions in stored order. For an approved action,
 * record_before_state captures the state it starts from, apply_refactor_action checks its
 * preconditions and makes the change, and both states go into the action log as key-sorted JSON.
 * The snapshot has to come first because applying may remove the rows it reads. An action that
 * fails to apply is counted and the run goes on, whereas a failed snapshot ends it.
 */
#include "lumeth/backend/services/graph_refactor/execution.h"

#include <fmt/format.h>
#include <set>

#include "lumeth/backend/services/entities/merge.h"
#include "lumeth/backend/services/entities/records.h"
#include "lumeth/backend/services/entities/store.h"
#include "lumeth/backend/services/entities/vault_lock.h"
#include "lumeth/backend/services/graph_refactor/candidates.h"
#include "lumeth/backend/services/graph_refactor/store.h"
#include "lumeth/backend/services/relation_normalize/relation_normalize.h"
#include "lumeth/backend/services/relations/write.h"
#include "lumeth/base/time.h"

namespace lumeth::graph_refactor {
namespace {

// Keeps an absent value apart from an empty one: no text gives JSON null, while an empty string
// stays an empty string.
Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Rows of one statement as JSON objects, built by `read` from each row.
template <typename Read, typename... Args>
Result<Json, AppError> rows_json(db::Connection& conn, std::string_view context, std::string_view sql, Read read,
                                 const Args&... args) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return internal_error(context, stmt.error());
    // Arguments bind in the order given, so a statement with two plain placeholders for the same
    // id needs that id passed twice, as the relation query in snapshot_entity_full does.
    stmt->bind_all(args...);
    // Starting from an array means that a query without matches yields an empty array, which
    // callers test with empty(), and not null.
    Json out = Json::array();
    while (true) {
        // A step has three outcomes: an error, false once the rows are used up, or true with a row
        // ready for `read`.
        auto row = stmt->step();
        if (!row) return internal_error(context, row.error());
        if (!*row) break;
        out.push_back(read(*stmt));
    }
    return out;
}

// Reads columns by position, so the indexes here must follow the order of kRelationColumns.
// Evidence is not part of the row; the snapshot functions add it afterwards.
Json relation_row_json(const db::Stmt& s) {
    Json o = Json::object();
    o["relation_id"] = s.text(0);
    o["entity_id_from"] = s.text(1);
    o["relation_type"] = s.text(2);
    o["entity_id_to"] = s.text(3);
    o["status"] = s.text(4);
    // The stored real is narrowed to float and widened again, so the snapshot shows the
    // single-precision value: 0.9 comes out as about 0.89999998. A NULL column stays null and does
    // not become 0.
    o["confidence"] = s.is_null(5) ? Json(nullptr) : widened_float(static_cast<float>(s.real(5)));
    o["vault_id"] = s.text(6);
    o["revision"] = s.int64(7);
    o["created_at"] = s.text(8);
    o["asserted_at"] = optional_json(s.optional_text(9));
    o["source_relation_label"] = optional_json(s.optional_text(10));
    return o;
}

// Shared by both relation snapshots. A new column belongs at the end, with a matching index in
// relation_row_json; inserting one earlier would shift the later fields to wrong values.
constexpr std::string_view kRelationColumns =
    "relation_id, entity_id_from, relation_type, entity_id_to, status, confidence, vault_id, revision, created_at, "
    "asserted_at, source_relation_label";

// Takes the caller's connection instead of acquiring another, so reading evidence for many
// relations needs no further pool slots. Ordering by rowid keeps the list in the same order across
// repeated reads of unchanged rows.
Result<Json, AppError> evidence_of(db::Connection& conn, std::string_view context, const std::string& relation_id) {
    return rows_json(
        conn, context, "SELECT relation_evidence_id, anchor_id FROM relation_evidence WHERE relation_id = ? ORDER BY rowid",
        [](const db::Stmt& s) { return Json{{"anchor_id", s.text(1)}, {"relation_evidence_id", s.text(0)}}; },
        relation_id);
}

std::string details_text(const RefactorAction& action, std::string_view name) { return member_text(action.details, name); }

// Collects a list member as strings. With keep_non_strings, a non-string item becomes an empty
// string and so keeps its position: ["r1", 5, "r2"] gives "r1", "", "r2"; without it the result is
// "r1", "r2". A missing or non-array member gives an empty list.
std::vector<std::string> details_texts(const RefactorAction& action, std::string_view name, bool keep_non_strings) {
    std::vector<std::string> out;
    for (const Json& item : member_list(action.details, name)) {
        if (item.is_string())
            out.push_back(item.get<std::string>());
        else if (keep_non_strings)
            out.emplace_back();
    }
    return out;
}

// Turns a precondition that does not hold into a bad request. Within execute_refactor_plan such an
// error fails only its own action: the text becomes that action's result message and the next
// action still runs.
AppError stale(std::string message) { return AppError::bad_request(std::move(message)); }

// Runs a counting query with one or two text parameters. An empty `b` means that only `a` is
// bound, so the statement must then have a single parameter. A query that yields no value counts
// as 0, while a database error is returned with the context as its prefix.
Result<std::int64_t, AppError> count_with(db::Pool& pool, std::string_view context, std::string_view sql,
                                          const std::string& a, const std::string& b = {}) {
    auto conn = pool.acquire();
    if (!conn) return internal_error(context, conn.error());
    auto value = b.empty() ? (*conn)->query_int(sql, a) : (*conn)->query_int(sql, a, b);
    if (!value) return internal_error(context, value.error());
    return value->value_or(0);
}

}  // namespace

// Captures the entity row alone, looked up by id without regard to the vault. An unknown id gives
// JSON null and not an error, so a before state can still be recorded for an action that
// apply_refactor_action will then refuse.
Result<Json, AppError> snapshot_entity(db::Pool& pool, const std::string& entity_id) {
    auto conn = pool.acquire();
    if (!conn) return internal_error("snapshot_entity: ", conn.error());
    auto rows = TRY(rows_json(
        **conn, "snapshot_entity: ",
        "SELECT entity_id, canonical_name, entity_type, vault_id, is_hidden, revision, created_at, ds_kind, "
        "is_graph_anchor, graph_anchored_at FROM entity WHERE entity_id = ?",
        [](const db::Stmt& s) {
            Json o = Json::object();
            o["entity_id"] = s.text(0);
            o["canonical_name"] = s.text(1);
            o["entity_type"] = s.text(2);
            o["vault_id"] = s.text(3);
            o["is_hidden"] = s.boolean(4);
            o["revision"] = s.int64(5);
            o["created_at"] = s.text(6);
            o["ds_kind"] = s.text(7);
            o["is_graph_anchor"] = s.boolean(8);
            o["graph_anchored_at"] = optional_json(s.optional_text(9));
            return sorted_json(o);
        },
        entity_id));
    return rows.empty() ? Json(nullptr) : rows[0];
}

// Captures an entity together with its aliases, mentions and relations, for the actions that may
// take the entity away. For an unknown id the result is still an object, with a null entity and an
// empty vault_id.
Result<Json, AppError> snapshot_entity_full(db::Pool& pool, const std::string& entity_id) {
    // This runs before the acquire below, so the connection used inside snapshot_entity is not
    // held at the same time as this function's own.
    Json entity = TRY(snapshot_entity(pool, entity_id));
    auto conn = pool.acquire();
    if (!conn) return internal_error("snapshot aliases: ", conn.error());
    Json aliases = TRY(rows_json(
        **conn, "snapshot aliases: ",
        "SELECT alias_id, alias_text, language_code, is_verified FROM entity_alias WHERE entity_id = ? ORDER BY rowid",
        [](const db::Stmt& s) {
            return Json{{"alias_id", s.text(0)},
                        {"alias_text", s.text(1)},
                        {"is_verified", s.boolean(3)},
                        {"language_code", s.text(2)}};
        },
        entity_id));
    Json mentions = TRY(rows_json(
        **conn, "snapshot mentions: ",
        "SELECT mention_id, doc_id, doc_version_id, anchor_id FROM entity_mention WHERE entity_id = ? ORDER BY rowid",
        [](const db::Stmt& s) {
            return Json{{"anchor_id", optional_json(s.optional_text(3))},
                        {"doc_id", s.text(1)},
                        {"doc_version_id", optional_json(s.optional_text(2))},
                        {"mention_id", s.text(0)}};
        },
        entity_id));
    // Matches relations at either end, so the id is bound twice. A relation from the entity to
    // itself satisfies both conditions but is still one row. Superseded relations are included,
    // since nothing filters on superseded_at.
    Json relations = TRY(rows_json(**conn, "snapshot relations: ",
                                   fmt::format("SELECT {} FROM relation WHERE entity_id_from = ? OR entity_id_to = ? "
                                               "ORDER BY rowid",
                                               kRelationColumns),
                                   relation_row_json, entity_id, entity_id));
    // Evidence is fetched one relation at a time, after the relation query has been read to its
    // end on the same connection.
    for (auto& relation : relations)
        relation["evidence"] = TRY(evidence_of(**conn, "snapshot relations: ", relation["relation_id"].get<std::string>()));
    Json out = Json::object();
    out["aliases"] = std::move(aliases);
    out["entity"] = entity;
    out["mentions"] = std::move(mentions);
    out["relations"] = std::move(relations);
    // The vault id is repeated at the top level so that a reader of the log need not look inside
    // the entity, which may be null.
    out["vault_id"] = entity.is_object() ? entity["vault_id"] : Json("");
    return sorted_json(out);
}

// Captures one relation with its evidence, or JSON null if the id is unknown. As in
// snapshot_entity, the lookup goes by id alone.
Result<Json, AppError> snapshot_relation(db::Pool& pool, const std::string& relation_id) {
    auto conn = pool.acquire();
    if (!conn) return internal_error("snapshot_relation: ", conn.error());
    Json rows = TRY(rows_json(**conn, "snapshot_relation: ",
                              fmt::format("SELECT {} FROM relation WHERE relation_id = ?", kRelationColumns),
                              relation_row_json, relation_id));
    if (rows.empty()) return Json(nullptr);
    Json relation = rows[0];
    relation["evidence"] = TRY(evidence_of(**conn, "snapshot_relation: ", relation_id));
    return sorted_json(relation);
}

// Builds the log's before state and picks the id the action is filed under. It only reads. Ids
// missing from the details become empty strings through member_text and are looked up like others,
// so malformed details do not raise an error here by themselves.
Result<ActionTarget, AppError> record_before_state(db::Pool& pool, const std::string& vault_id,
                                                   const RefactorAction& action) {
    ActionTarget out;
    switch (action.action_type) {
        // The source gets the full snapshot because the merge removes it; for the target only the
        // entity row is kept.
        case RefactorActionType::Merge: {
            out.target_id = details_text(action, "target_entity_id");
            Json before = Json::object();
            before["source"] = TRY(snapshot_entity_full(pool, details_text(action, "source_entity_id")));
            before["target"] = TRY(snapshot_entity(pool, out.target_id));
            out.before_state = std::move(before);
            break;
        }
        case RefactorActionType::RejectRelation:
            out.target_id = details_text(action, "relation_id");
            out.before_state = TRY(snapshot_relation(pool, out.target_id));
            break;
        case RefactorActionType::HideEntity:
            out.target_id = details_text(action, "entity_id");
            out.before_state = TRY(snapshot_entity(pool, out.target_id));
            break;
        case RefactorActionType::DeleteEntity:
            out.target_id = details_text(action, "entity_id");
            out.before_state = TRY(snapshot_entity_full(pool, out.target_id));
            break;
        case RefactorActionType::RemoveDuplicateRelation: {
            out.target_id = details_text(action, "keep_relation_id");
            Json removed = Json::array();
            // A non-string item is recorded as null, so removed_relations lines up index by index
            // with remove_relation_ids: three requested ids give three entries, even when some of
            // them no longer exist.
            for (const Json& item : member_list(action.details, "remove_relation_ids"))
                removed.push_back(item.is_string() ? TRY(snapshot_relation(pool, item.get<std::string>())) : Json(nullptr));
            out.before_state = Json{{"keep_relation_id", out.target_id},
                                    {"removed_relations", std::move(removed)},
                                    {"vault_id", vault_id}};
            break;
        }
        // The relation to be suggested has no row to capture, so the requested ends and type are
        // stored as given, with null for a missing member.
        case RefactorActionType::SuggestRelation:
            out.target_id = details_text(action, "from_entity_id");
            out.before_state = Json{{"from_entity_id", member_or_null(action.details, "from_entity_id")},
                                    {"relation_type", member_or_null(action.details, "relation_type")},
                                    {"to_entity_id", member_or_null(action.details, "to_entity_id")},
                                    {"vault_id", vault_id}};
            break;
        case RefactorActionType::NormalizeRelationType: {
            const auto list = member_list(action.details, "relation_ids");
            // An action over many relations is filed under the first one: ["r1", "r2"] gives "r1".
            // An empty list, or a first item that is not a string, gives an empty target id.
            out.target_id = !list.empty() && list[0].is_string() ? list[0].get<std::string>() : std::string();
            Json relations = Json::array();
            // Non-string items are left out here, so unlike removed_relations this list can be
            // shorter than the requested one.
            for (const Json& item : list)
                if (item.is_string()) relations.push_back(TRY(snapshot_relation(pool, item.get<std::string>())));
            out.before_state = Json{{"relations", std::move(relations)}, {"vault_id", vault_id}};
            break;
        }
    }
    // Sorting at the single exit gives equal states the same member order, whichever case built
    // them.
    out.before_state = sorted_json(out.before_state);
    return out;
}

// Applies one action and returns the after state for the log. Preconditions are checked here even
// though the plan's hash has just been compared, because earlier actions of the same run may have
// changed the graph: once a merge has removed an entity, a later delete of it must be refused. A
// refused precondition returns before that action's first write.
Result<Json, AppError> apply_refactor_action(db::Pool& pool, const std::string& vault_id,
                                             const RefactorAction& action) {
    const VaultId vault(vault_id);
    Json after = Json::object();
    switch (action.action_type) {
        case RefactorActionType::Merge: {
            const std::string target = details_text(action, "target_entity_id");
            const std::string source = details_text(action, "source_entity_id");
            // Both ends must still belong to this vault, since the snapshots look entities up
            // without checking that.
            if (!TRY(entity_in_vault(pool, vault_id, target)) || !TRY(entity_in_vault(pool, vault_id, source)))
                return std::unexpected(stale(fmt::format("Stale merge: {} or {}", target, source)));
            auto outcome = TRY(entities::merge_entities(pool, vault, std::nullopt, EntityId(target), EntityId(source)));
            after["merged_into"] = target;
            after["outcome"] = encode_json(outcome);
            after["source_removed"] = source;
            break;
        }
        case RefactorActionType::RejectRelation: {
            const std::string id = details_text(action, "relation_id");
            if (!TRY(relation_in_vault(pool, vault_id, id)))
                return std::unexpected(stale(fmt::format("Stale relation: {}", id)));
            TRY(relations::update_relation_status(pool, vault, id, entities::RelationStatus::Rejected, std::nullopt));
            after["new_status"] = "rejected";
            after["relation_id"] = id;
            break;
        }
        case RefactorActionType::HideEntity: {
            const std::string id = details_text(action, "entity_id");
            // Counts 1 if the entity is in the vault and no current relation touches it, otherwise
            // 0. An entity whose only relation is superseded still counts as an orphan; one with a
            // current relation does not. A missing entity also gives 0 and so gets the same
            // message.
            const auto orphan =
                TRY(count_with(pool, "orphan recheck: ",
                               "SELECT COUNT(*) FROM entity e WHERE e.entity_id = ?1 AND e.vault_id = ?2 AND NOT EXISTS "
                               "(SELECT 1 FROM relation r WHERE r.vault_id = ?2 AND r.superseded_at IS NULL AND "
                               "(r.entity_id_from = e.entity_id OR r.entity_id_to = e.entity_id))",
                               id, vault_id));
            if (orphan == 0) return std::unexpected(stale(fmt::format("Entity {} is no longer orphan", id)));
            TRY(entities::hide_entity(pool, EntityId(id), vault));
            after["entity_id"] = id;
            after["hidden"] = true;
            break;
        }
        // Deletion is allowed only for an entity that nothing else depends on. The checks run in
        // turn and the first that fails supplies the message.
        case RefactorActionType::DeleteEntity: {
            const std::string id = details_text(action, "entity_id");
            if (!TRY(entity_in_vault(pool, vault_id, id)))
                return std::unexpected(stale(fmt::format("Entity stale: {}", id)));
            // Only mentions in documents of this vault that are not deleted block the delete; a
            // mention left over from a deleted document does not.
            const auto mentions = TRY(count_with(pool, "mention count: ",
                                                 "SELECT COUNT(*) FROM entity_mention em JOIN document d ON d.doc_id = "
                                                 "em.doc_id WHERE em.entity_id = ?1 AND d.deleted_at IS NULL AND "
                                                 "d.vault_id = ?2",
                                                 id, vault_id));
            if (mentions > 0)
                return std::unexpected(stale(fmt::format("Cannot hard-delete entity {}: has {} mention(s)", id, mentions)));
            // One alias is tolerated: counts of 0 and 1 pass, 2 is refused.
            const auto aliases =
                TRY(count_with(pool, "alias count: ", "SELECT COUNT(*) FROM entity_alias WHERE entity_id = ?", id));
            if (aliases > 1)
                return std::unexpected(
                    stale(fmt::format("Cannot hard-delete entity {}: has {} aliases (max 1)", id, aliases)));
            // Stricter than the orphan check for hiding: superseded relations count too, so an
            // entity that may be hidden can still be refused here.
            const auto relation_count = TRY(count_with(pool, "relation count: ",
                                                       "SELECT COUNT(*) FROM relation WHERE vault_id = ?2 AND "
                                                       "(entity_id_from = ?1 OR entity_id_to = ?1)",
                                                       id, vault_id));
            if (relation_count > 0)
                return std::unexpected(
                    stale(fmt::format("Cannot hard-delete entity {}: has {} relation(s)", id, relation_count)));
            TRY(entities::delete_entity(pool, EntityId(id), vault));
            after["deleted"] = true;
            after["entity_id"] = id;
            break;
        }
        // The kept relation must still exist, or removing the others could leave no copy of the
        // fact.
        case RefactorActionType::RemoveDuplicateRelation: {
            const std::string keep = details_text(action, "keep_relation_id");
            if (!TRY(relation_in_vault(pool, vault_id, keep)))
                return std::unexpected(stale(fmt::format("Keep relation stale: {}", keep)));
            Json removed = Json::array();
            // Ids that fail a check are skipped, not treated as errors. With keep "r1" and the
            // list "r1", "r2", where "r2" has another type, nothing is deleted and the action
            // still succeeds with an empty removed list. Only ids in that list were really
            // deleted.
            for (const auto& id : details_texts(action, "remove_relation_ids", true)) {
                if (id == keep || !TRY(relation_in_vault(pool, vault_id, id))) continue;
                // Only a relation of the kept one's group (same ends and type) is a duplicate.
                if (!TRY(same_relation_group(pool, vault_id, keep, id))) continue;
                TRY(relations::delete_relation(pool, vault, id));
                removed.push_back(id);
            }
            after["kept"] = keep;
            after["removed"] = std::move(removed);
            break;
        }
        case RefactorActionType::SuggestRelation: {
            const std::string from = details_text(action, "from_entity_id");
            const std::string to = details_text(action, "to_entity_id");
            const std::string type = details_text(action, "relation_type");
            if (!TRY(entity_in_vault(pool, vault_id, from)) || !TRY(entity_in_vault(pool, vault_id, to)))
                return std::unexpected(stale("Suggestion entity stale"));
            // The lookup and the insert hold the vault's graph lock, as every name-then-insert writer does.
            auto lock = entities::lock_vault_graph(vault);
            std::optional<std::string> existing;
            {
                // The inner scope hands the connection back before create_relation, which is given
                // the pool and not this connection. The vault lock outlives the scope and is held
                // until the case ends.
                auto conn = pool.acquire();
                if (!conn) return internal_error("check existing relation: ", conn.error());
                auto found = (*conn)->query_text(
                    "SELECT relation_id FROM relation WHERE vault_id = ? AND entity_id_from = ? AND entity_id_to = ? "
                    "AND relation_type = ? AND superseded_at IS NULL ORDER BY relation_id LIMIT 1",
                    vault_id, from, to, type);
                if (!found) return internal_error("check existing relation: ", found.error());
                existing = *found;
            }
            // An existing current relation makes the action succeed without a write. Its id goes
            // out under created_relation_id as well, so already_existed is what tells the two
            // outcomes apart. If several match, the query picks the lowest id.
            if (existing) {
                after["already_existed"] = true;
                after["created_relation_id"] = *existing;
                break;
            }
            auto created = TRY(relations::create_relation(pool, vault, from, type, to, member_float(action.details, "confidence")));
            after["created_relation_id"] = created;
            break;
        }
        case RefactorActionType::NormalizeRelationType: {
            const std::string target_type = details_text(action, "target_type");
            // Checked before the loop so that an unknown type changes no relation at all.
            if (!relation_normalize::is_relation_type(target_type))
                return std::unexpected(stale(fmt::format("Invalid target relation type: {}", target_type)));
            Json updated = Json::array();
            // Relations that have left the vault are passed over; updated_relation_ids lists only
            // those whose type was set, and may be empty on success.
            for (const auto& id : details_texts(action, "relation_ids", true)) {
                if (!TRY(relation_in_vault(pool, vault_id, id))) continue;
                TRY(relations::set_relation_type(pool, vault, id, target_type, "normalize relation: "));
                updated.push_back(id);
            }
            after["target_type"] = target_type;
            after["updated_relation_ids"] = std::move(updated);
            break;
        }
    }
    return sorted_json(after);
}

// Runs a pending plan once. The checks before the claim return plain errors and, expiry aside,
// leave the plan's stored state alone, so a plan refused for a changed graph stays pending. The
// returned tally has one entry for each action in the plan, including those not approved.
Result<RefactorExecutionResult, AppError> execute_refactor_plan(db::Pool& pool, const std::string& vault_id,
                                                                const std::string& plan_id,
                                                                const std::vector<std::string>& approved_action_ids) {
    auto row = TRY(load_plan_row(pool, vault_id, plan_id));
    if (!row) return std::unexpected(AppError::not_found(fmt::format("Plan not found: {}", plan_id)));
    if (row->status != "pending")
        return std::unexpected(
            AppError::bad_request(fmt::format("Plan is not in pending state (current: {})", row->status)));
    // The timestamps are compared as text, which follows time order only while both use the same
    // RFC 3339 form and offset. A plan without an expiry does not expire, and one whose expiry
    // equals the current time still runs.
    if (row->expires_at && now_rfc3339() > *row->expires_at) {
        (void)mark_plan_expired(pool, plan_id);
        return std::unexpected(AppError::bad_request("Plan has expired"));
    }
    auto plan = deserialize_refactor_plan(row->plan_json);
    if (!plan) return std::unexpected(AppError::internal("parse plan_json: " + plan.error()));
    // The analysis is repeated on the current graph and its hash compared with the one stored with
    // the plan, because the actions were chosen from those candidates.
    const auto candidates = TRY(analyze_refactor_candidates(pool, vault_id));
    if (graph_snapshot_hash(candidates) != row->snapshot_hash)
        return std::unexpected(AppError::conflict("Graph has changed since analysis. Please run a new analysis."));
    // The status read above may be out of date by now, so the claim decides which of two
    // simultaneous requests runs the plan. It comes after the other checks because a claimed plan
    // must end as completed or failed.
    if (!TRY(claim_plan(pool, plan_id)))
        return std::unexpected(AppError::conflict("Plan is already being executed by another request"));

    const std::set<std::string> approved(approved_action_ids.begin(), approved_action_ids.end());
    // Taken once, so the log entries and the plan row of a run share the same timestamp.
    const std::string applied_at = now_rfc3339();
    std::vector<RefactorActionResult> results;
    // Past the claim, an error that ends the run leaves the plan failed with what was applied.
    auto abandon = [&](AppError error) -> Result<RefactorExecutionResult, AppError> {
        // Passes a copy of the results gathered so far, so the total covers only the actions
        // reached: stopping at the fourth of five actions gives a total of 3.
        const auto partial = tally_results(plan_id, results);
        (void)fail_claimed_plan(pool, plan_id, applied_at, partial.succeeded, dump_json(execution_result_json(partial)));
        return std::unexpected(std::move(error));
    };

    for (const auto& action : plan->actions) {
        // Actions left out are reported as skipped and get no log entry. Approved ids that match
        // no action in the plan have no effect on this loop.
        if (!approved.contains(action.action_id)) {
            results.push_back({action.action_id, ActionOutcome::Skipped, "Not in approved list"});
            continue;
        }
        // Without a before state the action must not be applied, since its log entry could not
        // show what was changed, so the run stops here.
        auto target = record_before_state(pool, vault_id, action);
        if (!target) return abandon(std::move(target).error());
        // The entry is built before the change, with no after state. It is filled in only on
        // success, so a logged action without one is an action that failed.
        ActionLogEntry entry{plan_id, action.action_id, std::string(action_type_word(action.action_type)),
                             target->target_id, dump_json(target->before_state), std::nullopt, applied_at};
        auto after = apply_refactor_action(pool, vault_id, action);
        if (after) {
            entry.after_state = dump_json(*after);
            results.push_back({action.action_id, ActionOutcome::Success, "Applied"});
        } else {
            results.push_back({action.action_id, ActionOutcome::Failed, after.error().display()});
        }
        (void)insert_action_log(pool, entry);
    }

    // The results are moved away here, so `abandon` can no longer be used below; the failure path
    // after complete_plan calls fail_claimed_plan itself with the finished tally.
    auto result = tally_results(plan_id, std::move(results));
    const std::string text = dump_json(execution_result_json(result));
    auto completed = complete_plan(pool, plan_id, applied_at, approved_action_ids.size(), result.succeeded, text);
    if (!completed) {
        (void)fail_claimed_plan(pool, plan_id, applied_at, result.succeeded, text);
        return std::unexpected(std::move(completed).error());
    }
    return result;
}

}  // namespace lumeth::graph_refactor
