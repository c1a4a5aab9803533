/*
 * Takes uploads into the file store and finds stored files again for download. An upload's MIME
 * type, declared or guessed from its name, sets the size limit, the source type and the jobs to
 * queue. The file is put in place first, because the plan is made by reading the stored copy; the
 * database rows come last, and a guard deletes the copy if anything fails in between. Downloads go
 * the other way, from the source row through path resolution to a checked file with a cleaned
 * name.
 */
#include "lumeth/backend/services/files.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lumeth/backend/services/notes.h"
#include "lumeth/backend/services/sources.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"
#include "lumeth/domain/jobs/payload.h"
#include "lumeth/indexing/stored_text_files.h"

namespace lumeth::files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kDocx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr std::string_view kLegacyDoc = "application/msword";
constexpr std::string_view kLegacyDocMessage =
    "Legacy .doc files are not supported yet. Please convert the file to .docx and retry.";
constexpr std::string_view kEmptyTextMessage = "Uploaded text file is empty";
constexpr std::size_t kDescriptionChars = 5'000;

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// Reads a token at `i`; false when there is none.
bool read_token(std::string_view s, std::size_t& i) {
    // The index moves past whatever was read, so the caller can take the token as the range
    // between its old and new value.
    const std::size_t start = i;
    while (i < s.size() && is_tchar(s[i])) ++i;
    return i > start;
}

// The essence of a MIME type: the part before ";", white space trimmed, case kept.
std::string_view essence_of(std::string_view mime_type) {
    return trim_white_space(mime_type.substr(0, mime_type.find(';')));
}

// Call this right after the failing operation, as later library calls may overwrite errno.
std::string errno_text() { return std::strerror(errno); }

