// The folder scan of a local vault connection (the ScanLocalVault job): walks the folder,
// imports each markdown file as a note, keeps notes in step with their files by
// modification time and content digest through the file's hash row, soft-deletes the
// notes of vanished files, and records the outcome in the connection row. One scan per
// connection at a time (a claim on the row); safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "lumeth/backend/services/local_vault/markdown.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/pool.h"

namespace lumeth::local_vault {

// Files above this size are not imported (counted as failed; their notes stay).
inline constexpr std::int64_t kMaxImportBytes = 10 * 1024 * 1024;

struct VaultFileEntry {
    std::string path;           // full path
    std::string relative_path;  // inside the folder, "/"-separated, invalid UTF-8 replaced
    std::string mtime;          // RFC 3339 UTC
};
// A walk error: its text, and the path below which nothing could be seen (empty when
// unknown).
struct VaultWalkError {
    std::string message;
    std::string relative_path;
};
using VaultWalkItem = std::variant<VaultFileEntry, VaultWalkError>;

struct VaultWalk {
    std::vector<VaultWalkItem> items;
};

// Depth-first walk of the folder (the folder itself followed when it is a link, links
// inside it not), passing over ".git", "logseq", "lumeth", ".trash", ".obsidian" and
// "node_modules" in any letter case; every regular "*.md" file is an entry.
VaultWalk walk_markdown_files(const std::string& folder);

// SHA-256 of the bytes, 64 lower-case hexadecimal digits.
std::string hash_file_content(std::string_view bytes);

struct ScanSummary {
    std::string finished_at;
    std::optional<std::string> last_error;
    std::uint64_t created = 0;
    std::uint64_t updated = 0;
    std::uint64_t failed = 0;
    std::int64_t note_count = 0;
};

// A requested `stop` ends the scan between two files with ServiceUnavailable "Scan
// interrupted by shutdown"; the files handled so far stay imported.
Result<ScanSummary, AppError> scan_local_vault(db::Pool& pool, const std::string& connection_id,
                                               const std::string& vault_path, const std::string& vault_id,
                                               const std::string& vault_flavor, std::stop_token stop = {});

// The same after the walk: the caller walked the folder (`logseq` from the flavour).
Result<ScanSummary, AppError> scan_walked_folder(db::Pool& pool, const std::string& connection_id,
                                                 const std::string& vault_id, bool logseq, const VaultWalk& walk,
                                                 std::stop_token stop = {});

// The job: loads and claims the connection, scans, writes the outcome into the row.
Result<void, AppError> run_local_vault_scan(db::Pool& pool, const std::string& connection_id,
                                            std::stop_token stop = {});

Result<void, AppError> update_local_vault_status(db::Pool& pool, const std::string& connection_id,
                                                 const std::string& status, std::int64_t note_count,
                                                 const std::optional<std::string>& error_message,
                                                 const std::optional<std::string>& last_scan_at);

// A new note and the file's hash row in one transaction; gives the note's id.
Result<std::string, AppError> create_local_vault_note(db::Pool& pool, const std::string& connection_id,
                                                      const std::string& vault_id, const std::string& relative_path,
                                                      const std::string& file_mtime, const std::string& content_hash,
                                                      const ParsedNote& note);

struct NoteUpdateOutcome {
    enum class Kind { Updated, UpdatedHashRowFailed, Created, NotUpdated } kind = Kind::Updated;
    std::string message;
};
// The changed file written into its note, then its hash row; a note that is gone is made
// anew. An error only when that new note cannot be written.
Result<NoteUpdateOutcome, AppError> update_local_vault_note(db::Pool& pool, const std::string& connection_id,
                                                            const std::string& vault_id, const std::string& doc_id,
                                                            const std::string& relative_path,
                                                            const std::string& file_mtime,
                                                            const std::string& content_hash, const ParsedNote& note);

}  // namespace lumeth::local_vault
