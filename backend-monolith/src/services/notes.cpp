/*
 * Stores, reads, lists and soft-deletes notes, and prepares their text for the indexer. A note is
 * spread over three tables: a document row for ownership and times, a note row for the current
 * title, body and tags, and one document_version row for each save. Creating and updating write
 * these rows and queue the index and entity jobs in one transaction, so neither exists without the
 * other. Tag and language work runs before the write lock where the entry point opens its own
 * transaction. Reads leave out documents whose deleted_at is set, and the calls that take a
 * VaultId also treat another vault's note as missing.
 */
#include "lumeth/backend/services/notes.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/note_text.h"
#include "lumeth/backend/services/save_base.h"
#include "lumeth/backend/services/scope.h"
#include "lumeth/domain/indexing/language.h"
#include "lumeth/domain/indexing/text_render.h"
#include "lumeth/domain/notes/text_analysis.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"
#include "lumeth/base/write_group.h"

namespace lumeth::notes {
namespace {

// The types a list may be filtered by; kCreatableNoteTypes below is the shorter set a new note may
// be given.
constexpr std::string_view kNoteTypes[] = {"standard", "inbox", "daily_brief", "insight"};
// The names list_notes accepts. A name added here also needs a branch in note_list_order, or it
// would silently sort by updated_at.
constexpr std::string_view kNoteSorts[] = {"updated_at", "created_at", "title"};

// The ORDER BY of a list sort; the document id breaks ties, so that pages never overlap.
std::string_view note_list_order(std::string_view sort) {
    // The result is pasted into the SQL text, so it must stay one of these fixed strings and never
    // carry the caller's sort value itself.
    if (sort == "created_at") return "d.created_at DESC, d.doc_id ASC";
    // Titles are compared without case first; the stored spelling then gives a fixed order to
    // titles that differ in case alone.
    if (sort == "title") return "unicode_lower(n.title) ASC, n.title ASC, d.doc_id ASC";
    // Serves both "updated_at" and an empty sort, which list_notes lets through as the default.
    return "d.updated_at DESC, d.doc_id ASC";
}
// daily_brief and insight are missing here, so such notes can be listed but analyse_new_note
// refuses to create them.
constexpr std::string_view kCreatableNoteTypes[] = {"standard", "inbox"};


// Gives the text kept in note.tags, with each tag as a quoted JSON string. The tag filter in
// list_notes searches for those quotes, so another storage form would break it.
std::string tags_json(const std::vector<std::string>& tags) {
    Json array = Json::array();
    for (const auto& tag : tags) array.push_back(tag);
    return dump_json(array);
}

// The live-note check shared by edits and deletion (only the existence and the title matter).
constexpr std::string_view kLiveNoteQuery =
    "SELECT n.note_type, n.title FROM note n JOIN document d ON n.doc_id = d.doc_id WHERE d.doc_id = ? AND "
    "d.vault_id = ? AND d.doc_type = 'note' AND d.deleted_at IS NULL";

// Has three outcomes: an error when the database fails, an empty optional when this vault has no
// live note with the id, and otherwise the title. A deleted note and one of another vault look the
// same to the caller, who turns both into "not found".
Result<std::optional<std::string>, AppError> live_note_title(db::Connection& conn, const VaultId& vault_id,
                                                             const DocId& doc_id) {
    auto stmt = conn.prepare(kLiveNoteQuery);
    if (!stmt) return lumeth::database_error(stmt.error());
    stmt->bind_all(doc_id.str(), vault_id.str());
    auto row = stmt->step();
    if (!row) return lumeth::database_error(row.error());
    if (!*row) return std::optional<std::string>{};
    // Column 1 is the title; column 0 holds the note type, which is not used here.
    return std::optional<std::string>(stmt->text(1));
}

// The number of the note's latest version (0 while it has none).
Result<std::int64_t, AppError> latest_version_number(db::Connection& conn, const DocId& doc_id) {
    auto number = conn.query_int("SELECT COALESCE(MAX(version_number), 0) FROM document_version WHERE doc_id = ?",
                                 doc_id.str());
    if (!number) return lumeth::database_error(number.error());
    return number->value_or(0);
}

// A save that names the version it was built on is refused unless that is still the latest.
Result<void, AppError> check_base_version(db::Connection& conn, const DocId& doc_id, const UpdateNoteInput& input) {
    // Without a base version there is nothing to compare, and the save goes on top of whatever is
    // latest.
    if (!input.base_version_number) return {};
    // Both update_note overloads call this inside their transaction, so the number compared is the
    // one their insert then builds on.
    return save_base::check_version(input.base_version_number, TRY(latest_version_number(conn, doc_id)));
}

// Recognises a conflict by the wording of the message, such as SQLite's "UNIQUE constraint
// failed". The message is lowered first so that case does not matter. Any other message naming a
// constraint counts as a conflict too.
bool is_version_conflict(const db::DbError& error) {
    const std::string lowered = to_lower_root(error.message);
    return lowered.find("unique") != std::string::npos || lowered.find("constraint") != std::string::npos;
}

}  // namespace

// Reads what tags_json wrote, but never fails: null, text that is not JSON and JSON that is not an
// array all give no tags.
std::vector<std::string> read_tags_column(const std::optional<std::string>& text) {
    if (!text) return {};
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> tags;
    tags.reserve(parsed->size());
    for (const auto& item : *parsed) {
        // One item of another type discards the whole list, so ["a", 1] gives no tags rather than
        // just "a".
        if (!item.is_string()) return {};
        tags.push_back(item.get<std::string>());
    }
    return tags;
}

// Settles which project a document may be put in. A null or blank id means no project and is no
// error; otherwise the trimmed id is returned, and callers must store that value rather than the
// one they passed in. An unknown, deleted or foreign project is "not found", an archived one a bad
// request.
Result<std::optional<std::string>, AppError> validate_project_assignment(db::Connection& conn, const VaultId& vault_id,
                                                                         const std::optional<std::string>& project_id) {
    if (!project_id) return std::optional<std::string>{};
    const std::string id(trim_white_space(*project_id));
    if (id.empty()) return std::optional<std::string>{};
    auto stmt = conn.prepare("SELECT archived_at FROM project WHERE project_id = ? AND vault_id = ? AND deleted_at IS NULL");
    if (!stmt) return lumeth::database_error(stmt.error());
    stmt->bind_all(id, vault_id.str());
    auto row = stmt->step();
    if (!row) return lumeth::database_error(row.error());
    if (!*row) return std::unexpected(AppError::not_found("Project not found: " + id));
    // archived_at is null for as long as the project is active.
    if (!stmt->is_null(0))
        return std::unexpected(AppError::bad_request("Cannot assign document to archived project: " + id));
    return std::optional<std::string>(id);
}

namespace {

// What a new note's own text gives (note-type check, tags, language): computed before the
// write lock is taken where the caller allows it, since a long body takes tens of ms.
struct AnalysedNote {
    std::string note_type;
    std::vector<std::string> tags;
    std::string language_code;
};

// Needs no database connection, which is what lets create_note_in_transaction run it before it
// asks for a transaction. A wrong note type is refused here, ahead of the slower text analysis.
Result<AnalysedNote, AppError> analyse_new_note(const CreateNoteInput& input) {
    AnalysedNote a;
    a.note_type = input.note_type.value_or("standard");
    if (std::find(std::begin(kCreatableNoteTypes), std::end(kCreatableNoteTypes), a.note_type) ==
        std::end(kCreatableNoteTypes))
        return std::unexpected(AppError::bad_request(fmt::format("Invalid note_type '{}'. Must be one of: {}", a.note_type,
                                                                 fmt::join(kCreatableNoteTypes, ", "))));
    a.tags = normalize_tags(input.tags);
    // Tested after normalising, so a list whose entries all fall away is treated like no list, and
    // the tags come from the title and body.
    if (a.tags.empty()) a.tags = derive_tags(input.title, input.body);
    a.language_code = resolve_language_code(input.language_code, input.title, input.body);
    return a;
}

// Inserts the three rows and the two jobs on the caller's transaction, and neither commits nor
// rolls back. When a later step fails, the rows before it are still pending in that transaction,
// so the caller must not commit after an error.
Result<NoteDetail, AppError> write_note(db::Transaction& tx, const VaultId& vault_id, const CreateNoteInput& input,
                                        AnalysedNote analysed) {
    db::Connection& conn = tx.conn();
    NoteDetail note;
    // This id is the doc_id of the rows in all three tables, as well as the id the jobs carry.
    note.note_id = new_uuid_v4();
    note.version_id = new_uuid_v4();
    // Taken once, so that the document's created_at and updated_at and the first version's
    // created_at are equal.
    const std::string now = now_rfc3339();
    note.note_type = std::move(analysed.note_type);
    note.tags = std::move(analysed.tags);
    note.language_code = std::move(analysed.language_code);
    // Checked before the first insert, so a wrong project fails with nothing written; the trimmed
    // id it returns is what gets stored.
    note.project_id = TRY(validate_project_assignment(conn, vault_id, input.project_id));
    const std::string tags_text = tags_json(note.tags);

    // Goes first, since the version and note rows both refer to this document by its id.
    if (auto r = conn.execute("INSERT INTO document (doc_id, vault_id, doc_type, project_id, created_at, updated_at) \n"
                              "         VALUES (?, ?, 'note', ?, ?, ?)",
                              note.note_id, vault_id.str(), note.project_id, now, now);
        !r)
        return lumeth::internal_error("Failed to create document: ", r.error());
    // The body itself is stored in content_ref, and again in the note row below: updates overwrite
    // the note row, while the version row keeps the text as it was at this save. The number can be
    // a plain 1 because the id was made just above and has no versions yet.
    if (auto r = conn.execute(
            "INSERT INTO document_version (doc_version_id, doc_id, version_number, created_at, content_ref, "
            "language_code) \n         VALUES (?, ?, 1, ?, ?, ?)",
            note.version_id, note.note_id, now, input.body, note.language_code);
        !r)
        return lumeth::internal_error("Failed to create document version: ", r.error());
    if (auto r = conn.execute("INSERT INTO note (doc_id, note_type, title, body, tags, source_type) \n"
                              "         VALUES (?, ?, ?, ?, ?, ?)",
                              note.note_id, note.note_type, input.title, input.body, tags_text,
                              input.source_type.value_or("manual"));
        !r)
        return lumeth::internal_error("Failed to create note: ", r.error());

    // Queued in the same transaction as the rows: a job that cannot be queued fails the creation,
    // and a rolled-back note leaves no job behind.
    TRY(jobs::enqueue_job_in_tx(tx, jobs::IndexNote{note.note_id}, vault_id.str()));
    TRY(jobs::enqueue_job_in_tx(tx, jobs::ExtractEntities{note.note_id}, vault_id.str()));

    // The answer is filled from the input and the values just written instead of being read back.
    note.title = input.title;
    note.body = input.body;
    note.version_number = 1;
    note.created_at = now;
    note.updated_at = now;
    return note;
}

}  // namespace

// For callers that already hold a transaction and commit it themselves. The analysis then runs
// while that transaction is open, unlike in create_note_in_transaction.
Result<NoteDetail, AppError> create_note(db::Transaction& tx, const VaultId& vault_id, const CreateNoteInput& input) {
    auto analysed = TRY(analyse_new_note(input));
    return write_note(tx, vault_id, input, std::move(analysed));
}

Result<NoteDetail, AppError> create_note_in_transaction(db::Pool& pool, const VaultId& vault_id,
                                                        const CreateNoteInput& input) {
    // Done before joining the group, so that a long body does not hold up the notes sharing the
    // transaction, and a refused note type never reaches it.
    auto analysed = TRY(analyse_new_note(input));
    // Notes created at the same time share one transaction and its commit; this one is
    // answered once that transaction has committed.
    static db::WriteGroup group;
    // Stands until the callback assigns the real result. If the callback is never run, this error
    // is what the caller gets.
    Result<NoteDetail, AppError> note = lumeth::internal_error("Failed to create note: ", db::DbError{});
    // The callback tells the group by its return value whether the note was written, and leaves
    // the note or the error in the variable outside.
    const auto failed = group.run(pool, [&](db::Transaction& tx) {
        note = write_note(tx, vault_id, input, std::move(analysed));
        return note.has_value();
    });
    // The note's own error goes first because it is the more exact one, such as a project that was
    // not found.
    if (!note) return note;
    // The rows can have been written and the commit still fail; note then holds a value that must
    // not be returned as a success.
    if (failed) return lumeth::internal_error("Failed to commit transaction: ", *failed);
    return note;
}

// Saves a new version in a transaction of its own and tries again when the version insert hits a
// conflict, up to kVersionInsertAttempts times. Each attempt repeats the existence and
// base-version checks, because the note may have been deleted or saved again in between. A base
// version that is no longer the latest ends the call at once; only the insert conflict is retried.
Result<NoteVersion, AppError> update_note(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id,
                                          const UpdateNoteInput& input) {
    // Tags and, where it can be known, the language are worked out before the write lock:
    // without a new title the stored one is read first and checked again inside.
    const std::optional<std::string> tags_text =
        input.tags ? std::optional<std::string>(tags_json(normalize_tags(*input.tags))) : std::nullopt;
    // A blank language code counts as none, and the language is then worked out from the title and
    // body.
    const bool detects = !input.language_code || is_blank(*input.language_code);
    // Remembers which title analysed_language was worked out from, so that the loop can tell when
    // that result is out of date.
    std::optional<std::string> analysed_title = input.title;
    if (!analysed_title && detects) {
        // A failure here is passed over on purpose of order: the read inside the transaction
        // decides and reports. The connection goes out of scope with this block, before the loop
        // acquires its own.
        if (auto conn = pool.acquire()) {
            if (auto stored = live_note_title(**conn, vault_id, doc_id)) analysed_title = std::move(*stored);
        }
    }
    // Missing titles count as empty here. That guess does not last: an empty analysed_title equals
    // no real title, so the check inside the loop works the language out again.
    std::string analysed_language =
        resolve_language_code(input.language_code, analysed_title.value_or(""), input.body);

    for (int attempt = 0; attempt < kVersionInsertAttempts; ++attempt) {
        NoteVersion version;
        // A new id and time for each attempt, since the rows of a failed one are rolled back.
        version.version_id = new_uuid_v4();
        version.created_at = now_rfc3339();

        auto conn = pool.acquire();
        if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
        // An immediate transaction takes SQLite's write lock at the start, not at the first write,
        // so what the checks below read cannot be changed by another writer before the insert.
        auto tx = (*conn)->begin_immediate();
        if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
        db::Connection& c = **conn;

        // Repeated under the lock, because the earlier read may be stale and is skipped altogether
        // when the input brings a title or language.
        auto stored_title = TRY(live_note_title(c, vault_id, doc_id));
        if (!stored_title) return std::unexpected(AppError::not_found("Note not found: " + doc_id.str()));
        TRY(check_base_version(c, doc_id, input));
        const std::string& title = input.title ? *input.title : *stored_title;
        // True when the note was renamed between the two reads, or when the first read gave
        // nothing. With "Plan" read before and "Reise" stored now, the language is worked out
        // again from "Reise". With a given language code it is skipped.
        if (detects && analysed_title != title) {
            analysed_language = resolve_language_code(input.language_code, title, input.body);
            // Kept for a further attempt, which then repeats the analysis only if the title has
            // changed again.
            analysed_title = title;
        }
        version.language_code = analysed_language;

        // Declared outside the block so that the error outlives the statement. The statement is
        // stepped just once, and the block ends it before the rollback or the commit below.
        std::optional<db::DbError> insert_error;
        {
            // The next number is worked out within the insert: versions 1 to 3 give 4, and none
            // gives 1. RETURNING hands the number back without a second query. doc_id is bound
            // twice, once for the row and once for the inner SELECT.
            auto stmt = c.prepare(
                "INSERT INTO document_version (doc_version_id, doc_id, version_number, created_at, content_ref, "
                "language_code)\n            VALUES (?, ?, (SELECT COALESCE(MAX(version_number), 0) + 1 FROM "
                "document_version WHERE doc_id = ?), ?, ?, ?)\n            RETURNING version_number");
            if (!stmt) return lumeth::internal_error("Failed to create document version: ", stmt.error());
            stmt->bind_all(version.version_id, doc_id.str(), doc_id.str(), version.created_at, input.body,
                           version.language_code);
            auto row = stmt->step();
            if (!row)
                insert_error = row.error();
            else if (!*row)
                return std::unexpected(AppError::internal("Failed to create document version: no row returned"));
            else
                version.version_number = static_cast<std::int32_t>(stmt->int64(0));
        }
        if (insert_error) {
            if (!is_version_conflict(*insert_error)) return lumeth::internal_error("Failed to create document version: ", *insert_error);
            // While attempts are left the transaction is rolled back and everything starts over;
            // the last attempt reports the conflict to the caller.
            if (attempt + 1 < kVersionInsertAttempts) {
                // The rollback must succeed before going on, since the next attempt begins a new
                // transaction.
                if (auto r = tx->rollback(); !r) return lumeth::internal_error("Failed to rollback version conflict transaction: ", r.error());
                continue;
            }
            return std::unexpected(AppError::conflict("Note was updated concurrently. Please retry."));
        }

        // Absent tags leave the stored ones alone, whereas an empty list replaces them with an
        // empty one. Unlike at creation, no tags are derived from the text here.
        if (tags_text) {
            if (auto r = c.execute("UPDATE note SET body = ?, tags = ? WHERE doc_id = ?", input.body, *tags_text,
                                   doc_id.str());
                !r)
                return lumeth::internal_error("Failed to update note: ", r.error());
        } else if (auto r = c.execute("UPDATE note SET body = ? WHERE doc_id = ?", input.body, doc_id.str()); !r) {
            return lumeth::internal_error("Failed to update note: ", r.error());
        }
        // Without a new title the stored one stays; title above was needed only for the language.
        if (input.title) {
            if (auto r = c.execute("UPDATE note SET title = ? WHERE doc_id = ?", *input.title, doc_id.str()); !r)
                return lumeth::internal_error("Failed to update note title: ", r.error());
        }
        // The document gets the time of the new version, so the two agree and a list sorted by
        // updated_at moves the note to the front.
        if (auto r = c.execute("UPDATE document SET updated_at = ? WHERE doc_id = ?", version.created_at, doc_id.str());
            !r)
            return lumeth::internal_error("Failed to update document: ", r.error());

        // Queued before the commit, so the index work for this text appears together with the text
        // or not at all.
        TRY(jobs::enqueue_job_in_tx(*tx, jobs::IndexNote{doc_id.str()}, vault_id.str()));
        TRY(jobs::enqueue_job_in_tx(*tx, jobs::ExtractEntities{doc_id.str()}, vault_id.str()));

        if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
        version.body = input.body;
        return version;
    }
    // With at least one attempt allowed the loop returns by itself; this gives the function a
    // result for a limit of zero.
    return std::unexpected(AppError::conflict("Note was updated concurrently. Please retry."));
}

// The same save on a transaction the caller owns. It makes a single attempt and reports a conflict
// instead of retrying, because rolling back would also undo the caller's other work. The caller
// commits, and must roll back after an error, since the version row may already have been
// inserted.
Result<NoteVersion, AppError> update_note(db::Transaction& tx, const VaultId& vault_id, const DocId& doc_id,
                                          const UpdateNoteInput& input) {
    // The caller holds the write lock, so the next version number cannot be taken by
    // another writer between the read and the insert.
    db::Connection& c = tx.conn();
    auto stored_title = TRY(live_note_title(c, vault_id, doc_id));
    if (!stored_title) return std::unexpected(AppError::not_found("Note not found: " + doc_id.str()));
    TRY(check_base_version(c, doc_id, input));
    const std::string& title = input.title ? *input.title : *stored_title;

    NoteVersion version;
    version.version_id = new_uuid_v4();
    version.created_at = now_rfc3339();
    // Worked out under the lock in this overload, but from the title just read, so no second check
    // is needed.
    version.language_code = resolve_language_code(input.language_code, title, input.body);
    {
        auto stmt = c.prepare(
            "INSERT INTO document_version (doc_version_id, doc_id, version_number, created_at, content_ref, "
            "language_code)\n            VALUES (?, ?, (SELECT COALESCE(MAX(version_number), 0) + 1 FROM "
            "document_version WHERE doc_id = ?), ?, ?, ?)\n            RETURNING version_number");
        if (!stmt) return lumeth::internal_error("Failed to create document version: ", stmt.error());
        stmt->bind_all(version.version_id, doc_id.str(), doc_id.str(), version.created_at, input.body,
                       version.language_code);
        auto row = stmt->step();
        if (!row) {
            // Still told apart from other failures, so that the caller gets a conflict rather than
            // an internal error.
            if (is_version_conflict(row.error()))
                return std::unexpected(AppError::conflict("Note was updated concurrently. Please retry."));
            return lumeth::internal_error("Failed to create document version: ", row.error());
        }
        if (!*row) return std::unexpected(AppError::internal("Failed to create document version: no row returned"));
        version.version_number = static_cast<std::int32_t>(stmt->int64(0));
    }
    if (input.tags) {
        if (auto r = c.execute("UPDATE note SET body = ?, tags = ? WHERE doc_id = ?", input.body,
                               tags_json(normalize_tags(*input.tags)), doc_id.str());
            !r)
            return lumeth::internal_error("Failed to update note: ", r.error());
    } else if (auto r = c.execute("UPDATE note SET body = ? WHERE doc_id = ?", input.body, doc_id.str()); !r) {
        return lumeth::internal_error("Failed to update note: ", r.error());
    }
    if (input.title) {
        if (auto r = c.execute("UPDATE note SET title = ? WHERE doc_id = ?", *input.title, doc_id.str()); !r)
            return lumeth::internal_error("Failed to update note title: ", r.error());
    }
    if (auto r = c.execute("UPDATE document SET updated_at = ? WHERE doc_id = ?", version.created_at, doc_id.str()); !r)
        return lumeth::internal_error("Failed to update document: ", r.error());
    TRY(jobs::enqueue_job_in_tx(tx, jobs::IndexNote{doc_id.str()}, vault_id.str()));
    TRY(jobs::enqueue_job_in_tx(tx, jobs::ExtractEntities{doc_id.str()}, vault_id.str()));
    version.body = input.body;
    return version;
}

// A soft delete: only the document's deleted_at and updated_at are set, and the note and version
// rows stay. The queries in this file that ask for deleted_at IS NULL no longer find the note from
// the commit on.
Result<void, AppError> delete_note(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id) {
    // The check, the soft delete and the clean-up job commit together: a job that cannot
    // be queued leaves the note as it was instead of deleted with its derived rows kept.
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    // The title itself is not used. An already deleted note gives none, so a second delete answers
    // "not found" and queues no second job.
    auto title = TRY(live_note_title(**conn, vault_id, doc_id));
    if (!title) return std::unexpected(AppError::not_found("Note not found: " + doc_id.str()));
    const std::string now = now_rfc3339();
    if (auto r = (*conn)->execute("UPDATE document SET deleted_at = ?, updated_at = ? WHERE doc_id = ?", now, now,
                                  doc_id.str());
        !r)
        return lumeth::internal_error("Failed to delete note: ", r.error());
    TRY(jobs::enqueue_job_in_tx(*tx, jobs::DeleteDocument{doc_id.str(), vault_id.str()}, vault_id.str()));
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return {};
}

// Joins the note's current title, body and tags with the id, number and language of its latest
// version. The join gives one row for each version; the descending order with LIMIT 1 keeps the
// newest. A note without a version gives no row and counts as not found.
Result<NoteDetail, AppError> get_note(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto stmt = (*conn)->prepare(
        "SELECT\n d.doc_id, d.created_at, d.updated_at, d.project_id,\n n.title, n.body, n.tags, n.note_type,\n "
        "dv.doc_version_id, dv.version_number, dv.language_code\n FROM document d\n JOIN note n ON d.doc_id = "
        "n.doc_id\n JOIN document_version dv ON d.doc_id = dv.doc_id\n WHERE d.doc_id = ? AND d.vault_id = ? AND "
        "d.doc_type = 'note' AND d.deleted_at IS NULL\n ORDER BY dv.version_number DESC\n LIMIT 1");
    if (!stmt) return lumeth::database_error(stmt.error());
    stmt->bind_all(doc_id.str(), vault_id.str());
    auto row = stmt->step();
    if (!row) return lumeth::database_error(row.error());
    if (!*row) return std::unexpected(AppError::not_found("Note not found: " + doc_id.str()));
    NoteDetail note;
    // The column numbers follow the SELECT above, so a column added in its middle shifts all those
    // after it.
    note.note_id = stmt->text(0);
    note.created_at = stmt->text(1);
    note.updated_at = stmt->text(2);
    note.project_id = stmt->optional_text(3);
    note.title = stmt->text(4);
    note.body = stmt->text(5);
    note.tags = read_tags_column(stmt->optional_text(6));
    note.note_type = stmt->text(7);
    note.version_id = stmt->text(8);
    note.version_number = static_cast<std::int32_t>(stmt->int64(9));
    note.language_code = stmt->text(10);
    return note;
}

// Reads the text from the version's content_ref, not from the note row, so older versions come
// back as they were saved. The document join is there for the vault, type and deletion checks.
Result<NoteVersion, AppError> get_note_version(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id,
                                               std::int32_t version_number) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto stmt = (*conn)->prepare(
        "SELECT dv.doc_version_id, dv.version_number, dv.content_ref, dv.language_code, dv.created_at\n FROM "
        "document_version dv\n JOIN document d ON dv.doc_id = d.doc_id\n WHERE d.doc_id = ? AND d.vault_id = ? AND "
        "d.doc_type = 'note' AND d.deleted_at IS NULL\n AND dv.version_number = ?");
    if (!stmt) return lumeth::database_error(stmt.error());
    stmt->bind_all(doc_id.str(), vault_id.str(), static_cast<std::int64_t>(version_number));
    auto row = stmt->step();
    if (!row) return lumeth::database_error(row.error());
    // A missing note, another vault's, a deleted one and a number that was never used all end here
    // with the same answer.
    if (!*row)
        return std::unexpected(AppError::not_found("Version " + std::to_string(version_number) + " not found for note " +
                                                   doc_id.str()));
    return db::read_row<NoteVersion>(*stmt);
}

