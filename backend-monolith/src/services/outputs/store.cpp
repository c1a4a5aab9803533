/*
 * Keeps outputs and their numbered versions in the database. An output is a document row joined to
 * an output row, and its versions are separate rows added with rising numbers. The functions that
 * change an existing output first load it, then take the write lock, make their changes, stamp the
 * document, queue a job in the same transaction and commit; an error return before the commit
 * leaves the change uncommitted. Loads of an output go through load_on, which attaches the newest
 * version and fills in the document types of its citations.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/backend/services/output_conflicts.h"
#include "lumeth/backend/services/outputs.h"
#include "lumeth/backend/services/outputs/generation.h"
#include "lumeth/backend/services/outputs/rows.h"
#include "lumeth/backend/services/sessions/store.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::outputs {
namespace {

// The join and the deleted_at test make a soft-deleted output look the same as one that never
// existed, which is why callers answer both with not found.
constexpr std::string_view kOutputColumns =
    "SELECT o.doc_id, doc.vault_id, o.source_session_id, o.output_type, o.title, o.goal, o.tags, o.status, "
    "doc.created_at, doc.updated_at FROM output o JOIN document doc ON o.doc_id = doc.doc_id "
    "WHERE o.doc_id = ? AND doc.deleted_at IS NULL";

// Callers append their own WHERE clause straight after this text, so the space at its end must
// stay.
constexpr std::string_view kVersionColumns =
    "SELECT version_id, version_number, outline_json, body, citations_json, model_id, prompt_version, metadata_json, "
    "created_at FROM output_version ";

// The updated_at stamps of output documents: RFC 3339 with all nine digits of the second's
// fraction, each later than the one before in this process. The generation status reset
// compares them for equality, so two changes must never carry the same stamp, even within
// one tick of the clock.
std::string next_document_stamp() {
    // One counter for all threads of the process, holding the last stamp given out in nanoseconds
    // since the epoch.
    static std::atomic<std::int64_t> last{0};
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::int64_t previous = last.load();
    std::int64_t next = 0;
    // Takes the clock's time, or one nanosecond past the last stamp if the clock has not moved
    // beyond it. With last at 100, a clock of 90 gives 101 and a clock of 250 gives 250. When
    // another thread changes last first, the exchange fails and reloads previous, so next is
    // worked out again from the newer value.
    do {
        next = std::max(now, previous + 1);
    } while (!last.compare_exchange_weak(previous, next));
    return format_rfc3339(SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(next))),
                          FractionDigits::Nanos);
}

AppError output_not_found(const DocId& output_id) {
    return AppError::not_found("Output not found: " + output_id.str());
}

// A job whose failure must not undo the change it follows: the change commits without it.
void enqueue_ignoring_failure(db::Transaction& tx, const jobs::JobType& job, const std::string& vault_id) {
    auto queued = jobs::enqueue_job_in_tx(tx, job, vault_id);
    static_cast<void>(queued);
}

// Works on the caller's connection, so write_update can run it inside its own transaction. A
// missing output is an empty optional and not an error, which leaves the choice of message to the
// caller.
Result<std::optional<OutputWithLatestVersion>, AppError> load_on(db::Connection& conn, const DocId& output_id) {
    auto row = db::query_row<OutputRow>(conn, kOutputColumns, output_id.str());
    if (!row) return lumeth::database_error(row.error());
    if (!*row) return std::optional<OutputWithLatestVersion>{};
    OutputWithLatestVersion output = output_from_row(std::move(**row));
    // The highest version number is the latest version. An output without versions, such as a
    // fresh draft, is still returned, with latest_version unset.
    auto version = db::query_row<VersionRow>(
        conn, std::string(kVersionColumns) + "WHERE output_doc_id = ? ORDER BY version_number DESC LIMIT 1",
        output.doc_id);
    if (!version) return std::unexpected(AppError::internal(version.error().message));
    if (*version) {
        output.latest_version = version_from_row(std::move(**version));
        fill_citation_doc_types(conn, VaultId(output.vault_id), output.latest_version->citations);
    }
    return std::optional<OutputWithLatestVersion>(std::move(output));
}

}  // namespace

// Takes its own connection from the pool. The writers below therefore call it before they acquire
// theirs, or after the block that held it has ended, and do not hold two at once.
Result<std::optional<OutputWithLatestVersion>, AppError> load_output(db::Pool& pool, const DocId& output_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    return load_on(**conn, output_id);
}

// An output of another vault gives the same not found error as a missing one, so the caller cannot
// tell from the answer that the id exists elsewhere.
Result<OutputWithLatestVersion, AppError> load_vault_output(db::Pool& pool, const VaultId& vault_id,
                                                            const DocId& output_id) {
    auto output = TRY(load_output(pool, output_id));
    if (!output || output->vault_id != vault_id.str()) return std::unexpected(output_not_found(output_id));
    return std::move(*output);
}

// Takes several lists so that one lookup serves them all. The pointers are followed without a null
// test, so each must point to a live list.
void fill_citation_doc_types(db::Connection& conn, const VaultId& vault_id,
                             const std::vector<std::vector<Citation>*>& lists) {
    std::vector<std::string> doc_ids;
    for (const auto* citations : lists)
        for (const auto& citation : *citations) doc_ids.push_back(citation.doc_id);
    if (doc_ids.empty()) return;
    // std::unique drops only neighbouring duplicates, so the sort has to come first: b, a, b
    // becomes a, b, b and then a, b.
    std::sort(doc_ids.begin(), doc_ids.end());
    doc_ids.erase(std::unique(doc_ids.begin(), doc_ids.end()), doc_ids.end());
    auto kinds = documents::document_kinds(conn, vault_id.str(), doc_ids);
    // The document types are an extra: if the lookup fails, the citations keep the values they had
    // and the caller's load goes on.
    if (!kinds) return;
    std::unordered_map<std::string, std::string> kind_of(kinds->begin(), kinds->end());
    // A citation whose document is not in the lookup result keeps its doc_type unchanged.
    for (auto* citations : lists)
        for (auto& citation : *citations)
            if (auto it = kind_of.find(citation.doc_id); it != kind_of.end()) citation.doc_type = it->second;
}

void fill_citation_doc_types(db::Connection& conn, const VaultId& vault_id, std::vector<Citation>& citations) {
    fill_citation_doc_types(conn, vault_id, std::vector<std::vector<Citation>*>{&citations});
}

// Newest version first, without bodies or outlines. An output id that has no versions gives an
// empty list and not an error.
Result<std::vector<VersionSummary>, AppError> list_versions(db::Pool& pool, const DocId& output_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to list versions: ", conn.error());
    auto rows = db::query_rows<VersionSummary>(
        **conn,
        "SELECT version_id, version_number, created_at FROM output_version WHERE output_doc_id = ? ORDER BY "
        "version_number DESC",
        output_id.str());
    if (!rows) return lumeth::internal_error("Failed to list versions: ", rows.error());
    return std::move(*rows);
}

Result<OutputVersion, AppError> get_version(db::Pool& pool, const VaultId& vault_id, const DocId& output_id,
                                            const std::string& version_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to get version: ", conn.error());
    // Both ids are in the condition, so a version id that belongs to a different output is
    // reported as not found.
    auto row =
        db::query_row<VersionRow>(**conn, std::string(kVersionColumns) + "WHERE output_doc_id = ? AND version_id = ?",
                                  output_id.str(), version_id);
    if (!row) return lumeth::internal_error("Failed to get version: ", row.error());
    if (!*row) return std::unexpected(AppError::not_found("Version not found: " + version_id));
    OutputVersion version = version_from_row(std::move(**row));
    fill_citation_doc_types(**conn, vault_id, version.citations);
    return version;
}

// Ordered by the document's updated_at, so an edit or a new version, both of which touch the
// document, moves an output to the front.
Result<std::vector<RecentOutput>, AppError> recent_outputs(db::Pool& pool, const VaultId& vault_id,
                                                           std::int64_t limit) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(AppError::internal(conn.error().message));
    auto rows = db::query_rows<RecentOutput>(
        **conn,
        "SELECT o.title, o.goal, o.tags FROM output o JOIN document d ON o.doc_id = d.doc_id WHERE d.vault_id = ? AND "
        "d.deleted_at IS NULL ORDER BY d.updated_at DESC LIMIT ?",
        vault_id.str(), limit);
    if (!rows) return std::unexpected(AppError::internal(rows.error().message));
    return std::move(*rows);
}

// Creates the document row and the output row in one transaction, then reads the result back, so
// the caller gets the same shape as from any later load.
Result<OutputWithLatestVersion, AppError> create_output(db::Pool& pool, const VaultId& vault_id,
                                                        const NewOutput& output) {
    const std::string doc_id = new_uuid_v4();
    const std::string now = next_document_stamp();
    {
        // The connection lives only in this block, so it is given back before load_output below
        // asks the pool for one.
        auto conn = pool.acquire();
        if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
        db::Connection& c = **conn;
        // The project and the session are checked under the write lock, so that neither is
        // deleted between the check and the insert.
        auto tx = c.begin_immediate();
        if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
        auto project_id = TRY(notes::validate_project_assignment(c, vault_id, output.project_id));
        // The session an output starts from must be a live session of the same vault.
        if (output.source_session_id && !TRY(sessions::live_session_exists(c, vault_id, *output.source_session_id)))
            return std::unexpected(AppError::bad_request("Invalid source_session_id: " + *output.source_session_id));
        const std::string tags = tags_to_json(output.tags);
        // Both rows carry the same doc_id and commit together. Loads join the two tables, so an
        // output with only one of them would not be found.
        if (auto r = documents::insert_document(c, {doc_id, vault_id.str(), "output", project_id, now}); !r)
            return lumeth::internal_error("Failed to create document: ", r.error());
        if (auto r = c.execute(
                "INSERT INTO output (doc_id, output_type, title, goal, tags, status, source_session_id) VALUES (?, ?, "
                "?, ?, ?, 'draft', ?)",
                doc_id, output_type_text(output.output_type), output.title, output.goal, tags,
                output.source_session_id);
            !r)
            return lumeth::internal_error("Failed to create output: ", r.error());
        // The output is still created when this job cannot be queued; the result is dropped on
        // purpose.
        enqueue_ignoring_failure(*tx, jobs::IndexDocument{doc_id}, vault_id.str());
        if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    }
    auto created = TRY(load_output(pool, DocId(doc_id)));
    // The insert has committed by now, so a missing output is reported as an internal error and
    // not as a bad request.
    if (!created) return std::unexpected(AppError::internal("Output not found after creation"));
    return std::move(*created);
}

// Writes into the caller's transaction and does not commit, so the draft appears together with the
// caller's other changes or not at all. The document id, creation time, project and session are
// stored as given, without the checks that create_output makes.
Result<void, AppError> insert_session_draft(db::Transaction& tx, const VaultId& vault_id, const SessionDraft& draft) {
    db::Connection& c = tx.conn();
    if (auto r = documents::insert_document(
            c, {draft.doc_id, vault_id.str(), "output", draft.project_id, draft.created_at});
        !r)
        return lumeth::internal_error("Failed to create output document: ", r.error());
    // The literal tags value is an empty JSON array, the form the tags column holds for an output
    // without tags.
    if (auto r = c.execute(
            "INSERT INTO output (doc_id, output_type, title, goal, tags, status, source_session_id) VALUES (?, ?, ?, ?, "
            "'[]', 'draft', ?)",
            draft.doc_id, output_type_text(draft.output_type), draft.title, draft.goal, draft.source_session_id);
        !r)
        return lumeth::internal_error("Failed to create output: ", r.error());
    // Unlike in create_output, a job that cannot be queued is returned as an error, which lets the
    // caller abandon the whole transaction.
    TRY(jobs::enqueue_job_in_tx(tx, jobs::IndexDocument{draft.doc_id}, vault_id.str()));
    return {};
}

namespace {

// The writes of an update; gives the stamp the document now carries.
Result<std::string, AppError> write_update(db::Pool& pool, const DocId& output_id, const UpdateOutputRequest& changes) {
    // This load runs before the lock is taken. It settles whether the output exists and supplies
    // the vault id for the indexing job.
    auto output = TRY(load_output(pool, output_id));
    if (!output) return std::unexpected(output_not_found(output_id));
    const std::string now = next_document_stamp();
    std::optional<OutputStatus> status;
    // The status is checked before any write, so a bad word changes nothing. Blanks around it are
    // trimmed and case is ignored, and the canonical word is what gets stored.
    if (changes.status) {
        status = parse_output_status(trim_white_space(*changes.status));
        if (!status) return std::unexpected(AppError::bad_request("Invalid status: " + *changes.status));
    }

    // Fixed assignment texts; every value is bound.
    std::vector<std::string> assignments;
    // Grows in step with assignments: each branch below adds one entry to both, because the values
    // are bound by position.
    std::vector<std::string> values;
    if (changes.title) {
        assignments.emplace_back("title = ?");
        values.push_back(*changes.title);
    }
    if (changes.goal) {
        assignments.emplace_back("goal = ?");
        values.push_back(*changes.goal);
    }
    if (changes.tags) {
        assignments.emplace_back("tags = ?");
        values.push_back(tags_to_json(*changes.tags));
    }
    if (status) {
        assignments.emplace_back("status = ?");
        values.emplace_back(output_status_text(*status));
    }

    {
        auto conn = pool.acquire();
        if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
        db::Connection& c = **conn;
        auto tx = c.begin_immediate();
        if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
        // The base is compared with a fresh load made under the write lock, not with the one at
        // the top, so no other writer can change the fields between this check and the update.
        if (changes.base) {
            auto stored = TRY(load_on(c, output_id));
            if (!stored) return std::unexpected(output_not_found(output_id));
            TRY(save_base::check_fields(changes.base, encode_json(*stored)));
        }
        // With no field to set, the statement would have an empty SET list and be invalid, so it
        // is skipped. The document is still touched and indexed.
        if (!assignments.empty()) {
            // The text depends on which fields are present. A change of title and status gives
            // title = ?, status = ? with the values bound at 1 and 2 and the document id at 3.
            auto stmt =
                c.prepare_uncached(fmt::format("UPDATE output SET {} WHERE doc_id = ?", fmt::join(assignments, ", ")));
            if (!stmt) return std::unexpected(AppError::internal(stmt.error().message));
            // Parameters count from 1; after the loop, index stands at the placeholder of the
            // WHERE clause.
            int index = 1;
            for (const auto& value : values) stmt->bind(index++, value);
            stmt->bind(index, output_id.str());
            if (auto r = stmt->execute(); !r) return std::unexpected(AppError::internal(r.error().message));
        }
        if (auto r = documents::touch_document(c, output_id.str(), now); !r)
            return std::unexpected(AppError::internal(r.error().message));
        enqueue_ignoring_failure(*tx, jobs::IndexDocument{output_id.str()}, output->vault_id);
        if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit output update: ", r.error());
    }
    return now;
}

// The update has already committed, so an output that is gone by now is an internal error here,
// while write_update answers not found for one missing at the start.
Result<OutputWithLatestVersion, AppError> reload_after_update(db::Pool& pool, const DocId& output_id) {
    auto updated = TRY(load_output(pool, output_id));
    if (!updated) return std::unexpected(AppError::internal("Output not found after update"));
    return std::move(*updated);
}

}  // namespace

Result<OutputWithLatestVersion, AppError> update_output(db::Pool& pool, const DocId& output_id,
                                                        const UpdateOutputRequest& changes) {
    TRY(write_update(pool, output_id, changes));
    return reload_after_update(pool, output_id);
}

// Moves the output to generating and returns it with the stamp of that change. The status reset
// compares this stamp with the document's, so it can tell whether something else has changed the
// output since.
Result<GenerationStart, AppError> begin_generation(db::Pool& pool, const DocId& output_id) {
    UpdateOutputRequest changes;
    // Only the status is set, so title, goal and tags stay as they are, and without a base no
    // conflict check is made.
    changes.status = std::string(output_status_text(OutputStatus::Generating));
    std::string stamp = TRY(write_update(pool, output_id, changes));
    auto output = reload_after_update(pool, output_id);
    if (!output) {
        // No stream will start, so nothing else would take the output out of generating.
        (void)reset_generation_status(pool, output_id, stamp);
        return std::unexpected(std::move(output).error());
    }
    // The stamp is the one this call wrote, not the updated_at of the reloaded output, which may
    // already show a later change by someone else.
    return GenerationStart{std::move(*output), std::move(stamp)};
}

// Adds a version with the next free number and stamps the document with the version's creation
// time. Existing versions are not altered.
Result<OutputVersion, AppError> create_output_version(db::Pool& pool, const DocId& output_id,
                                                      const CreateVersionRequest& request) {
    auto output = TRY(load_output(pool, output_id));
    if (!output) return std::unexpected(output_not_found(output_id));
    OutputVersion version;
    version.version_id = new_uuid_v4();
    version.created_at = next_document_stamp();
    std::optional<std::string> outline_text;
    std::optional<std::string> citations_text;
    // The lists are encoded before a connection is taken, so an encoding failure needs no
    // transaction. An absent list stays unset, which differs from an empty list, stored as JSON
    // text.
    if (request.outline) {
        auto text = outline_to_json(*request.outline);
        if (!text) return std::unexpected(AppError::internal(text.error()));
        outline_text = std::move(*text);
    }
    if (request.citations) {
        auto text = citations_to_json(*request.citations);
        if (!text) return std::unexpected(AppError::internal(text.error()));
        citations_text = std::move(*text);
    }

    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    db::Connection& c = **conn;
    // IMMEDIATE: the number below is read and used under the database's write lock, so
    // saves that run at the same time get consecutive numbers instead of a clash.
    auto tx = c.begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    // A caller that names the version it started from has it checked against the latest stored
    // number, or 0 when there is none. The check shares the write lock with the insert, so the
    // latest number cannot move in between.
    if (request.base_version_number) {
        auto latest = c.query_int("SELECT COALESCE(MAX(version_number), 0) FROM output_version WHERE output_doc_id = ?",
                                  output_id.str());
        if (!latest) return lumeth::database_error(latest.error());
        TRY(save_base::check_version(request.base_version_number, latest->value_or(0)));
    }
    {
        // The number is one above the highest stored: versions 1, 2 and 3 give 4, and an output
        // without versions gets 0 + 1 = 1. RETURNING hands the number back without a second query.
        // The output id is bound twice, once for the new row and once for the inner SELECT.
        auto stmt = c.prepare(
            "INSERT INTO output_version (version_id, output_doc_id, version_number, outline_json, body, "
            "citations_json, "
            "model_id, prompt_version, metadata_json, created_at) VALUES (?, ?, (SELECT COALESCE(MAX(version_number), "
            "0) + 1 FROM output_version WHERE output_doc_id = ?), ?, ?, ?, ?, ?, ?, ?) RETURNING version_number");
        if (!stmt) return lumeth::internal_error("Failed to create version: ", stmt.error());
        stmt->bind_all(version.version_id, output_id.str(), output_id.str(), outline_text, request.body, citations_text,
                       request.model_id, request.prompt_version, request.metadata_json, version.created_at);
        // One step reaches the returned row but does not run the statement to its end, so stmt is
        // kept in this block and goes out of scope before the commit.
        auto row = stmt->step();
        if (!row) {
            // The clash is recognised by SQLite's message text and reported as a conflict the
            // client can retry; other failures stay internal errors.
            if (row.error().message.find("UNIQUE constraint failed") != std::string::npos)
                return std::unexpected(AppError::conflict("Version number conflict. Please retry."));
            return lumeth::internal_error("Failed to create version: ", row.error());
        }
        if (!*row) return std::unexpected(AppError::internal("Failed to create version: no row returned"));
        version.version_number = static_cast<std::int32_t>(stmt->int64(0));
    }
    // The document's updated_at becomes the version's created_at, so saving a version also counts
    // as a change for anything that compares stamps.
    if (auto r = documents::touch_document(c, output_id.str(), version.created_at); !r)
        return std::unexpected(AppError::internal(r.error().message));
    enqueue_ignoring_failure(*tx, jobs::IndexDocument{output_id.str()}, output->vault_id);
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit version: ", r.error());

    // The answer is built from the request and not read back. Absent lists become empty ones, as
    // version_from_row does for null columns.
    version.outline = request.outline.value_or(std::vector<OutlineItem>{});
    version.body = request.body;
    version.citations = request.citations.value_or(std::vector<Citation>{});
    version.model_id = request.model_id;
    version.prompt_version = request.prompt_version;
    version.metadata_json = request.metadata_json;
    return version;
}

// Marks the document as deleted instead of removing the output's rows here. The mark, the
// dismissal of conflicts and the clean-up job commit together, and a failure in any of them stops
// the deletion.
Result<void, AppError> delete_output(db::Pool& pool, const DocId& output_id) {
    auto output = TRY(load_output(pool, output_id));
    if (!output) return std::unexpected(output_not_found(output_id));
    const std::string now = next_document_stamp();
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    db::Connection& c = **conn;
    auto tx = c.begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    auto deleted = documents::soft_delete(c, output_id.str(), now);
    if (!deleted) return std::unexpected(AppError::internal(deleted.error().message));
    // The output existed at the load above, but another call may have deleted it before this one
    // got the lock.
    if (!*deleted) return std::unexpected(output_not_found(output_id));
    if (auto r = output_conflicts::dismiss_for_deleted_output(c, output_id.str(), now); !r)
        return lumeth::internal_error("Failed to dismiss output conflicts: ", r.error());
    // The clean-up job commits with the deletion: without it the output's chunks, vectors
    // and graph rows would outlive it.
    TRY(jobs::enqueue_job_in_tx(*tx, jobs::DeleteDocument{output_id.str(), output->vault_id}, output->vault_id));
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit output delete: ", r.error());
    return {};
}

}  // namespace lumeth::outputs
