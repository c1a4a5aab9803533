/*
 * Creates, reads, edits, deletes, promotes and dismisses insights, each of which is spread over a
 * document, a content version, a note and an insight row. The versions taking a pool open an
 * immediate transaction, call the one taking a transaction and commit last, so the rows and the
 * jobs queued for them land together. Edits read the stored insight inside that transaction, merge
 * the given fields over it and read the result back. Promoting and dismissing are edits of the
 * status; dismissing also records a suppression rule in the same transaction.
 */
#include "lumeth/backend/services/insights/store.h"

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/insights/rows.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/backend/services/trust/suppression.h"
#include "lumeth/base/time.h"

namespace lumeth::insights {
namespace {

// One live insight of the vault by its document id.
const std::string kReadInsight = std::string("SELECT ") + std::string(kInsightColumns) +
                                 " FROM insight i JOIN note n ON n.doc_id = i.doc_id JOIN document d ON d.doc_id = "
                                 "i.doc_id WHERE i.doc_id = ? AND d.vault_id = ? AND d.deleted_at IS NULL AND "
                                 "n.note_type = 'insight' LIMIT 1";

std::unexpected<AppError> insight_not_found(const DocId& doc_id) {
    return std::unexpected(AppError::not_found("Insight not found: " + doc_id.str()));
}

// Both jobs are written through the caller's transaction, so they become visible with the rows
// they refer to and vanish if it is not committed.
Result<void, AppError> queue_insight_jobs(db::Transaction& tx, const std::string& doc_id, const VaultId& vault_id) {
    TRY(jobs::enqueue_job_in_tx(tx, jobs::IndexNote{doc_id}, vault_id.str()));
    TRY(jobs::enqueue_job_in_tx(tx, jobs::ExtractEntities{doc_id}, vault_id.str()));
    return {};
}

// The value is handed out only once the commit has succeeded, so a caller never sees an insight
// that was not stored.
template <typename T>
Result<T, AppError> committed(db::Transaction& tx, T value) {
    if (auto r = tx.commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return value;
}

}  // namespace

// Active insights are indexed whatever their origin, drafts only when the system made them. So
// draft with manual gives false, draft with system gives true, and archived gives false for each
// origin.
bool indexes_on_write(std::string_view status, std::string_view origin) {
    return status == "active" || (origin == "system" && status == "draft");
}

// Writes the document first, since the version, note and insight rows all carry its doc_id. It
// does not commit. A failure can leave earlier rows pending in the transaction, so the caller must
// not commit after an error. The texts let each caller word the failures its own way.
Result<void, AppError> write_new_insight(db::Transaction& tx, const VaultId& vault_id, const NewInsightRows& rows,
                                         const RowErrorTexts& texts, InsightJobs jobs) {
    db::Connection& conn = tx.conn();
    if (auto r = documents::insert_document(conn, {rows.doc_id, vault_id.str(), "note", rows.project_id, rows.now});
        !r)
        return lumeth::internal_error(texts.document, r.error());
    // A missing body is versioned as empty text, while the note and insight rows below receive it
    // as none.
    if (auto r = documents::append_content_version(conn, rows.doc_id, rows.version_id, rows.now,
                                                   rows.body.value_or(""), rows.language_code);
        !r)
        return lumeth::internal_error(texts.version, r.error());
    if (auto r = notes::insert_note_row(
            conn, {rows.doc_id, "insight", rows.title, rows.body, rows.tags_json, rows.source_type});
        !r)
        return lumeth::internal_error(texts.note, r.error());
    // Title, body and tags are stored here as well as in the note, so an edit has to write both.
    // The same time is bound twice, which makes created_at and updated_at equal on a new insight.
    if (auto r = conn.execute(
            "INSERT INTO insight (doc_id, title, body, tags_json, status, origin, source_session_ids_json, "
            "source_doc_ids_json, evidence_snippets_json, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            rows.doc_id, rows.title, rows.body, rows.tags_json, rows.status, rows.origin,
            rows.source_session_ids_json, rows.source_doc_ids_json, rows.evidence_snippets_json, rows.now, rows.now);
        !r)
        return lumeth::internal_error(texts.insight, r.error());
    if (jobs == InsightJobs::Queue) TRY(queue_insight_jobs(tx, rows.doc_id, vault_id));
    return {};
}

// Reads columns by position, so the order in kInsightColumns and the numbers here must change
// together.
Result<Insight, AppError> insight_from_row(const db::Stmt& row) {
    Insight insight;
    insight.doc_id = row.text(0);
    insight.title = row.text(1);
    insight.body = row.optional_text(2);
    // A list column that is not a JSON array of strings fails the whole read and names the column,
    // instead of returning an insight with a list missing.
    insight.tags = TRY(parse_string_list(row.text(3), "tags"));
    insight.status = row.text(4);
    insight.origin = row.optional_text(5);
    insight.source_session_ids = TRY(parse_string_list(row.text(6), "source_session_ids"));
    insight.source_doc_ids = TRY(parse_string_list(row.text(7), "source_doc_ids"));
    insight.evidence_snippets = TRY(parse_string_list(row.text(8), "evidence_snippets"));
    insight.created_at = row.text(9);
    insight.updated_at = row.text(10);
    return insight;
}

// The caller's connection is used, so rows written earlier in an open transaction are found. An
// insight that is absent, deleted or in another vault gives the same not-found error.
Result<Insight, AppError> get_insight(db::Connection& conn, const VaultId& vault_id, const DocId& doc_id) {
    auto stmt = conn.prepare(kReadInsight);
    if (!stmt) return lumeth::database_error(stmt.error());
    stmt->bind_all(doc_id.str(), vault_id.str());
    auto row = stmt->step();
    if (!row) return lumeth::database_error(row.error());
    // The step succeeded but yielded no row, which is different from the database error handled
    // above.
    if (!*row) return insight_not_found(doc_id);
    return insight_from_row(*stmt);
}

Result<Insight, AppError> get_insight(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    return get_insight(**conn, vault_id, doc_id);
}

// Leaves the commit to the caller, who can combine the insight with other writes. Input is
// normalised into NewInsightRows first, then the project is checked, the rows are written and the
// insight is read back.
Result<Insight, AppError> create_insight(db::Transaction& tx, const VaultId& vault_id, const CreateInsightInput& input) {
    // Normalised before the check, so Session is accepted and stored as session. A missing origin
    // means manual.
    const std::string origin = lowercase_trimmed_optional(input.origin).value_or("manual");
    TRY(validate_insight_origin(origin));

    NewInsightRows rows;
    rows.doc_id = new_uuid_v4();
    rows.version_id = new_uuid_v4();
    rows.title = input.title;
    rows.body = input.body;
    rows.tags_json = serialize_string_list(input.tags.value_or(std::vector<std::string>{}));
    // Without a given status the insight starts active, and is therefore indexed at once.
    rows.status = std::string(insight_status_text(input.status.value_or(InsightStatus::Active)));
    rows.origin = origin;
    rows.source_session_ids_json = serialize_string_list(input.source_session_ids.value_or(std::vector<std::string>{}));
    rows.source_doc_ids_json = serialize_string_list(input.source_doc_ids.value_or(std::vector<std::string>{}));
    rows.evidence_snippets_json = serialize_string_list(input.evidence_snippets.value_or(std::vector<std::string>{}));
    rows.source_type = origin == "manual" ? "manual" : "generated";
    rows.language_code = insight_language(input.title, input.body);
    // Taken once and used for all rows, so their times agree exactly.
    rows.now = now_rfc3339();

    db::Connection& conn = tx.conn();
    // The project is checked under the write lock, so it cannot be archived before the
    // insight lands in it.
    rows.project_id = TRY(notes::validate_project_assignment(conn, vault_id, input.project_id));
    // Decided from the normalised status and origin, the same values that are stored.
    const InsightJobs jobs = indexes_on_write(rows.status, rows.origin) ? InsightJobs::Queue : InsightJobs::None;
    TRY(write_new_insight(tx, vault_id, rows,
                          {"Failed to create document: ", "Failed to create document version: ",
                           "Failed to create note: ", "Failed to create insight: "},
                          jobs));
    // Reads through the same connection, because the rows are not committed yet and another
    // connection would not see them.
    return get_insight(conn, vault_id, DocId(rows.doc_id));
}

Result<Insight, AppError> create_insight(db::Pool& pool, const VaultId& vault_id, const CreateInsightInput& input) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    // Takes the write lock at the start rather than at the first write, so the project check
    // inside already runs under it.
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    auto created = TRY(create_insight(*tx, vault_id, input));
    return committed(*tx, std::move(created));
}

// A field absent from the input keeps its stored value. Document version, note, insight and
// document time are written in one transaction; the caller commits, and must not do so after an
// error.
Result<Insight, AppError> update_insight(db::Transaction& tx, const VaultId& vault_id, const DocId& doc_id,
                                         const UpdateInsightInput& input) {
    db::Connection& conn = tx.conn();
    // Read under the write lock: a concurrent edit or promotion committed before this one
    // is what gets merged, never an older copy.
    const Insight stored = TRY(get_insight(conn, vault_id, doc_id));
    // The caller's base is checked against the stored insight before the first write, so a refused
    // edit has changed nothing.
    TRY(save_base::check_fields(input.base, encode_json(stored)));

    // Title and body are references into input or stored, so both must outlive the writes below.
    const std::string& title = input.title ? *input.title : stored.title;
    // None means keep, so an edit cannot turn a body back into none; an empty string replaces it
    // with empty text.
    const std::optional<std::string>& body = input.body ? input.body : stored.body;
    const std::string tags_json = serialize_string_list(input.tags ? *input.tags : stored.tags);
    // The stored text is wrapped in a string_view so both branches have one type; the result is
    // then copied into its own string.
    const std::string status(input.status ? insight_status_text(*input.status) : std::string_view(stored.status));
    const std::string sessions_json =
        serialize_string_list(input.source_session_ids ? *input.source_session_ids : stored.source_session_ids);
    const std::string docs_json =
        serialize_string_list(input.source_doc_ids ? *input.source_doc_ids : stored.source_doc_ids);
    const std::string now = now_rfc3339();
    const std::string language = insight_language(title, body);

    // A version is appended on each edit, even one that changes only the status.
    if (auto r = documents::append_content_version(conn, doc_id.str(), new_uuid_v4(), now, body.value_or(""), language);
        !r)
        return lumeth::internal_error("Failed to create document version: ", r.error());
    if (auto r = notes::write_note_text(conn, doc_id.str(), title, body, tags_json); !r)
        return lumeth::internal_error("Failed to update note: ", r.error());
    // Origin, evidence snippets and created_at are not in the SET list and survive an edit
    // unchanged.
    if (auto r = conn.execute(
            "UPDATE insight SET title = ?, body = ?, tags_json = ?, status = ?, source_session_ids_json = ?, "
            "source_doc_ids_json = ?, updated_at = ? WHERE doc_id = ?",
            title, body, tags_json, status, sessions_json, docs_json, now, doc_id.str());
        !r)
        return lumeth::internal_error("Failed to update insight: ", r.error());
    if (auto r = documents::touch_document(conn, doc_id.str(), now); !r)
        return lumeth::internal_error("Failed to update document: ", r.error());
    // Uses the merged status but the stored origin, which an edit cannot change. Promoting a
    // manual draft therefore queues indexing, while editing it as a draft does not.
    if (indexes_on_write(status, stored.origin.value_or(""))) TRY(queue_insight_jobs(tx, doc_id.str(), vault_id));
    return get_insight(conn, vault_id, doc_id);
}

Result<Insight, AppError> update_insight(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id,
                                         const UpdateInsightInput& input) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    auto updated = TRY(update_insight(*tx, vault_id, doc_id, input));
    return committed(*tx, std::move(updated));
}