// Brings a requested page into range: no limit gives 20, a limit of 0 becomes 1 and 500 becomes
// 100, while a missing or negative offset becomes 0.
std::pair<std::int32_t, std::int32_t> clamp_list_window(std::optional<std::int32_t> limit,
                                                        std::optional<std::int32_t> offset) {
    return {std::clamp(limit.value_or(20), 1, 100), std::max(offset.value_or(0), 0)};
}

// Builds one WHERE clause and runs it twice, for the total and for the page. The limit and offset
// are used as passed; bringing them into range is the job of clamp_list_window. Filters are
// checked before a connection is acquired, so a bad request costs no database work.
Result<NoteList, AppError> list_notes(db::Pool& pool, const VaultId& vault_id, const ListNotesFilter& filter,
                                      std::int32_t limit, std::int32_t offset) {
    // Conditions are fixed texts with "?" placeholders; every value is bound.
    std::vector<std::string> conditions = {"d.vault_id = ?", "d.doc_type = 'note'", "d.deleted_at IS NULL"};
    // Values stand in the order of their placeholders. Each block below must add as many values as
    // its condition has "?", or the later ones would be bound to the wrong place.
    std::vector<std::string> binds = {vault_id.str()};

    // An absent or blank sort passes as empty and gets the default order; any other name must
    // match kNoteSorts exactly.
    const std::string sort(trim_white_space(filter.sort.value_or("")));
    if (!sort.empty() && std::find(std::begin(kNoteSorts), std::end(kNoteSorts), sort) == std::end(kNoteSorts))
        return std::unexpected(AppError::bad_request(
            fmt::format("Invalid sort '{}'. Must be one of: {}", sort, fmt::join(kNoteSorts, ", "))));

    if (filter.search && !is_blank(*filter.search)) {
        conditions.emplace_back("LOWER(COALESCE(n.title, '')) LIKE ?");
        // The search text is trimmed and lowered to meet the lowered title, so " Plan " becomes
        // "%plan%" and matches anywhere in it.
        binds.push_back("%" + to_lower_root(trim_white_space(*filter.search)) + "%");
    }
    // A comma-separated list, lowered before it is checked: "Inbox, insight" gives n.note_type IN
    // (?, ?) with the values inbox and insight. One unknown name refuses the whole request.
    if (filter.note_type) {
        std::vector<std::string> types;
        for (auto& piece : split_trimmed(*filter.note_type, ',')) {
            for (char& ch : piece)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
            types.push_back(std::move(piece));
        }
        for (const auto& type : types)
            if (std::find(std::begin(kNoteTypes), std::end(kNoteTypes), type) == std::end(kNoteTypes))
                return std::unexpected(AppError::bad_request(
                    fmt::format("Invalid note_type '{}'. Must be one of: {}", type, fmt::join(kNoteTypes, ", "))));
        // When no type comes out of the text the condition is left out, so the filter restricts
        // nothing.
        if (!types.empty()) {
            conditions.push_back("n.note_type IN (" + db::placeholders(types.size()) + ")");
            binds.insert(binds.end(), types.begin(), types.end());
        }
    }
    // Both time bounds are inclusive and bound as strings, so they should be written in the same
    // form as the stored created_at.
    if (filter.from) {
        conditions.emplace_back("d.created_at >= ?");
        binds.push_back(*filter.from);
    }
    if (filter.to) {
        conditions.emplace_back("d.created_at <= ?");
        binds.push_back(*filter.to);
    }
    // The scope as sent: a project mode without ids matches nothing, any other mode
    // restricts nothing (parse_scope would refuse both).
    if (auto condition = scope::lenient_scope_condition(filter.scope_mode, filter.project_id, filter.project_ids,
                                                        "d.project_id");
        !condition.sql.empty()) {
        conditions.push_back(std::move(condition.sql));
        binds.insert(binds.end(), condition.binds.begin(), condition.binds.end());
    }
    // Each tag adds a condition of its own, so a note must carry all of them to be listed.
    for (const auto& tag : filter.tags) {
        std::string escaped;
        for (char ch : tag) {
            // Quotes are dropped because they mark the ends of a tag in the pattern. The escapes
            // make LIKE's wildcards ordinary characters: the tag 50%_a is searched as "50\%\_a".
            if (ch == '"') continue;
            if (ch == '\\' || ch == '%' || ch == '_') escaped.push_back('\\');
            escaped.push_back(ch);
        }
        conditions.emplace_back("n.tags LIKE ? ESCAPE '\\'");
        // The quotes around the tag make it match whole: "art" does not find a note tagged
        // "smart".
        binds.push_back("%\"" + escaped + "\"%");
    }
    // Never empty, since the vault, type and deletion conditions are always there.
    const std::string where = fmt::format("{}", fmt::join(conditions, " AND "));

    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    NoteList list;
    list.limit = limit;
    list.offset = offset;
    {
        // Without a condition on the note row, the total is counted on the listing index
        // alone: every note document has its note row (both are written in one transaction,
        // and note rows are never deleted), so the join would only find each one again.
        const bool note_conditions = (filter.search && !is_blank(*filter.search)) || filter.note_type ||
                                     !filter.tags.empty();
        // A new filter on a column of n must also be added to note_conditions; otherwise the short
        // form would name a table it does not join.
        auto stmt = (*conn)->prepare_uncached(
            note_conditions ? "SELECT COUNT(*) as total\n FROM document d\n JOIN note n ON d.doc_id = n.doc_id\n WHERE " +
                                  where
                            : "SELECT COUNT(*) as total\n FROM document d\n WHERE " + where);
        if (!stmt) return lumeth::database_error(stmt.error());
        // SQLite numbers its parameters from 1.
        int index = 1;
        for (const auto& value : binds) stmt->bind(index++, value);
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        list.total = *row ? stmt->int64(0) : 0;
    }
    // The version number comes from an inner SELECT rather than a join, so a note with several
    // versions still gives one row and LIMIT counts notes.
    auto stmt = (*conn)->prepare_uncached(
        "SELECT\n d.doc_id, d.created_at, d.updated_at,\n n.title, n.note_type, n.tags,\n (SELECT MAX(version_number) "
        "FROM document_version WHERE doc_id = d.doc_id) as version_number\n FROM document d\n JOIN note n ON d.doc_id = "
        "n.doc_id\n WHERE " + where + "\n ORDER BY " + std::string(note_list_order(sort)) + "\n LIMIT ? OFFSET ?");
    if (!stmt) return lumeth::database_error(stmt.error());
    int index = 1;
    for (const auto& value : binds) stmt->bind(index++, value);
    // The limit and offset are the last two placeholders, so they are bound after the shared
    // values.
    stmt->bind(index++, static_cast<std::int64_t>(limit));
    stmt->bind(index++, static_cast<std::int64_t>(offset));
    while (true) {
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        if (!*row) break;
        NoteListItem item;
        item.note_id = stmt->text(0);
        item.created_at = stmt->text(1);
        item.updated_at = stmt->text(2);
        item.title = stmt->text(3);
        item.note_type = stmt->text(4);
        item.tags = read_tags_column(stmt->optional_text(5));
        // MAX over no versions is null, which is shown as version 1.
        item.version_number = static_cast<std::int32_t>(stmt->optional_int64(6).value_or(1));
        list.items.push_back(std::move(item));
    }
    return list;
}

