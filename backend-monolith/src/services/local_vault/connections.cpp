/*
 * Connects folders on disk to a vault and tracks them in local_vault_connection, with the files of
 * each in local_vault_file_hash. A new connection is accepted only for an existing folder under
 * the home directory, stored by its canonical path, and a first scan is then requested. Scans run
 * as queued jobs; the code here only enqueues them and reads the status column to refuse a second
 * one. Deleting a connection also soft-deletes the notes linked to it and queues their clean-up,
 * all in one transaction. Methods that take a vault id match it in their queries, so a connection
 * of another vault reads as not found.
 */
#include "lumeth/backend/services/local_vault/connections.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/settings.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::local_vault {
namespace {

// None for a path that names nothing, and for one holding a NUL (no file name can, and the
// system would read the path only up to it).
std::optional<std::string> real_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    // With a null buffer realpath allocates the result itself, so it has to be released with free,
    // which the deleter does on each return.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// stat follows symbolic links, so a link to a folder counts as a folder. Any failure, such as a
// missing path, gives false.
bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The canonical home directory: HOME, else USERPROFILE; none when neither names an
// existing folder (then no folder may be connected).
std::optional<std::string> home_directory() {
    // The first variable with a value decides. If HOME is set but names nothing, the result is
    // none and USERPROFILE is not tried.
    for (const char* name : {"HOME", "USERPROFILE"}) {
        auto value = setting(name);
        if (!value || value->empty()) continue;
        if (auto canonical = real_path(*value)) return canonical;
        return std::nullopt;
    }
    return std::nullopt;
}

// Both paths must be canonical, since this compares text only. The slash after the prefix matters:
// with home /home/al, /home/al/notes passes and /home/alice does not.
bool lies_under(const std::string& path, const std::string& home) {
    // The general test would fail here: for /data it would look for a slash at position 1 and find
    // d.
    if (home == "/") return true;
    return path == home || (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/');
}

// Uses the last path component unless it is blank or not valid UTF-8; then the whole path,
// sanitised, serves as the name. The root has no last component and is handled first.
std::string folder_name(const std::string& canonical) {
    if (canonical == "/") return "/";
    const std::string name = std::filesystem::path(canonical).filename().string();
    if (!name.empty() && is_valid_utf8(name) && !is_blank(name)) return name;
    return sanitize_utf8(canonical);
}

std::unexpected<AppError> connection_not_found(const std::string& connection_id) {
    return std::unexpected(AppError::not_found("Local vault connection not found: " + connection_id));
}

// The connection's status when it belongs to the vault.
Result<std::optional<std::string>, AppError> connection_status(db::Pool& pool, const VaultId& vault_id,
                                                               const std::string& connection_id) {
    // The connection is held only for this lookup, so callers can take one from the pool
    // afterwards without holding two.
    auto conn = pool.acquire();
    if (!conn) return internal_error("Failed to verify local vault connection: ", conn.error());
    auto status = (*conn)->query_text(
        "SELECT status FROM local_vault_connection WHERE connection_id = ? AND vault_id = ? LIMIT 1", connection_id,
        vault_id.str());
    if (!status) return internal_error("Failed to verify local vault connection: ", status.error());
    return *status;
}

}  // namespace

// The checks run in order, so a folder with both markers is reported as obsidian. A logseq folder
// alone is not enough; it must contain config.edn.
std::string detect_vault_flavor(const std::string& folder) {
    if (is_directory(folder + "/.obsidian")) return "obsidian";
    struct stat st {};
    if (is_directory(folder + "/logseq") && ::stat((folder + "/logseq/config.edn").c_str(), &st) == 0) return "logseq";
    return "plain";
}

// Recognises the failure by SQLite's message text, so it depends on that wording being passed
// through in the error.
bool is_unique_violation(const db::DbError& error) {
    return error.message.find("UNIQUE constraint failed") != std::string::npos;
}

Result<std::vector<LocalVaultConnection>, AppError> list_connections(db::Pool& pool, const VaultId& vault_id) {
    auto conn = pool.acquire();
    if (!conn) return internal_error("Failed to list local vault connections: ", conn.error());
    auto stmt = (*conn)->prepare(
        "SELECT connection_id, vault_id, vault_path, vault_name, vault_flavor, last_scan_at, note_count, status, "
        "error_message, created_at FROM local_vault_connection WHERE vault_id = ? ORDER BY created_at DESC");
    if (!stmt) return internal_error("Failed to list local vault connections: ", stmt.error());
    stmt->bind_all(vault_id.str());
    std::vector<LocalVaultConnection> out;
    while (true) {
        auto row = stmt->step();
        if (!row) return internal_error("Failed to list local vault connections: ", row.error());
        // A step without a row ends the list. An error at any step discards the rows read so far,
        // so callers get the full list or none.
        if (!*row) break;
        out.push_back(LocalVaultConnection{
            .connection_id = stmt->text(0),
            .vault_id = stmt->text(1),
            .vault_path = stmt->text(2),
            .vault_name = stmt->text(3),
            .vault_flavor = stmt->text(4),
            .last_scan_at = stmt->optional_text(5),
            .note_count = stmt->int64(6),
            .status = stmt->text(7),
            .error_message = stmt->optional_text(8),
            .created_at = stmt->text(9),
        });
    }
    return out;
}

// Checks the path, the folder and the home directory in that order, so the error names the first
// thing wrong. Returns the new connection's id.
Result<std::string, AppError> create_connection(db::Pool& pool, const VaultId& vault_id, std::string_view vault_path) {
    const std::string trimmed(trim_white_space(vault_path));
    // Empty input is treated as missing. Resolving links and dots here means the home check sees
    // where the path really leads, and two spellings of one folder are stored alike.
    auto canonical = trimmed.empty() ? std::nullopt : real_path(trimmed);
    if (!canonical) return std::unexpected(AppError::bad_request("Vault path does not exist: " + trimmed));
    if (!is_directory(*canonical))
        return std::unexpected(AppError::bad_request("Vault path is not a directory: " + sanitize_utf8(*canonical)));
    const auto home = home_directory();
    // With no usable home directory each path is refused.
    if (!home || !lies_under(*canonical, *home))
        return std::unexpected(AppError::bad_request("Vault path must be under your home directory"));

    const std::string flavor = detect_vault_flavor(*canonical);
    const std::string connection_id = new_uuid_v4();
    // The lookup and the insert below both use this sanitised form, so they compare the same text.
    // The file system checks above use the raw path.
    const std::string stored_path = sanitize_utf8(*canonical);
    const std::string name = folder_name(*canonical);
    {
        // The enclosing block ends this handle's life before the scan is enqueued, which takes the
        // pool again.
        auto conn = pool.acquire();
        if (!conn) return internal_error("Failed to check existing connection: ", conn.error());
        // Finds the usual duplicate early, so the error can name the existing connection.
        auto existing = (*conn)->query_text(
            "SELECT connection_id FROM local_vault_connection WHERE vault_id = ? AND vault_path = ?", vault_id.str(),
            stored_path);
        if (!existing) return internal_error("Failed to check existing connection: ", existing.error());
        if (*existing) return std::unexpected(AppError::conflict("Vault path already connected: " + **existing));
        auto inserted = (*conn)->execute(
            "INSERT INTO local_vault_connection (connection_id, vault_id, vault_path, vault_name, vault_flavor, status) "
            "VALUES (?, ?, ?, ?, ?, 'idle')",
            connection_id, vault_id.str(), stored_path, name, flavor);
        if (!inserted) {
            // Another request may insert the same path between the lookup and this insert, as no
            // transaction spans them. The constraint then decides, and the caller still gets a
            // conflict instead of an internal error.
            if (is_unique_violation(inserted.error()))
                return std::unexpected(
                    AppError::conflict("Vault path is already connected for this vault: " + stored_path));
            return internal_error("Failed to create local vault connection: ", inserted.error());
        }
    }
    // The first scan; the connection stands even when it cannot be queued.
    (void)jobs::enqueue_scan_unless_active(pool, jobs::ScanLocalVault{connection_id}, vault_id.str());
    return connection_id;
}

// Collects the linked documents before removing the hash rows, because those rows are the only
// link used to find them. An early return on error skips the commit.
Result<void, AppError> delete_connection(db::Pool& pool, const VaultId& vault_id, const std::string& connection_id) {
    if (!TRY(connection_status(pool, vault_id, connection_id))) return connection_not_found(connection_id);
    const std::string now = now_rfc3339();
    auto conn = pool.acquire();
    if (!conn) return internal_error("Failed to begin delete transaction: ", conn.error());
    auto tx = (*conn)->begin_immediate();
    if (!tx) return internal_error("Failed to begin delete transaction: ", tx.error());

    std::vector<std::string> doc_ids;
    {
        // Rows without a document are skipped, and DISTINCT keeps a document linked to several
        // files from being queued twice. The block ends the statement before the deletes that
        // follow.
        auto stmt = tx->conn().prepare(
            "SELECT DISTINCT doc_id FROM local_vault_file_hash WHERE connection_id = ? AND doc_id IS NOT NULL");
        if (!stmt) return internal_error("Failed to gather local vault documents: ", stmt.error());
        stmt->bind_all(connection_id);
        while (true) {
            auto row = stmt->step();
            if (!row) return internal_error("Failed to gather local vault documents: ", row.error());
            if (!*row) break;
            doc_ids.push_back(stmt->text(0));
        }
    }
    for (const auto& doc_id : doc_ids) {
        // Only the database error is tested, not whether a note was deleted. The type argument
        // limits the deletion to standard notes.
        auto deleted = notes::soft_delete_note_of_type(tx->conn(), vault_id, DocId(doc_id), "standard", now);
        if (!deleted)
            return std::unexpected(AppError::internal("Failed to soft-delete document " + doc_id + ": " +
                                                      deleted.error().message));
        // Also for a note the user had deleted already: its data goes all the same.
        TRY(jobs::enqueue_job_in_tx(*tx, jobs::DeleteDocument{doc_id, vault_id.str()}, vault_id.str()));
    }
    if (auto gone = tx->conn().execute("DELETE FROM local_vault_file_hash WHERE connection_id = ?", connection_id);
        !gone)
        return internal_error("Failed to remove local vault file hashes: ", gone.error());
    if (auto gone = tx->conn().execute("DELETE FROM local_vault_connection WHERE connection_id = ? AND vault_id = ?",
                                       connection_id, vault_id.str());
        !gone)
        return internal_error("Failed to delete local vault connection: ", gone.error());
    if (auto done = tx->commit(); !done) return internal_error("Failed to commit local vault delete transaction: ", done.error());
    return {};
}

// Returns the id of the queued job. The status check gives a clear answer for a running scan, and
// the enqueue below covers one that is queued but not yet marked as scanning.
Result<std::string, AppError> request_scan(db::Pool& pool, const VaultId& vault_id, const std::string& connection_id) {
    const auto status = TRY(connection_status(pool, vault_id, connection_id));
    if (!status) return connection_not_found(connection_id);
    if (*status == "scanning") return std::unexpected(AppError::conflict("Scan already in progress"));
    auto job_id = jobs::enqueue_scan_unless_active(pool, jobs::ScanLocalVault{connection_id}, vault_id.str());
    if (!job_id) return internal_error("Failed to enqueue local vault scan: ", job_id.error());
    // No error but also no id means an active job was found and none was added.
    if (!*job_id) return std::unexpected(AppError::conflict("Scan already queued or in progress"));
    return **job_id;
}

// Both ids must match, so a connection of another vault is reported as not found.
Result<std::string, AppError> load_connection_vault_path(db::Pool& pool, const std::string& connection_id,
                                                         const VaultId& vault_id) {
    auto conn = pool.acquire();
    if (!conn) return internal_error("DB error: ", conn.error());
    auto path = (*conn)->query_text(
        "SELECT vault_path FROM local_vault_connection WHERE connection_id = ? AND vault_id = ?", connection_id,
        vault_id.str());
    if (!path) return internal_error("DB error: ", path.error());
    if (!*path) return std::unexpected(AppError::not_found("Connection not found"));
    return **path;
}

// Returns an empty optional when no file is linked to the note. If several are, the oldest
// connection wins and then the first relative path, so repeated calls pick the same file.
Result<std::optional<NoteFile>, AppError> note_file(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id) {
    auto conn = pool.acquire();
    if (!conn) return internal_error("Failed to read the note's local vault file: ", conn.error());
    auto file = db::query_row<NoteFile>(
        **conn,
        "SELECT c.vault_path, h.relative_path FROM local_vault_file_hash h JOIN local_vault_connection c ON "
        "c.connection_id = h.connection_id WHERE h.doc_id = ? AND c.vault_id = ? ORDER BY c.created_at, "
        "h.relative_path LIMIT 1",
        doc_id.str(), vault_id.str());
    if (!file) return internal_error("Failed to read the note's local vault file: ", file.error());
    return std::move(*file);
}

// Covers all vaults and resets each row marked scanning, so it must run while no scan is active.
// Without it a row left by an interrupted scan would make request_scan answer with a conflict each
// time.
db::DbResult<std::int64_t> reset_interrupted_scans(db::Pool& pool) {
    auto conn = TRY(pool.acquire());
    return conn->execute("UPDATE local_vault_connection SET status = 'idle' WHERE status = 'scanning'");
}

}  // namespace lumeth::local_vault
