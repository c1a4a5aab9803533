// Sources: web pages, uploaded files and media kept as `source` rows beside their
// document. This service owns the `source` table: the source record as the routes answer
// it (with its processing pipeline), the listing with its filters, the user's title and
// description edits, deletion, the rows of an upload, the stored file of an uploaded
// source, the removal of that file once a deleted source's clean-up has run, the sources
// whose text extraction failed (knowledge health), the source indexer and the MIME type
// of a file name. Functions take the shared pool; stateless and
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumeth/backend/jobs/indexers.h"
#include "lumeth/backend/services/source_pipeline.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/domain/jobs/payload.h"

namespace lumeth::sources {

inline constexpr std::size_t kMaxSourceTitleChars = 500;
inline constexpr std::size_t kMaxSourceDescriptionChars = 5'000;
inline constexpr std::size_t kListPreviewChars = 5'000;

// One source as the detail and the listing answer it. The stored file path of an upload
// is never part of it.
struct SourceItem {
    std::string doc_id;
    std::string source_type;  // "web", "file", "audio", "video" or "image"
    std::optional<std::string> url;
    std::optional<std::string> file_name;
    std::optional<std::string> mime_type;
    std::optional<std::int64_t> file_size_bytes;
    std::optional<std::string> title;
    std::optional<std::string> description;
    // The newest version's text, else the description (the listing cuts both to
    // kListPreviewChars characters).
    std::optional<std::string> content_preview;
    std::optional<std::string> extraction_status;
    std::optional<std::string> extraction_error;
    std::optional<std::string> language_code;
    SourcePipeline pipeline;
    std::optional<std::string> project_id;
    std::string created_at;
};
LUMETH_RECORD(SourceItem, doc_id, source_type, url, file_name, mime_type, file_size_bytes, title, description,
              content_preview, extraction_status, extraction_error, language_code, pipeline, project_id, created_at)

// --- listing and detail ------------------------------------------------------------------

// The filters of the listing as sent (the service trims and checks them).
struct SourceListFilter {
    std::optional<std::string> type;  // web, file, audio, video or pdfs (uploaded PDFs)
    std::optional<std::string> search;
    std::optional<std::string> scope_mode;  // "project", "projects" or "global"; else no scope
    std::optional<std::string> project_id;
    std::optional<std::string> project_ids;  // comma-separated
};

struct SourceList {
    std::vector<SourceItem> items;
    std::int64_t total = 0;  // every matching source, whatever the page
};
LUMETH_RECORD(SourceList, items, total)

// limit held between 1 and 100 (20 when absent), offset raised to 0 (0 when absent).
std::pair<std::int32_t, std::int32_t> clamp_list_window(std::optional<std::int32_t> limit,
                                                        std::optional<std::int32_t> offset);

// A page of the vault's live sources, latest change first, with the count of all that
// match. The search term is found, lower-cased with full Unicode on both sides, in the
// title, file name, URL, description or the whole newest text. BadRequest "Invalid source
// type '{}'. Must be one of: web, file, audio, video, pdfs"; Internal "Failed to count
// sources: {}", "Failed to list sources: {}" and the pipeline loaders' errors. At most
// four statements whatever the page size.
Result<SourceList, AppError> list_source_items(db::Pool& pool, const VaultId& vault_id, const SourceListFilter& filter,
                                               std::int32_t limit, std::int32_t offset);

// One live source of the vault with its whole newest text. NotFound "Source not found";
// Internal "Failed to fetch source: {}" and the pipeline loaders' errors.
Result<SourceItem, AppError> load_source_item(db::Pool& pool, const VaultId& vault_id, const std::string& source_id);

// --- edits and deletion ------------------------------------------------------------------

// Members absent (or null) leave their column alone; a blank one clears it.
struct SourceMetadataUpdate {
    std::optional<std::string> title;
    std::optional<std::string> description;
};
struct UpdatedSourceMetadata {
    std::string doc_id;
    std::vector<std::string> updated_fields;  // "title" and/or "description", in that order
};
LUMETH_RECORD(UpdatedSourceMetadata, doc_id, updated_fields)

// Stores the trimmed title and description, stamps the document and queues IndexDocument,
// all in one transaction: nothing is written when any check or step fails. NotFound
// "Source not found: {id}"; BadRequest "title exceeds maximum length of 500 characters",
// "description exceeds maximum length of 5000 characters", "No fields to update".
Result<UpdatedSourceMetadata, AppError> update_source_metadata(db::Pool& pool, const VaultId& vault_id,
                                                               const std::string& source_id,
                                                               const SourceMetadataUpdate& update);

// Soft-deletes the source's document and queues DeleteDocument in one transaction.
// NotFound "Source not found: {id}" (also for a second deletion).
Result<void, AppError> delete_source(db::Pool& pool, const VaultId& vault_id, const std::string& source_id);

// --- uploads -----------------------------------------------------------------------------

// The rows of one uploaded file, written together with its jobs.
struct UploadedSource {
    std::string doc_id;
    std::string vault_id;
    std::optional<std::string> project_id;
    std::string source_type;
    std::string file_path;  // the stored path text
    std::string file_name;
    std::string mime_type;
    std::int64_t file_size_bytes = 0;
    std::optional<std::string> description;
    std::string extraction_status;
    std::optional<std::string> extraction_error;
    std::optional<std::string> language_code;
    // Version 1 of an uploaded text file: its text and language.
    std::optional<std::pair<std::string, std::string>> first_version;
    std::vector<jobs::JobType> jobs;  // queued in this order
    std::string now;                  // created_at and updated_at of every row
};

// The document (through the documents service), the first version, the source row and
// the jobs in one transaction; gives the first job's id. Internal "Failed to begin
// transaction: {}", "Failed to create document: {}", "Failed to create initial source
// version: {}", "Failed to create source: {}", the enqueue's error, "Failed to commit
// transaction: {}"; nothing remains after a failure.
Result<std::optional<std::string>, AppError> create_uploaded_source(db::Pool& pool, const UploadedSource& source);

// The stored file of a live source of the vault, as the download reads it.
struct SourceFile {
    std::optional<std::string> file_path;
    std::optional<std::string> file_name;
    std::optional<std::string> mime_type;
};
LUMETH_RECORD(SourceFile, file_path, file_name, mime_type)
// NotFound "File not found" for an id that is no live document of the vault, or no
// source; Internal "Database error: {}".
Result<SourceFile, AppError> find_source_file(db::Pool& pool, const VaultId& vault_id, const std::string& file_id);

// The DeleteDocument job's last step for a source: its stored file leaves the file store,
// once the document is deleted and no live source names the same file. Only a path that
// resolves inside the store is removed; a file already gone is no error.
Result<void, AppError> remove_deleted_source_file(db::Pool& pool, const std::string& files_dir,
                                                  const std::string& doc_id, const std::string& vault_id);

// A live source whose extraction failed or produced no text, or that carries an error.
struct SourceNeedingAttention {
    std::string doc_id;
    std::string doc_type;  // the document's, as stored
    std::string title;     // the title, else the file name, else the URL, else "Untitled source"
    std::optional<std::string> extraction_status;
    std::optional<std::string> extraction_error;
    std::string created_at;  // the document's, as stored
};
LUMETH_RECORD(SourceNeedingAttention, doc_id, doc_type, title, extraction_status, extraction_error, created_at)
// The vault's sources with the status "extraction_failed" or "no_text_content", or with an
// extraction error, in the database's order; on the caller's connection. An error text that
// is empty or blank is no error (read as none).
db::DbResult<std::vector<SourceNeedingAttention>> sources_needing_attention(db::Connection& conn,
                                                                            const VaultId& vault_id);

// --- indexing ----------------------------------------------------------------------------

// The indexer of sources: the text is the latest version's stored text, else the source's
// description, else the stored file read as text (within 30 s); cut to 200,000
// characters. Fills the source's language, and its title and description when they are
// blank. A source without a version gets one when it has text, and is marked
// "no_text_content" when it has none; after indexing it is marked "completed". A stored
// path that leaves the file store is BadRequest, a missing file NotFound.
Result<std::optional<jobs::IndexPlan>, AppError> index_source(const jobs::IndexerContext& ctx,
                                                              const std::string& doc_id,
                                                              const std::string& vault_id);

// --- MIME types --------------------------------------------------------------------------

// The extension of a file name by path rules: of its last "/"-separated component, the
// text after the last "." unless that "." opens the component; none for "..", ".profile"
// or "README"; empty for "notes.".
std::optional<std::string> file_extension(std::string_view file_name);

// The first MIME type that the system's table (/etc/mime.types) lists for the file name's
// extension, letter case ignored; empty when it lists none (or the table is missing).
std::string guess_mime_type(const std::string& file_name);

}  // namespace lumeth::sources