// Writes the note row alone, for callers that write the document and version rows themselves.
// row.tags_json must already be JSON text, and the plain database error is passed on without being
// turned into an AppError.
db::DbResult<void> insert_note_row(db::Connection& conn, const NoteRow& row) {
    TRY(conn.execute("INSERT INTO note (doc_id, note_type, title, body, tags, source_type) VALUES (?, ?, ?, ?, ?, ?)",
                     row.doc_id, row.note_type, row.title, row.body, row.tags_json, row.source_type));
    return {};
}

// Overwrites title, body and tags together, so the caller must pass the values it wants to keep as
// well, and an absent body is passed on as such. No version is added, updated_at is not touched
// and no job is queued. An id without a note row changes nothing and is not reported.
db::DbResult<void> write_note_text(db::Connection& conn, const std::string& doc_id, const std::string& title,
                                   const std::optional<std::string>& body, const std::string& tags_json) {
    TRY(conn.execute("UPDATE note SET title = ?, body = ?, tags = ? WHERE doc_id = ?", title, body, tags_json, doc_id));
    return {};
}

// Checks and deletes in a single UPDATE, with no separate read before it. The result is false when
// nothing changed: the id is unknown, belongs to another vault or type, or is already deleted.
// Unlike delete_note it queues no clean-up job, which is left to the caller.
db::DbResult<bool> soft_delete_note_of_type(db::Connection& conn, const VaultId& vault_id, const DocId& doc_id,
                                            std::string_view note_type, const std::string& now) {
    const std::int64_t changed = TRY(conn.execute(
        "UPDATE document SET deleted_at = ?, updated_at = ? WHERE doc_id = ? AND vault_id = ? AND deleted_at IS NULL "
        "AND EXISTS (SELECT 1 FROM note n WHERE n.doc_id = document.doc_id AND n.note_type = ?)",
        now, now, doc_id.str(), vault_id.str(), note_type));
    return changed > 0;
}

