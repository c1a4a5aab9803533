// The file store and uploads: where uploaded files live (one directory per vault under the
// store's root, each file once under a new UUID and its extension), how an upload's MIME
// type decides its kind of source, its size limit and its extraction job, storing an
// uploaded file as a new source of the vault, and finding a source's stored file again
// for the download. The rows themselves are written by the sources service. Functions are
// stateless and safe from any thread; file-system work runs on the caller's thread (a
// handler's worker).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"

namespace lumeth::files {

inline constexpr std::uint64_t kMaxPdfBytes = 20'971'520;    // 20 MiB
inline constexpr std::uint64_t kMaxMediaBytes = 26'214'400;  // 25 MiB: audio, video and images

// Where uploads are spooled while a request is read: beside the file store, on the same
// file system, so a stored upload is moved rather than copied.
std::filesystem::path upload_spool_directory(std::string_view files_dir);

// The declared type of a form part: its Content-Type value when it is visible ASCII that
// reads as a MIME type (type "/" subtype, optional ";" parameters), with type and subtype
// lower-cased and the parameters as sent; none otherwise.
std::optional<std::string> declared_content_type(std::string_view header_value);

// The longest name a stored file may have (a directory entry's limit).
inline constexpr std::size_t kMaxStoredNameBytes = 255;

// The name an upload is stored under: the storage id, a dot and the uploaded name's
// extension; the storage id alone when there is no extension, an empty one, or one too
// long for the name to stay within kMaxStoredNameBytes.
std::string stored_file_name(const std::string& storage_id, const std::optional<std::string>& extension);

// The upload's MIME type: the declared type, else the system table's first type for the
// file name's extension, else "application/octet-stream".
std::string upload_mime_type(const std::optional<std::string>& declared, std::string_view file_name);

// What an upload's MIME type decides.
struct UploadKind {
    std::string source_type;  // "audio", "video", "image" or "file"
    // The size limit and its label in the refusal; none: only the form's limit.
    std::optional<std::uint64_t> limit;
    std::string_view limit_label;  // "PDF", "audio/video" or "image"
};
// The type's essence (before ";", trimmed) decides; the size limit is tested on the
// lower-cased essence, so a parameter never lifts it.
UploadKind classify_upload(std::string_view mime_type);

// The uploaded bytes: a spooled file (moved into the store) or bytes held in memory.
using UploadContent = std::variant<std::filesystem::path, std::string_view>;

struct StoredUpload {
    std::string doc_id;
    std::string file_name;
    std::string mime_type;
    std::optional<std::string> job_id;  // the first job queued
    std::uint64_t size = 0;
};

// Stores an uploaded file as a new source of the vault: project check, size limit, the
// copy in the store, the text of a text file, then the rows and jobs in one transaction
// (sources service). Nothing is written before the checks pass, and a failure after the
// copy removes it again. PayloadTooLarge "Uploaded {label} file is too large to process
// ({size} bytes > {limit} bytes)"; the project check's errors; Internal errors of the
// store and the rows.
Result<StoredUpload, AppError> store_uploaded_file(db::Pool& pool, std::string_view files_dir,
                                                   const VaultId& vault_id, const std::string& file_name,
                                                   const UploadContent& content,
                                                   const std::optional<std::string>& declared_type,
                                                   const std::optional<std::string>& project_id);

// The name a download is saved under: the stored file name with only letters, numbers
// (Unicode Alphabetic and the numeric categories), "-", "." and "_" kept; "download" when
// nothing is left.
std::string download_name(const std::optional<std::string>& file_name);

struct DownloadFile {
    std::filesystem::path path;  // inside the file store
    std::string content_type;
    std::string name;
};
// The stored file of a live uploaded source of the vault. NotFound "File not found" (no
// such live source of the vault, or no file on disk), "File has no path" (a URL source);
// BadRequest "Stored file path escapes storage root"; Internal "Failed to build response:
// {}" for a stored type that cannot be a header value.
Result<DownloadFile, AppError> find_download(db::Pool& pool, std::string_view files_dir, const VaultId& vault_id,
                                             const std::string& file_id);

}  // namespace lumeth::files