Result<void, AppError> delete_insight(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to delete insight: ", conn.error());
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to delete insight: ", tx.error());
    // Runs on the connection that holds the open transaction, so the deletion is part of it. The
    // type argument restricts it to insight notes.
    auto deleted = notes::soft_delete_note_of_type(**conn, vault_id, doc_id, "insight", now_rfc3339());
    if (!deleted) return lumeth::internal_error("Failed to delete insight: ", deleted.error());
    // Nothing was deleted, so it returns without committing or queuing a clean-up job.
    if (!*deleted) return insight_not_found(doc_id);
    // The clean-up job commits with the deletion: without it the insight's chunks, vectors
    // and graph evidence would outlive it.
    TRY(jobs::enqueue_job_in_tx(*tx, jobs::DeleteDocument{doc_id.str(), vault_id.str()}, vault_id.str()));
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to delete insight: ", r.error());
    return {};
}

// The first matching tag in list order wins, whichever prefix it has. For example,
// auto-memory-sig:ab12 yields the signature ab12 with the rule type session_auto_memory.
std::optional<AutoPromotionSignature> auto_promotion_signature(const std::vector<std::string>& tags) {
    constexpr std::string_view kPrinciple = "auto-principle-sig:";
    constexpr std::string_view kMemory = "auto-memory-sig:";
    for (const auto& tag : tags) {
        // The size must exceed the prefix, so a tag with nothing after the colon is not taken as
        // an empty signature.
        if (tag.size() > kPrinciple.size() && tag.starts_with(kPrinciple))
            return AutoPromotionSignature{tag.substr(kPrinciple.size()), "session_auto_principle"};
        if (tag.size() > kMemory.size() && tag.starts_with(kMemory))
            return AutoPromotionSignature{tag.substr(kMemory.size()), "session_auto_memory"};
    }
    return std::nullopt;
}

