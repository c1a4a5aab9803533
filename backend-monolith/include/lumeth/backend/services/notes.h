// Notes and the documents behind them: the caller's vault resolution, the project check
// every document writer runs, note creation (inside a caller's transaction or its own),
// note edits as numbered versions with their retry on a version clash, soft deletion,
// the note reads (detail, one version, the filtered list) and the readers of stored
// version text that indexing uses. Every write queues its jobs in its own transaction.
// Functions take the shared pool (or a caller's transaction) and are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/backend/jobs/indexers.h"
#include "lumeth/backend/services/vault_access.h"
#include "lumeth/domain/notes/records.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::notes {


// The project to store for a document: none for an absent or blank id, else the trimmed
// id of a live, unarchived project of the vault. NotFound "Project not found: {id}",
// BadRequest "Cannot assign document to archived project: {id}", Internal "Database
// error: ...". Read-only; works on a plain connection or inside a transaction.
Result<std::optional<std::string>, AppError> validate_project_assignment(db::Connection& conn, const VaultId& vault_id,
                                                                         const std::optional<std::string>& project_id);

// Writes a note (document, version 1, note row) and queues IndexNote and ExtractEntities,
// all through the caller's transaction, which it neither commits nor rolls back.
Result<NoteDetail, AppError> create_note(db::Transaction& tx, const VaultId& vault_id, const CreateNoteInput& input);
// create_note in a transaction of its own, committed on success.
Result<NoteDetail, AppError> create_note_in_transaction(db::Pool& pool, const VaultId& vault_id,
                                                        const CreateNoteInput& input);

// Appends a version to a live note of the vault, writes body (and tags, title) into the
// note row and queues IndexNote and ExtractEntities, in one IMMEDIATE transaction; a clash
// on the version number starts over, at most three attempts, then Conflict "Note was
// updated concurrently. Please retry.". An input that names its base version is refused
// inside that transaction, with save_base::changed_elsewhere() and nothing stored, when the
// note's latest version is another one. Opens its own transactions.
Result<NoteVersion, AppError> update_note(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id,
                                          const UpdateNoteInput& input);

// The same on a caller's open IMMEDIATE transaction, which it neither commits nor rolls
// back: one attempt (the caller's write lock keeps the version number free), the base
// compared in it likewise.
Result<NoteVersion, AppError> update_note(db::Transaction& tx, const VaultId& vault_id, const DocId& doc_id,
                                          const UpdateNoteInput& input);

// Soft-deletes a live note of the vault and queues DeleteDocument in the same transaction.
Result<void, AppError> delete_note(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id);

Result<NoteDetail, AppError> get_note(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id);
Result<NoteVersion, AppError> get_note_version(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id,
                                               std::int32_t version_number);
// `limit` and `offset` already clamped by the caller (see clamp_list_window).
Result<NoteList, AppError> list_notes(db::Pool& pool, const VaultId& vault_id, const ListNotesFilter& filter,
                                      std::int32_t limit, std::int32_t offset);
// limit into 1..100 (20 when absent), offset at least 0.
std::pair<std::int32_t, std::int32_t> clamp_list_window(std::optional<std::int32_t> limit,
                                                        std::optional<std::int32_t> offset);

// The note row of a note whose kind, text and tags its area settled (insight notes): the
// tags are a JSON array text, the body NULL when absent. Written on the caller's
// connection (its transaction); the database error is the caller's to word.
struct NoteRow {
    std::string doc_id;
    std::string note_type;
    std::string title;
    std::optional<std::string> body;
    std::string tags_json;
    std::string source_type;
};
db::DbResult<void> insert_note_row(db::Connection& conn, const NoteRow& row);
// Rewrites the title, body (NULL when absent) and tags of a note row.
db::DbResult<void> write_note_text(db::Connection& conn, const std::string& doc_id, const std::string& title,
                                   const std::optional<std::string>& body, const std::string& tags_json);
// Soft-deletes (deleted_at and updated_at both `now`) the live document of the vault whose
// note row is of `note_type`; false when there is none.
db::DbResult<bool> soft_delete_note_of_type(db::Connection& conn, const VaultId& vault_id, const DocId& doc_id,
                                            std::string_view note_type, const std::string& now);

// The indexer of notes: the latest version of a live note, indexed from the text of the
// note's body (note_body_text: an editor's HTML body as the text it shows), under its
// title, in the language detected from the title and that text.
Result<std::optional<jobs::IndexPlan>, AppError> index_note(const jobs::IndexerContext& ctx, const std::string& doc_id,
                                                            const std::string& vault_id);

// A live note whose latest version was indexed from its markup (its first chunk opens with
// an element, as an HTML body does), written before notes were indexed as their text.
struct MarkupIndexedNote {
    std::string doc_id;
    std::string vault_id;
};

// Those notes, but for the ones with an IndexNote job pending or running.
Result<std::vector<MarkupIndexedNote>, AppError> notes_indexed_as_markup(db::Pool& pool);

// A note a session's turn referenced: its title and the first 200 characters of its
// latest version (empty without one).
struct ReferencedNote {
    std::string doc_id;
    std::string title;
    std::string excerpt;
};
// The live notes of the vault among `doc_ids`, in no particular order; ids of other
// documents or vaults give nothing. Internal "Database error: {}".
Result<std::vector<ReferencedNote>, AppError> referenced_notes(db::Connection& conn, const VaultId& vault_id,
                                                               const std::vector<std::string>& doc_ids);

// The stored `tags` column read as a list of texts; NULL or anything but a JSON array of
// strings reads as the empty list.
std::vector<std::string> read_tags_column(const std::optional<std::string>& text);

}  // namespace lumeth::notes