// Gathers what the indexer needs for one note. An empty optional means there is nothing to index,
// because the note was deleted after the job was queued or has no version; neither is an error.
// The vault id is not checked here but handed on in the plan as given.
Result<std::optional<jobs::IndexPlan>, AppError> index_note(const jobs::IndexerContext& ctx, const std::string& doc_id,
                                                            const std::string& vault_id) {
    struct NoteText {
        std::string title;
        std::optional<std::string> body;
    };
    auto conn = ctx.pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto stmt = (*conn)->prepare(
        "SELECT n.title, n.body FROM document d JOIN note n ON n.doc_id = d.doc_id "
        "WHERE d.doc_id = ? AND d.deleted_at IS NULL LIMIT 1");
    if (!stmt) return lumeth::database_error(stmt.error());
    stmt->bind_all(doc_id);
    auto row = stmt->step();
    if (!row) return lumeth::database_error(row.error());
    if (!*row) return std::optional<jobs::IndexPlan>{};
    // The texts are copied out of the statement before further queries run on the connection.
    const NoteText note{stmt->text(0), stmt->optional_text(1)};
    // An HTML body is indexed as the text it shows; chunk offsets count in that text.
    std::string body = note_body_text(note.body.value_or(""));
    // Remembered: the note's text was judged as it was written, and its extraction judges it too.
    const std::string language(indexing::remembered_language(note.title + "\n" + indexing::strip_markup_tags(body)));
    // The plan names the latest version, so the chunks are tied to that version and not just to
    // the document.
    auto latest = TRY(documents::latest_document_version(**conn, DocId(doc_id)));
    if (!latest) return std::optional<jobs::IndexPlan>{};
    return std::optional<jobs::IndexPlan>(jobs::IndexPlan{
        .target = {doc_id, latest->doc_version_id, vault_id, "note", language, note.title},
        .text = std::move(body),
        .rewritten = false,
        .after = {},
    });
}

