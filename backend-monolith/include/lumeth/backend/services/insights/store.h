// The insight store: an insight is a note of type "insight" (document, versions, note row,
// written through the documents and notes services) plus its row of the `insight` table,
// which only this area writes. Creation, reading, updates, soft deletion, the vault's
// list, promotion and dismissal, and decision insights. Every write is one IMMEDIATE
// transaction that also queues the insight's jobs, so a failure leaves no row and no job.
// Functions take the shared pool (or a caller's transaction) and are safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/insights/records.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"

namespace lumeth::insights {

// The columns of an insight as every reader selects them (from `insight i` joined with
// `note n` and `document d` on doc_id), in the order insight_from_row reads them.
inline constexpr std::string_view kInsightColumns =
    "i.doc_id, n.title, i.body, COALESCE(n.tags, '[]') AS tags_json, i.status, i.origin, "
    "COALESCE(i.source_session_ids_json, '[]') AS source_session_ids_json, "
    "COALESCE(i.source_doc_ids_json, '[]') AS source_doc_ids_json, "
    "COALESCE(i.evidence_snippets_json, '[]') AS evidence_snippets_json, i.created_at, i.updated_at";
// The current row of a statement selecting kInsightColumns; its four lists are parsed with
// the labels "tags", "source_session_ids", "source_doc_ids", "evidence_snippets".
Result<Insight, AppError> insight_from_row(const db::Stmt& row);

// Writes a new insight of the vault: the project is checked, the note's source_type is
// "generated" for origin session or system and "manual" otherwise, and IndexNote then
// ExtractEntities are queued for an active insight or a draft of origin system. BadRequest
// for an origin outside the three; the project errors of notes::validate_project_assignment.
Result<Insight, AppError> create_insight(db::Pool& pool, const VaultId& vault_id, const CreateInsightInput& input);
// The same on a caller's open IMMEDIATE transaction, which it neither commits nor rolls back,
// so that a caller's check and the insight it leads to are one write.
Result<Insight, AppError> create_insight(db::Transaction& tx, const VaultId& vault_id, const CreateInsightInput& input);

// A live insight of the vault. NotFound "Insight not found: {id}" for a missing or deleted
// document, one of another vault, or a note of another type.
Result<Insight, AppError> get_insight(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id);
// The same read on a caller's connection (its transaction, if one is open).
Result<Insight, AppError> get_insight(db::Connection& conn, const VaultId& vault_id, const DocId& doc_id);

// Merges the given fields into the stored insight, read inside the write transaction (so a
// concurrent edit is never written back over), adds a document version numbered one above
// the highest, and queues IndexNote then ExtractEntities when the insight ends up active,
// or a draft of origin system. NotFound as get_insight. A `base` is compared with the insight
// as read there: save_base::changed_elsewhere() and nothing written when a member differs.
Result<Insight, AppError> update_insight(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id,
                                         const UpdateInsightInput& input);
// The same on a caller's open IMMEDIATE transaction, which it neither commits nor rolls back.
Result<Insight, AppError> update_insight(db::Transaction& tx, const VaultId& vault_id, const DocId& doc_id,
                                         const UpdateInsightInput& input);

// Soft-deletes a live insight of the vault and queues DeleteDocument in the same
// transaction, so its chunks, vectors and graph rows go too. NotFound "Insight not found:
// {id}"; Internal "Failed to delete insight: {}".
Result<void, AppError> delete_insight(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id);

// One page of the vault's insights, newest change first, with the number of all that
// match. BadRequest "Invalid status: {status}" or the origin error for filters outside the
// accepted words (after trimming and lower-casing).
Result<InsightPage, AppError> list_insights(db::Pool& pool, const VaultId& vault_id, const ListInsightsQuery& query);

// The signature of an automatically promoted candidate among the tags (the first tag that
// is "auto-principle-sig:" or "auto-memory-sig:" followed by at least one byte), with its
// suppression rule type.
struct AutoPromotionSignature {
    std::string signature;
    std::string rule_type;  // "session_auto_principle" or "session_auto_memory"
};
std::optional<AutoPromotionSignature> auto_promotion_signature(const std::vector<std::string>& tags);

// Sets the insight's status to active (update_insight with only the status).
Result<Insight, AppError> promote_insight(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id);

// Archives the insight and, for an automatically promoted one, writes the suppression rule
// of its signature (payload doc_id and session_ids, the caller as user, `reason` as given),
// both in one transaction: when the rule cannot be written the insight stays as it was and
// the error is answered. BadRequest "Insight tagged as auto-promoted but missing signature;
// archive directly instead" for the marks of automatic promotion without a signature tag.
Result<Insight, AppError> dismiss_insight(db::Pool& pool, const VaultId& vault_id, const UserId& user_id,
                                          const DocId& doc_id, const std::optional<std::string>& reason);

// Writes a decision as a draft insight of origin manual tagged "decision" whose body is the
// decision template, and queues IndexNote then ExtractEntities at once. The project is
// checked first; BadRequest "Decision title cannot be empty" for a blank statement.
Result<DecisionInsight, AppError> create_decision_insight(db::Pool& pool, const VaultId& vault_id,
                                                          const CreateDecisionInput& input);

// An active insight as a session's prompt lists it: its note's title and the insight body.
struct PromptInsight {
    std::string title;
    std::optional<std::string> body;
};
// At most `limit` active live insights of the vault for a session's prompt: those tagged
// key-decision first, then those naming the session among their source sessions, then
// manual ones, each group newest change first. Internal "Database error: {}".
Result<std::vector<PromptInsight>, AppError> insights_for_session_prompt(db::Connection& conn, const VaultId& vault_id,
                                                                         const std::string& session_id, int limit);

// One section of the decision template: "## {heading}", a blank line, one "- {item}" line
// per item (trimmed), a blank line.
std::string render_list_section(std::string_view heading, const std::vector<std::string>& items);
// None gives no item, a text gives one.
std::vector<std::string> optional_to_list(const std::optional<std::string>& text);

// An insight as the decision export reads it: its document's vault and creation time,
// the note's title and the insight's body (the note's when the insight has none). Read by
// id alone: the caller compares the vault. None for a missing or deleted document or a
// note of another type; Internal "Database error: {}".
struct DecisionExportRow {
    std::string doc_id;
    std::string vault_id;
    std::string created_at;
    std::string title;
    std::optional<std::string> body;
};
Result<std::optional<DecisionExportRow>, AppError> read_decision_for_export(db::Pool& pool, const DocId& doc_id);

}  // namespace lumeth::insights
