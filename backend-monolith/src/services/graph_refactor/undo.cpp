#include "lumeth/backend/services/graph_refactor/undo.h"

#include <fmt/format.h>
#include <set>

#include "lumeth/backend/services/entities/records.h"
#include "lumeth/backend/services/entities/restore.h"
#include "lumeth/backend/services/entities/store.h"
#include "lumeth/backend/services/entities/vault_lock.h"
#include "lumeth/backend/services/graph_refactor/candidates.h"
#include "lumeth/backend/services/graph_refactor/store.h"
#include "lumeth/backend/services/relations/write.h"
#include "lumeth/base/time.h"

namespace lumeth::graph_refactor {
namespace {

Json parsed_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    auto value = parse_json(*text);
    return value ? std::move(*value) : Json(nullptr);
}

Json member(const Json& object, std::string_view name) { return member_or_null(object, name); }

std::string text_or(const Json& object, std::string_view name, std::string_view fallback) {
    if (object.is_object()) {
        auto it = object.find(std::string(name));
        if (it != object.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(fallback);
}

std::optional<std::string> optional_text(const Json& object, std::string_view name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(std::string(name));
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool is_true(const Json& object, std::string_view name) {
    const Json value = member(object, name);
    return value.is_boolean() && value.get<bool>();
}

entities::RemovedAlias alias_of(const Json& a) {
    return {text_or(a, "alias_id", ""), "", text_or(a, "alias_text", ""), text_or(a, "language_code", "en"),
            is_true(a, "is_verified")};
}

entities::RemovedMention mention_of(const Json& m) {
    return {text_or(m, "mention_id", ""), "", text_or(m, "doc_id", ""), optional_text(m, "doc_version_id"),
            optional_text(m, "anchor_id")};
}

// A recorded relation, replayed at revision 1; its evidence appended to `evidence`.
entities::RemovedRelation relation_of(const Json& r, const std::string& vault_id,
                                      std::vector<entities::RemovedEvidence>& evidence) {
    entities::RemovedRelation out;
    out.relation_id = text_or(r, "relation_id", "");
    out.entity_id_from = text_or(r, "entity_id_from", "");
    out.relation_type = text_or(r, "relation_type", "");
    out.entity_id_to = text_or(r, "entity_id_to", "");
    out.status = text_or(r, "status", "inferred");
    if (auto c = member_float(r, "confidence")) out.confidence = static_cast<double>(*c);
    out.vault_id = text_or(r, "vault_id", vault_id);
    if (out.vault_id.empty()) out.vault_id = vault_id;
    out.created_at = text_or(r, "created_at", "");
    out.revision = 1;
    out.asserted_at = optional_text(r, "asserted_at");
    out.source_relation_label = optional_text(r, "source_relation_label");
    for (const Json& e : member_list(r, "evidence"))
        evidence.push_back({text_or(e, "relation_evidence_id", ""), out.relation_id, text_or(e, "anchor_id", "")});
    return out;
}

template <typename T, typename Key>
void append_unique(std::vector<T>& list, T item, Key key) {
    for (const auto& existing : list)
        if (key(existing) == key(item)) return;
    list.push_back(std::move(item));
}

// The entity recorded in a full snapshot (`full`), with the rows the action removed.
entities::EntityRestore entity_restore(const Json& full, const Json& outcome) {
    entities::EntityRestore r;
    const Json entity = member(full, "entity");
    r.entity.entity_id = text_or(entity, "entity_id", "");
    r.entity.canonical_name = text_or(entity, "canonical_name", "");
    r.entity.entity_type = text_or(entity, "entity_type", "other");
    r.entity.vault_id = text_or(full, "vault_id", "");
    r.entity.ds_kind = text_or(entity, "ds_kind", "thought");
    r.entity.is_graph_anchor = is_true(entity, "is_graph_anchor");
    r.entity.graph_anchored_at = optional_text(entity, "graph_anchored_at");
    for (const Json& a : member_list(full, "aliases")) r.aliases.push_back(alias_of(a));
    for (const Json& m : member_list(full, "mentions")) r.mentions.push_back(mention_of(m));
    for (const Json& rel : member_list(full, "relations")) r.relations.push_back(relation_of(rel, r.entity.vault_id, r.evidence));
    // Rows the merge deleted outright (its own record of them).
    for (const Json& a : member_list(outcome, "aliases"))
        append_unique(r.aliases, alias_of(a), [](const auto& x) { return x.alias_id; });
    for (const Json& m : member_list(outcome, "mentions"))
        append_unique(r.mentions, mention_of(m), [](const auto& x) { return x.mention_id; });
    std::vector<entities::RemovedEvidence> ignored;
    for (const Json& rel : member_list(outcome, "relations"))
        append_unique(r.relations, relation_of(rel, r.entity.vault_id, ignored), [](const auto& x) { return x.relation_id; });
    for (const Json& e : member_list(outcome, "evidence"))
        append_unique(r.evidence,
                      entities::RemovedEvidence{text_or(e, "relation_evidence_id", ""), text_or(e, "relation_id", ""),
                                                text_or(e, "anchor_id", "")},
                      [](const auto& x) { return x.relation_evidence_id; });
    return r;
}

struct Restored {
    std::vector<std::string> not_restored;
};
using RestoreOutcome = Result<Restored, AppError>;
// The action's own failure (a "failed" entry) apart from an error that ends the undo.
struct Step {
    std::optional<AppError> action_failure;
    Restored restored;
};

Result<Step, AppError> restore_action(db::Pool& pool, const AppliedLogRow& row) {
    const Json before = parsed_or_null(row.before_state);
    const Json after = parsed_or_null(row.after_state);
    Step step;
    auto fail = [&](AppError error) -> Result<Step, AppError> {
        step.action_failure = std::move(error);
        return step;
    };
    const auto type = parse_action_type_word(row.action_type);
    if (!type) return fail(AppError::bad_request(fmt::format("Unknown action type for undo: {}", row.action_type)));
    switch (*type) {
        case RefactorActionType::Merge:
        case RefactorActionType::DeleteEntity: {
            const bool merge = *type == RefactorActionType::Merge;
            const Json full = merge ? member(before, "source") : before;
            auto restore = entity_restore(full, merge ? member(after, "outcome") : Json(nullptr));
            restore.entity.revision = 1;
            restore.entity.is_hidden = false;
            auto lock = entities::lock_vault_graph(VaultId(restore.entity.vault_id));
            auto report = TRY(entities::restore_entity_rows(
                pool, restore,
                merge ? "Failed to replay entity during graph refactor rollback: "
                      : "Failed to restore entity during graph refactor rollback: "));
            step.restored.not_restored = std::move(report.not_restored);
            return step;
        }
        case RefactorActionType::HideEntity: {
            auto shown = entities::unhide_entity(pool, EntityId(text_or(before, "entity_id", "")),
                                                 VaultId(text_or(before, "vault_id", "")));
            if (!shown) return fail(std::move(shown).error());
            return step;
        }
        case RefactorActionType::RejectRelation: {
            auto status = entities::parse_relation_status(text_or(before, "status", "inferred"));
            auto set = relations::update_relation_status(pool, VaultId(text_or(before, "vault_id", "")),
                                                         text_or(before, "relation_id", ""),
                                                         status ? *status : entities::RelationStatus::Inferred,
                                                         std::nullopt);
            if (!set) return fail(std::move(set).error());
            return step;
        }
        case RefactorActionType::SuggestRelation: {
            if (is_true(after, "already_existed")) return step;
            const std::string created = text_or(after, "created_relation_id", "");
            if (!after.is_object() || created.empty()) return step;
            auto deleted = relations::delete_relation(pool, VaultId(text_or(before, "vault_id", "")), created);
            if (!deleted) return fail(std::move(deleted).error());
            return step;
        }
        case RefactorActionType::NormalizeRelationType: {
            const VaultId vault(text_or(before, "vault_id", ""));
            for (const Json& r : member_list(before, "relations")) {
                const std::string id = text_or(r, "relation_id", "");
                const std::string type_word = text_or(r, "relation_type", "");
                if (id.empty() || type_word.empty()) continue;
                TRY(relations::set_relation_type(pool, vault, id, type_word,
                                                 "Failed to restore relation type during graph refactor rollback: "));
            }
            return step;
        }
        case RefactorActionType::RemoveDuplicateRelation: {
            const std::string vault_id = text_or(before, "vault_id", "");
            std::vector<entities::RemovedRelation> missing;
            std::vector<entities::RemovedEvidence> evidence;
            for (const Json& r : member_list(before, "removed_relations")) {
                const std::string id = text_or(r, "relation_id", "");
                if (id.empty()) continue;
                auto present = relation_in_vault(pool, vault_id, id);
                if (present && *present) continue;
                missing.push_back(relation_of(r, vault_id, evidence));
            }
            if (missing.empty()) return step;
            auto lock = entities::lock_vault_graph(VaultId(vault_id));
            auto report = TRY(entities::restore_relation_rows(
                pool, missing, evidence, "Failed to replay relation during graph refactor rollback: "));
            step.restored.not_restored = std::move(report.not_restored);
            return step;
        }
    }
    return step;
}

}  // namespace

Result<RefactorExecutionResult, AppError> undo_refactor_plan(db::Pool& pool, const std::string& plan_id,
                                                             const std::vector<std::string>& action_ids) {
    const std::set<std::string> wanted(action_ids.begin(), action_ids.end());
    const auto rows = TRY(applied_log_rows(pool, plan_id));
    const std::string reverted_at = now_rfc3339();
    std::vector<RefactorActionResult> results;
    for (const auto& row : rows) {
        if (!wanted.contains(row.action_id)) continue;
        auto step = TRY(restore_action(pool, row));
        if (step.action_failure) {
            results.push_back({row.action_id, ActionOutcome::Failed, step.action_failure->display()});
            continue;
        }
        TRY(mark_log_reverted(pool, row.log_id, reverted_at));
        std::string message = "Reverted";
        if (!step.restored.not_restored.empty()) {
            message += " (not restored: ";
            for (std::size_t i = 0; i < step.restored.not_restored.size(); ++i)
                message += (i ? "; " : "") + step.restored.not_restored[i];
            message += ")";
        }
        results.push_back({row.action_id, ActionOutcome::Success, std::move(message)});
    }
    return tally_results(plan_id, std::move(results));
}

}  // namespace lumeth::graph_refactor