namespace {

struct IndexedNoteStart {
    std::string doc_id;
    std::string vault_id;
    std::string preview;
};
// The fields are listed in the order of the columns selected below; the column text_preview fills
// preview.
LUMETH_RECORD(IndexedNoteStart, doc_id, vault_id, preview)

}  // namespace

// Finds live notes whose indexed text still begins with HTML tags, where index_note would now
// store the rendered text. Only the first chunk of the latest version is looked at, and notes with
// an IndexNote job pending or running are left out, since that job will index them anyway.
Result<std::vector<MarkupIndexedNote>, AppError> notes_indexed_as_markup(db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    // The preview of the first chunk that has keyword rows holds the start of the text that
    // was indexed last (chunks of an earlier reading keep their rows, but not their keywords).
    auto rows = db::query_rows<IndexedNoteStart>(**conn, R"SQL(
SELECT d.doc_id, d.vault_id, c.text_preview
FROM document d
JOIN document_version dv ON dv.doc_id = d.doc_id
  AND dv.version_number = (SELECT MAX(v.version_number) FROM document_version v WHERE v.doc_id = d.doc_id)
JOIN chunk c ON c.doc_version_id = dv.doc_version_id AND c.ordinal = 0
WHERE d.doc_type = 'note' AND d.deleted_at IS NULL AND c.text_preview LIKE '<%'
  AND EXISTS (SELECT 1 FROM chunk_fts_row r WHERE r.doc_version_id = dv.doc_version_id AND r.chunk_id = c.chunk_id)
  AND NOT EXISTS (SELECT 1 FROM job j WHERE j.job_type = 'IndexNote' AND j.status IN ('pending', 'running')
                  AND json_extract(j.payload, '$.data.doc_id') = d.doc_id)
ORDER BY d.doc_id)SQL");
    if (!rows) return lumeth::database_error(rows.error());
    std::vector<MarkupIndexedNote> out;
    // The LIKE '<%' in the query is just a coarse filter: a preview starting with "<3 this" passes
    // it, but is_html_body turns it down because no known tag follows.
    for (auto& row : *rows)
        if (is_html_body(row.preview)) out.push_back({std::move(row.doc_id), std::move(row.vault_id)});
    return out;
}

