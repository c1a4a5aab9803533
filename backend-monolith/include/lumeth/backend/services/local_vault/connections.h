// Local vault connections: folders of markdown files on this machine tied to a vault.
// Owns the `local_vault_connection` and `local_vault_file_hash` tables (the scan writes
// the hash rows, see scan.h). Connecting checks the folder (it must exist, be a directory
// and lie under the home directory), detects its flavour and queues a first scan;
// removing soft-deletes the imported notes. Functions take the shared pool and are safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::local_vault {

struct LocalVaultConnection {
    std::string connection_id;
    std::string vault_id;
    std::string vault_path;  // canonical, symbolic links resolved
    std::string vault_name;
    std::string vault_flavor;  // "obsidian", "logseq" or "plain" ("auto" only as a column default)
    std::optional<std::string> last_scan_at;
    std::int64_t note_count = 0;
    std::string status;  // "idle", "scanning" or "error"
    std::optional<std::string> error_message;
    std::string created_at;
};
LUMETH_RECORD(LocalVaultConnection, connection_id, vault_id, vault_path, vault_name, vault_flavor, last_scan_at,
              note_count, status, error_message, created_at)

// "obsidian" for a folder with a ".obsidian" directory, else "logseq" for one with
// "logseq/config.edn", else "plain". Never fails.
std::string detect_vault_flavor(const std::string& folder);

bool is_unique_violation(const db::DbError& error);

// The vault's connections, newest first.
Result<std::vector<LocalVaultConnection>, AppError> list_connections(db::Pool& pool, const VaultId& vault_id);

// Connects the folder (trimmed, canonicalised) and queues its first scan (best effort);
// gives the new connection's id. BadRequest for a folder that does not exist, is not a
// directory or lies outside the home directory (also when no home directory is known);
// Conflict when the vault has the folder already.
Result<std::string, AppError> create_connection(db::Pool& pool, const VaultId& vault_id, std::string_view vault_path);

// Deletes the connection and its hash rows, soft-deletes the notes imported through it and
// queues a DeleteDocument job for each, all in one transaction.
Result<void, AppError> delete_connection(db::Pool& pool, const VaultId& vault_id, const std::string& connection_id);

// Queues a scan of the connection; gives the job's id. Conflict "Scan already in progress"
// while the connection is being scanned, "Scan already queued or in progress" while a scan
// job of it is pending or running.
Result<std::string, AppError> request_scan(db::Pool& pool, const VaultId& vault_id, const std::string& connection_id);

// The stored folder of a connection of the vault. NotFound "Connection not found";
// Internal "DB error: {}".
Result<std::string, AppError> load_connection_vault_path(db::Pool& pool, const std::string& connection_id,
                                                         const VaultId& vault_id);

// The markdown file a note was read from: the connected folder and the file's path inside
// it ("/"-separated). The scan writes a changed file into its note at each scan; nothing
// writes the note back to the file.
struct NoteFile {
    std::string vault_path;
    std::string relative_path;
};
LUMETH_RECORD(NoteFile, vault_path, relative_path)

// The file of one of the vault's connected folders that the note mirrors; none for a note
// read from no folder (or whose file is gone from the scan's rows). Internal "Failed to
// read the note's local vault file: {}".
Result<std::optional<NoteFile>, AppError> note_file(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id);

// Start-up: no scan survives a restart, so a connection left 'scanning' goes back to
// 'idle' (its requeued job scans it again). Gives the number of rows reset.
db::DbResult<std::int64_t> reset_interrupted_scans(db::Pool& pool);

}  // namespace lumeth::local_vault
