// Web sources: adding a web address to the vault (a page, a post on X or a YouTube
// video), reusing the vault's source of the same address, and retrying a source's text
// extraction (a URL source is fetched again in place; any other source gets its
// extraction jobs queued again). Every source row, its document and its jobs are written
// in one transaction. Blocking (host checks and page fetches); no connection is held
// while the network is used. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/domain/jobs/payload.h"

namespace lumeth::sources {

// True for "failed", "fetch_failed" and "transcription_failed", surrounding whitespace and
// ASCII letter case ignored.
bool is_failed_extraction_status(const std::optional<std::string>& status);

struct IngestUrlResult {
    std::string source_id;
    std::optional<std::string> title;
    std::optional<std::string> description;  // the page's own description (none for a post)
    std::string extraction_status;
    std::optional<std::string> extraction_error;
    std::optional<std::string> job_id;  // the first job queued, none when none was
};
LUMETH_RECORD(IngestUrlResult, source_id, title, description, extraction_status, extraction_error, job_id)

// `url` as the caller gives it. A reused source (same normalised address, live, not in a
// failed state) is answered as stored with only its document touched; a failed one is
// fetched again in place; otherwise a new source. BadRequest with the host check's
// message; the project's errors; Internal "Failed to check duplicate source URL: {}",
// "Failed to touch existing source timestamp: {}", "Failed to begin transaction: {}",
// "Failed to update document: {}", "Failed to create document: {}", "Failed to create
// source: {}", "Failed to update source: {}", the enqueue's, "Failed to commit
// transaction: {}". A page that cannot be read is no error: the source is stored failed.
Result<IngestUrlResult, AppError> ingest_url_source(db::Pool& pool, const VaultId& vault_id, std::string_view url,
                                                    const std::optional<std::string>& project_id);

struct ReprocessSourceResponse {
    std::string source_id;
    std::optional<std::string> job_id;
    std::vector<std::string> queued_jobs;  // job type names in queue order
};
LUMETH_RECORD(ReprocessSourceResponse, source_id, job_id, queued_jobs)

// The jobs that retry a source kept in the file store. BadRequest "Audio source has no
// file path to retry", "Legacy .doc files are not supported yet. Please convert the file
// to .docx and retry.", "DOCX source has no file path to retry", "PDF source has no file
// path to retry".
Result<std::vector<jobs::JobType>, AppError> plan_reprocess_jobs(std::string_view source_type,
                                                                 const std::optional<std::string>& url,
                                                                 const std::optional<std::string>& file_path,
                                                                 const std::optional<std::string>& mime_type,
                                                                 const std::string& source_id);

// Retries one live source of the vault, whatever its state. A web source, or a video
// with a YouTube address, is fetched again and refreshed under its own id: its fresh text
// becomes a new version that is indexed (a page that cannot be read now keeps its title
// and description and is marked failed). Any other source is set back to queued with its
// jobs. NotFound "Source not found: {id}"; BadRequest "URL-backed source has no URL to
// retry", the host check's and the plan's messages; NotFound "File not found" and
// BadRequest "Stored file path escapes storage root" for its stored file; Internal
// "Failed to fetch source: {}", "Failed to begin transaction: {}", "Failed to update
// source status: {}", "Failed to update document timestamp: {}", "Failed to commit
// transaction: {}" and the enqueue's.
Result<ReprocessSourceResponse, AppError> reprocess_source(db::Pool& pool, const std::string& files_dir,
                                                           const VaultId& vault_id, const std::string& source_id);

}  // namespace lumeth::sources