// Only the status is set, so the edit keeps all other fields. It still appends a version and
// queues indexing, even if the insight was active already.
Result<Insight, AppError> promote_insight(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id) {
    UpdateInsightInput input;
    input.status = InsightStatus::Active;
    return update_insight(pool, vault_id, doc_id, input);
}

// Archives the insight and, when its tags carry a signature, stores a rule for it. An insight
// without promotion tags is simply archived.
Result<Insight, AppError> dismiss_insight(db::Pool& pool, const VaultId& vault_id, const UserId& user_id,
                                          const DocId& doc_id, const std::optional<std::string>& reason) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    // The tags and session ids come from this read, made under the same write lock as the edit, so
    // rule and archive describe one state.
    const Insight insight = TRY(get_insight(**conn, vault_id, doc_id));
    const auto signature = auto_promotion_signature(insight.tags);
    if (!signature) {
        // These tags mark an automatic promotion, but without a signature no rule could be made,
        // so the call is refused before anything is written.
        for (const auto& tag : insight.tags)
            if (tag == "principle-candidate" || tag == "memory-candidate" || tag == "session-auto")
                return std::unexpected(AppError::bad_request(
                    "Insight tagged as auto-promoted but missing signature; archive directly instead"));
    }
    UpdateInsightInput input;
    input.status = InsightStatus::Archived;
    auto archived = TRY(update_insight(*tx, vault_id, doc_id, input));
    if (signature) {
        // The rule commits with the archive or not at all: a dismissed candidate whose
        // rule is missing would be promoted again by the next session.
        Json payload = Json::object();
        payload["doc_id"] = insight.doc_id;
        payload["session_ids"] = encode_json(insight.source_session_ids);
        TRY(trust::create_vault_scoped_rule(**conn, vault_id, user_id, signature->rule_type, signature->signature,
                                            payload, reason));
    }
    return committed(*tx, std::move(archived));
}

