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
#include <utility>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/domain/notes/records.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth {

// The caller's vault id. NotFound "User has no vault" when the user has no live vault,
// Unauthorized "User not found" when the user does not exist.
Result<std::string, AppError> resolve_user_vault(db::Pool& pool, const std::string& user_id);

struct VaultAccess {
    std::string vault_id;
    std::string role;  // "owner", "editor" or "viewer"
};
// The same resolution, also giving the caller's role in that vault.
Result<VaultAccess, AppError> resolve_user_vault_access(db::Pool& pool, const std::string& user_id);
// The vault for a handler that writes vault content: a viewer is refused with Forbidden.
Result<std::string, AppError> resolve_writable_vault(db::Pool& pool, const std::string& user_id);

}  // namespace lumeth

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
// updated concurrently. Please retry.". Opens its own transactions.
Result<NoteVersion, AppError> update_note(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id,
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

// The stored `tags` column read as a list of texts; NULL or anything but a JSON array of
// strings reads as the empty list.
std::vector<std::string> read_tags_column(const std::optional<std::string>& text);

// ---------------------------------------------------------------------------------------
// Stored version text, for the indexing jobs and other readers of document text.

struct DocumentVersionText {
    std::string doc_version_id;
    std::string doc_id;
    std::string vault_id;
    std::string doc_type;
    std::optional<std::string> project_id;
    std::optional<std::string> deleted_at;  // of the document
    std::int64_t version_number = 1;
    std::optional<std::string> content_ref;          // a note version's body
    std::optional<std::string> normalized_text_ref;  // a source version's stored text file
    std::string language_code;
    std::string created_at;
};

// One version by its id (with its document's vault, kind, project and deletion stamp);
// none when no such version exists. Database failures are Internal "Database error: ...".
Result<std::optional<DocumentVersionText>, AppError> find_document_version(db::Connection& conn,
                                                                           const DocVersionId& version_id);
// The version with the highest number of a document; none when it has no version.
Result<std::optional<DocumentVersionText>, AppError> latest_document_version(db::Connection& conn,
                                                                             const DocId& doc_id);

}  // namespace lumeth::notes