// The stored copy of an upload, removed again unless the upload commits.
class StoredCopy {
public:
    // Create the guard only once the file is in place, and call keep() after the database rows
    // exist. Every early return between the two then removes the file.
    explicit StoredCopy(fs::path path) : path_(std::move(path)) {}
    ~StoredCopy() {
        if (!kept_) {
            // The error code overload is used because a destructor must not throw; a file that
            // cannot be removed is left behind silently.
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    // Two guards for one path would be wrong: the one not told to keep the file would delete it.
    StoredCopy(const StoredCopy&) = delete;
    StoredCopy& operator=(const StoredCopy&) = delete;
    void keep() { kept_ = true; }

private:
    fs::path path_;
    bool kept_ = false;
};

// Puts the upload at `target`: a spooled file is moved (the spool shares the store's file
// system), or copied when it lies elsewhere; bytes in memory are written.
Result<void, std::string> place_upload(const UploadContent& content, const fs::path& target) {
    if (const auto* spooled = std::get_if<fs::path>(&content)) {
        std::error_code ec;
        fs::rename(*spooled, target, ec);
        if (!ec) return {};
        // Only a move across file systems is worth a copy; any other failure would be hidden by
        // trying again.
        if (ec != std::errc::cross_device_link) return std::unexpected(ec.message());
        ec.clear();
        // The copy leaves the spooled file where it is, unlike the rename, and with these options
        // it fails if the target already exists.
        fs::copy_file(*spooled, target, fs::copy_options::none, ec);
        if (ec) return std::unexpected(ec.message());
        return {};
    }
    const std::string_view bytes = std::get<std::string_view>(content);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(errno_text());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk may show only now. The stream is therefore
    // checked after the close and not after the write.
    out.close();
    if (!out) return std::unexpected(errno_text());
    return {};
}

// The job a stored upload starts with, and the status it is stored with.
struct UploadPlan {
    std::vector<jobs::JobType> jobs;
    // This status stays when the type calls for no job, as with an unknown binary format, and no
    // text problem is found.
    std::string status = "completed";
    std::optional<std::string> error;
    std::optional<std::pair<std::string, std::string>> text;  // text and language of a text file
};

// The file must already be at the stored path, since its text is read here. Jobs are chosen by
// type first; the legacy check and the text read may then withdraw them and set a failure status,
// so that no job is queued for a file that cannot be processed.
UploadPlan plan_upload(std::string_view mime_type, const std::string& stored_path, const std::string& doc_id) {
    const std::string_view essence = essence_of(mime_type);
    // This is the whole type with its parameters, unlike the essence. Hence "text/plain;
    // charset=utf-8" passes the text test below by its prefix, while JSON passes only without
    // parameters.
    const std::string lowered = ascii_lower(mime_type);
    const bool text_type = lowered.starts_with("text/") || lowered == "application/json";
    UploadPlan plan;
    if (essence == kDocx) {
        plan.jobs.emplace_back(jobs::ParseDocx{stored_path, doc_id});
    } else if (essence == "application/pdf") {
        plan.jobs.emplace_back(jobs::ParsePdf{stored_path, doc_id});
    } else if (essence.starts_with("audio/") || essence.starts_with("video/")) {
        plan.jobs.emplace_back(jobs::TranscribeAudio{stored_path, doc_id});
    } else if (essence.starts_with("image/")) {
        plan.jobs.emplace_back(jobs::ExtractImageText{stored_path, doc_id});
    } else if (essence.starts_with("text/") || essence == "application/json") {
        plan.jobs.emplace_back(jobs::IndexDocument{doc_id});
        if (text_type) plan.jobs.emplace_back(jobs::ExtractEntities{doc_id});
    }
    if (!plan.jobs.empty()) plan.status = "queued";

    // A parameter does not hide a legacy document either: the essence decides.
    if (ascii_lower(essence) == kLegacyDoc) {
        plan.jobs.clear();
        plan.status = "extraction_failed";
        plan.error = std::string(kLegacyDocMessage);
        return plan;
    }
    // The outcomes handled below are text, empty text and a failed read. With any other outcome
    // the plan stays as the type decided it.
    const auto read = indexing::read_stored_text_file(fs::path(stored_path), lowered);
    if (const auto* text = std::get_if<indexing::StoredText>(&read)) {
        plan.text.emplace(text->text, text->language_code);
    } else if (std::holds_alternative<indexing::EmptyText>(read)) {
        plan.jobs.clear();
        plan.status = "no_text_content";
        plan.error = std::string(kEmptyTextMessage);
    } else if (const auto* failed = std::get_if<indexing::ReadFailed>(&read)) {
        plan.jobs.clear();
        plan.status = "extraction_failed";
        plan.error = failed->message;
    }
    return plan;
}

}  // namespace

fs::path upload_spool_directory(std::string_view files_dir) {
    // The spool is a sibling of the store's root, so moving a finished upload is normally a plain
    // rename. With a store root of /data/files it is /data/upload-spool.
    return indexing::file_store_root(files_dir).parent_path() / "upload-spool";
}

// Checks a Content-Type value against the header grammar and returns it with type and subtype in
// lower case, or nothing if it is malformed. Parameters keep their case, as a value such as a
// boundary may depend on it: "Text/HTML ; Charset=UTF-8" becomes "text/html; Charset=UTF-8".
std::optional<std::string> declared_content_type(std::string_view value) {
    // Control characters other than tab, DEL and all bytes outside ASCII are refused up front, so
    // the quoted-string loop below need not look for them.
    for (char c : value)
        if (static_cast<unsigned char>(c) > 0x7E || (static_cast<unsigned char>(c) < 0x20 && c != '\t'))
            return std::nullopt;
    std::size_t i = 0;
    while (i < value.size() && is_ows(value[i])) ++i;
    const std::size_t type_start = i;
    if (!read_token(value, i)) return std::nullopt;
    const std::size_t type_end = i;
    if (i >= value.size() || value[i] != '/') return std::nullopt;
    ++i;
    const std::size_t subtype_start = i;
    if (!read_token(value, i)) return std::nullopt;
    const std::size_t subtype_end = i;
    const std::size_t rest_start = i;
    // Parameters: *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] ) OWS
    while (true) {
        while (i < value.size() && is_ows(value[i])) ++i;
        if (i == value.size()) break;
        if (value[i] != ';') return std::nullopt;
        ++i;
        while (i < value.size() && is_ows(value[i])) ++i;
        // Empty parameters are allowed, so "text/plain;;" passes. The next round either ends the
        // loop or consumes the second semicolon.
        if (i == value.size() || value[i] == ';') continue;
        if (!read_token(value, i)) return std::nullopt;
        if (i >= value.size() || value[i] != '=') return std::nullopt;
        ++i;
        if (i < value.size() && value[i] == '"') {
            ++i;
            while (i < value.size() && value[i] != '"') {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the string. A backslash at the very end leaves the string unterminated.
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                ++i;
            }
            if (i >= value.size()) return std::nullopt;  // unterminated quoted string
            ++i;
        } else if (!read_token(value, i)) {
            return std::nullopt;
        }
    }
    std::string rest(trim_white_space(value.substr(rest_start)));
    return ascii_lower(value.substr(type_start, type_end - type_start)) + "/" +
           ascii_lower(value.substr(subtype_start, subtype_end - subtype_start)) + rest;
}

std::string stored_file_name(const std::string& storage_id, const std::optional<std::string>& extension) {
    // The file keeps its type (taken from the uploaded name) and its uploaded name on the
    // source whatever its stored name.
    if (!extension || extension->empty() || storage_id.size() + 1 + extension->size() > kMaxStoredNameBytes)
        return storage_id;
    return storage_id + "." + *extension;
}

// A declared type wins over the file name. The guess is used only without one, and an empty guess
// falls back to the generic binary type.
std::string upload_mime_type(const std::optional<std::string>& declared, std::string_view file_name) {
    if (declared) return *declared;
    auto guessed = sources::guess_mime_type(std::string(file_name));
    return guessed.empty() ? std::string(kOctetStream) : guessed;
}

UploadKind classify_upload(std::string_view mime_type) {
    // The source type is matched with its case kept, while the limit is matched in lower case.
    // "Audio/MPEG" would thus be stored as a plain file but still held to the media limit.
    const std::string_view essence = essence_of(mime_type);
    UploadKind kind;
    if (essence.starts_with("audio/"))
        kind.source_type = "audio";
    else if (essence.starts_with("video/"))
        kind.source_type = "video";
    else if (essence.starts_with("image/"))
        kind.source_type = "image";
    else
        kind.source_type = "file";
    const std::string lowered = ascii_lower(essence);
    if (lowered == "application/pdf") {
        kind.limit = kMaxPdfBytes;
        kind.limit_label = "PDF";
    } else if (lowered.starts_with("audio/") || lowered.starts_with("video/")) {
        kind.limit = kMaxMediaBytes;
        kind.limit_label = "audio/video";
    } else if (lowered.starts_with("image/")) {
        kind.limit = kMaxMediaBytes;
        kind.limit_label = "image";
    }
    // For other types the limit stays unset, which the caller reads as no size check.
    return kind;
}

Result<StoredUpload, AppError> store_uploaded_file(db::Pool& pool, std::string_view files_dir,
                                                   const VaultId& vault_id, const std::string& file_name,
                                                   const UploadContent& content,
                                                   const std::optional<std::string>& declared_type,
                                                   const std::optional<std::string>& project_id) {
    const std::string doc_id = new_uuid_v4();
    const std::string storage_id = new_uuid_v4();
    const auto extension = sources::file_extension(file_name);
    const std::string mime_type = upload_mime_type(declared_type, file_name);
    const UploadKind kind = classify_upload(mime_type);

    std::optional<std::string> project;
    {
        // The connection is held only for this check and goes back to the pool before the slow
        // file work starts.
        auto conn = pool.acquire();
        if (!conn) return lumeth::database_error(conn.error());
        project = TRY(notes::validate_project_assignment(**conn, vault_id, project_id));
    }

    std::uint64_t size = 0;
    if (const auto* spooled = std::get_if<fs::path>(&content)) {
        std::error_code ec;
        size = fs::file_size(*spooled, ec);
        if (ec) return std::unexpected(AppError::internal("Failed to get source metadata: " + ec.message()));
    } else {
        size = std::get<std::string_view>(content).size();
    }
    // Checked before anything is placed, so an oversized upload never reaches the store. A file of
    // exactly the limit is accepted.
    if (kind.limit && size > *kind.limit)
        return std::unexpected(AppError::payload_too_large(
            fmt::format("Uploaded {} file is too large to process ({} bytes > {} bytes)", kind.limit_label, size,
                        *kind.limit)));

    const fs::path directory = indexing::file_store_root(files_dir) / vault_id.str();
    {
        std::error_code ec;
        fs::create_directories(directory, ec);
        if (ec) return std::unexpected(AppError::internal("Failed to create storage directory: " + ec.message()));
    }
    const fs::path stored = directory / stored_file_name(storage_id, extension);
    // The guard does not exist yet at this point, so a partly written target is removed by hand.
    if (auto placed = place_upload(content, stored); !placed) {
        std::error_code ignored;
        fs::remove(stored, ignored);
        return std::unexpected(AppError::internal("Failed to copy file: " + placed.error()));
    }
    StoredCopy copy(stored);
    std::error_code ec;
    // The size is measured again on the stored file; this is the number that goes into the row and
    // the answer, while the earlier one served only the limit.
    const std::uint64_t stored_size = fs::file_size(stored, ec);
    if (ec) return std::unexpected(AppError::internal("Failed to get file metadata: " + ec.message()));

    const std::string stored_path = sanitize_utf8(stored.string());
    UploadPlan plan = plan_upload(mime_type, stored_path, doc_id);

    sources::UploadedSource rows;
    rows.doc_id = doc_id;
    rows.vault_id = vault_id.str();
    rows.project_id = std::move(project);
    rows.source_type = kind.source_type;
    rows.file_path = stored_path;
    rows.file_name = file_name;
    rows.mime_type = mime_type;
    rows.file_size_bytes = static_cast<std::int64_t>(stored_size);
    rows.extraction_status = plan.status;
    rows.extraction_error = plan.error;
    // The description is an excerpt of at most 5000 characters. It and the language are copied
    // before the move below, which takes the full text for the first version.
    if (plan.text) {
        rows.description = std::string(take_chars(plan.text->first, kDescriptionChars));
        rows.language_code = plan.text->second;
        rows.first_version = std::move(plan.text);
    }
    rows.jobs = std::move(plan.jobs);
    rows.now = now_rfc3339();
    // If this fails, the early return runs the guard's destructor and the stored file goes too, so
    // no file is left without a row.
    auto job_id = TRY(sources::create_uploaded_source(pool, rows));
    copy.keep();
    return StoredUpload{doc_id, file_name, mime_type, std::move(job_id), stored_size};
}

// Keeps letters, numbers, hyphens, dots and underscores of any script and drops the rest, path
// separators, quotes and spaces included: "My report (1).pdf" becomes "Myreport1.pdf". If nothing
// remains, the name is "download".
std::string download_name(const std::optional<std::string>& file_name) {
    std::string name;
    if (file_name) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(file_name->data());
        const auto length = static_cast<std::int32_t>(file_name->size());
        std::int32_t i = 0;
        while (i < length) {
            const std::int32_t start = i;
            UChar32 c = 0;
            // The macro moves the index past the character and sets a negative value for malformed
            // bytes. Since it always advances, the loop ends on broken input too.
            U8_NEXT(bytes, i, length, c);
            if (c < 0) continue;  // an invalid sequence is dropped
            const auto category = u_charType(c);
            const bool keep = c == '-' || c == '.' || c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                              category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
                              category == U_OTHER_NUMBER;
            if (keep) name.append(*file_name, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        }
    }
    return name.empty() ? std::string("download") : name;
}

Result<DownloadFile, AppError> find_download(db::Pool& pool, std::string_view files_dir, const VaultId& vault_id,
                                             const std::string& file_id) {
    const auto file = TRY(sources::find_source_file(pool, vault_id, file_id));
    if (!file.file_path) return std::unexpected(AppError::not_found("File has no path"));
    auto resolved = indexing::resolve_stored_file_path(files_dir, *file.file_path);
    if (!resolved) {
        const auto& e = resolved.error();
        // A path that points to nothing is a missing file for the client; any other refusal of the
        // path is a bad request.
        return std::unexpected(e.kind == indexing::StoredPathError::Kind::NotFound ? AppError::not_found(e.message)
                                                                                   : AppError::bad_request(e.message));
    }
    {
        std::error_code ec;
        // Opening the file shows that it can be read. The regular-file test is needed as well,
        // because opening a directory can succeed on Linux.
        std::ifstream probe(*resolved, std::ios::binary);
        if (!probe || !fs::is_regular_file(*resolved, ec)) return std::unexpected(AppError::not_found("File not found"));
    }
    DownloadFile download{std::move(*resolved), file.mime_type.value_or(std::string(kOctetStream)),
                          download_name(file.file_name)};
    // The type comes from the database and ends up in a response header, where control characters
    // such as a line break are not allowed. Tab is the one exception.
    for (unsigned char c : download.content_type)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return std::unexpected(AppError::internal("Failed to build response: invalid header value"));
    return download;
}

}  // namespace lumeth::files