// Looks up by document id alone and returns the vault id in the row. The note's body is used only
// when the insight's is NULL; an empty one counts as present. Tags are not tested, so the caller
// decides what is a decision.
Result<std::optional<DecisionExportRow>, AppError> read_decision_for_export(db::Pool& pool, const DocId& doc_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto stmt = (*conn)->prepare(
        "SELECT d.doc_id, d.vault_id, d.created_at, n.title, COALESCE(i.body, n.body) AS body FROM insight i "
        "JOIN document d ON i.doc_id = d.doc_id JOIN note n ON i.doc_id = n.doc_id "
        "WHERE i.doc_id = ? AND n.note_type = 'insight' AND d.deleted_at IS NULL LIMIT 1");
    if (!stmt) return lumeth::database_error(stmt.error());
    stmt->bind_all(doc_id.str());
    auto row = stmt->step();
    if (!row) return lumeth::database_error(row.error());
    // No match is a successful empty result here, unlike get_insight, which reports an error.
    if (!*row) return std::optional<DecisionExportRow>();
    return std::optional<DecisionExportRow>(DecisionExportRow{
        .doc_id = stmt->text(0),
        .vault_id = stmt->text(1),
        .created_at = stmt->text(2),
        .title = stmt->text(3),
        .body = stmt->optional_text(4),
    });
}

}  // namespace lumeth::insights