// Looks up title and a short excerpt for a set of ids. Ids that are unknown, deleted or of another
// vault are left out without an error, and an id given twice gives one entry. The query sets no
// order, so callers must match the results by doc_id and not by position.
Result<std::vector<ReferencedNote>, AppError> referenced_notes(db::Connection& conn, const VaultId& vault_id,
                                                               const std::vector<std::string>& doc_ids) {
    std::vector<ReferencedNote> out;
    // Answered before the SQL is built, which would otherwise have an empty IN list.
    if (doc_ids.empty()) return out;
    // The excerpt is the first 200 characters of the latest version's text as stored, so an HTML
    // body still has its tags. A missing version gives an empty excerpt, not a missing entry.
    auto stmt = conn.prepare_uncached(
        "SELECT d.doc_id, n.title, COALESCE(SUBSTR(dv.content_ref, 1, 200), '') AS excerpt FROM document d "
        "LEFT JOIN note n ON d.doc_id = n.doc_id LEFT JOIN document_version dv ON d.doc_id = dv.doc_id "
        "AND dv.version_number = (SELECT MAX(version_number) FROM document_version WHERE doc_id = d.doc_id) "
        "WHERE d.doc_id IN (" + db::placeholders(doc_ids.size()) + ") AND d.vault_id = ? AND d.deleted_at IS NULL");
    if (!stmt) return database_error(stmt.error());
    int index = 1;
    for (const auto& id : doc_ids) stmt->bind(index++, id);
    // The vault's placeholder follows the IN list, so it takes the index left over after the ids.
    stmt->bind(index, vault_id.str());
    while (true) {
        auto row = stmt->step();
        if (!row) return database_error(row.error());
        if (!*row) break;
        // The left join keeps documents that have no note row, with a null title; these are not
        // notes and are skipped here.
        if (stmt->is_null(1)) continue;
        out.push_back(ReferencedNote{stmt->text(0), stmt->text(1), stmt->text(2)});
    }
    return out;
}

}  // namespace lumeth::notes
