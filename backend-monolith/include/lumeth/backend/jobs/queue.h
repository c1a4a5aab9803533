// The job queue store: the `job` table's statuses, the record of one row, the two enqueue
// operations (on the pool, or on a transaction the caller already holds so the job
// commits or rolls back with its data), the reader of one row, and the document-vault
// lookup that handlers share. The queue never deduplicates: callers that must not queue
// an equal job check the table themselves (the payload text is canonical for that).
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/domain/jobs/payload.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::jobs {

enum class JobStatus : std::uint8_t { Pending, Running, Completed, Failed, Cancelled };

// "pending", "running", "completed", "failed", "cancelled".
std::string_view status_name(JobStatus status);
// Lower-cases `text` (full Unicode lower-casing) and matches it against the five words.
std::optional<JobStatus> parse_job_status(std::string_view text);

// The columns of a job row that need no decoding: the `job_type` column and the payload
// text as stored, beside the status and the bookkeeping.
struct JobRow {
    std::string job_id;
    std::string job_type_column;
    JobStatus status = JobStatus::Pending;
    std::string payload;
    std::optional<std::string> result;
    std::optional<std::string> error_message;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 3;
    std::string created_at;
    std::optional<std::string> started_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> vault_id;
};

// One job row as the workers read it back: its payload decoded.
struct JobRecord : JobRow {
    JobType job_type;
};

// One job row as the job API shows it: a payload that no longer decodes is kept as it is
// (its `job_type` column stands in for the decoded value).
struct JobListing : JobRow {
    std::optional<JobType> job_type;  // absent when the stored payload does not decode
};

// The columns every reader selects, in record order.
inline constexpr std::string_view kJobColumns =
    "job_id, job_type, status, payload, result, error_message, retry_count, max_retries, created_at, started_at, "
    "completed_at, vault_id";

// Reads the current row of a statement selecting kJobColumns: payload decoded first
// (Internal "Failed to parse job payload: {}"), then the status (Internal "Unknown job
// status: {}"), then the rest.
Result<JobRecord, AppError> read_job_record(const db::Stmt& row);
// The same for the job API: only an unknown status fails.
Result<JobListing, AppError> read_job_listing(const db::Stmt& row);

// The JSON form of a job in answers: job_id, job_type ({"type","data"}; for a payload that
// does not decode {"type": the job_type column, "data": null}), status, payload (the
// stored text), result, error_message, retry_count, max_retries, created_at, started_at,
// completed_at, vault_id.
Json job_json(const JobListing& job);
Json job_json(const JobRecord& job);

// Inserts one pending job (sort key 0) and gives its new id. Internal "Failed to enqueue
// job: {}" on a database error.
Result<std::string, AppError> enqueue_job(db::Pool& pool, const JobType& job,
                                               const std::optional<std::string>& vault_id);
// The same insert on the caller's open transaction, which stays open whatever happens.
Result<std::string, AppError> enqueue_job_in_tx(db::Transaction& tx, const JobType& job,
                                                     const std::optional<std::string>& vault_id);

// Queues a local vault scan of the connection unless a ScanLocalVault job of that
// connection (in any vault) is pending or running: the test and the insert are one
// statement. Gives the new job's id, or none when such a job already exists. The
// database's error is the caller's to word.
db::DbResult<std::optional<std::string>> enqueue_scan_unless_active(db::Pool& pool, const ScanLocalVault& scan,
                                                                    const std::string& vault_id);

// Widens the vault's waiting IncrementalGraphRefactor jobs that name another document than
// `doc_id` to the whole vault (their doc_id becomes null), so one waiting run covers every
// document verified since it was queued. Gives the number of jobs changed.
Result<std::int64_t, AppError> widen_waiting_graph_refactor(db::Pool& pool, const std::string& vault_id,
                                                            const std::string& doc_id);

// True when a job of `job_type` (its variant name) waits in the vault's queue (status pending).
Result<bool, AppError> has_pending_job(db::Pool& pool, std::string_view job_type, const std::string& vault_id);
// The `result` a job row holds (none without a row, or while it is NULL). Handlers whose
// work must not be done twice (a stored version, a paid transcription) read it first.
db::DbResult<std::optional<std::string>> job_result(db::Connection& conn, const std::string& job_id);
// Writes a job's `result` on the caller's open transaction, so it commits with the work it
// stands for. A job id without a row changes nothing.
db::DbResult<void> record_job_result_in_tx(db::Transaction& tx, const std::string& job_id, const std::string& result);

// The job with that id, none without a row. Internal "Failed to fetch job: {}".
Result<std::optional<JobRecord>, AppError> get_job_row(db::Pool& pool, const std::string& job_id);
// The same as the job API reads it.
Result<std::optional<JobListing>, AppError> get_job_listing(db::Pool& pool, const std::string& job_id);

// The newest jobs of a vault (with `status`, only those), at most `limit`.
Result<std::vector<JobListing>, AppError> list_vault_jobs(db::Pool& pool, const std::string& vault_id,
                                                         std::optional<JobStatus> status, std::int32_t limit);
// Cancels a pending or running job of the vault; false when no such job was changed.
Result<bool, AppError> cancel_vault_job(db::Pool& pool, const std::string& job_id, const std::string& vault_id);

// The latest `completed_at` among the vault's completed jobs of `job_types` (its stored
// text, compared as text), on the caller's connection and its open transaction, if any. A
// completed job without a completion time is skipped; none when no job qualifies.
db::DbResult<std::optional<std::string>> latest_completed_at(db::Connection& conn, const std::string& vault_id,
                                                             const std::vector<std::string_view>& job_types);

// --- the jobs of documents (the source pipeline reads them) ------------------------------

// Per job type among `job_types`: the average run time in milliseconds of the vault's
// completed jobs whose start and end times are both readable, from their whole seconds
// ((end - start) * 1000.0). One grouped statement; a type without such a job has no entry.
struct JobTypeAverage {
    std::string job_type;
    std::optional<double> average_ms;
};
LUMETH_RECORD(JobTypeAverage, job_type, average_ms)
db::DbResult<std::vector<JobTypeAverage>> average_completed_run_ms(db::Pool& pool, const std::string& vault_id,
                                                                   const std::vector<std::string_view>& job_types);

// A job of one document: its payload's `data.doc_id` beside the job's own columns.
struct DocumentJobRow {
    std::string doc_id;
    std::string job_id;
    std::string job_type;
    std::string status;  // as stored
    std::optional<std::string> error_message;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 0;
    std::optional<std::int64_t> not_before_ts;
};
LUMETH_RECORD(DocumentJobRow, doc_id, job_id, job_type, status, error_message, retry_count, max_retries, not_before_ts)
// The vault's jobs of `job_types` whose payload names one of `doc_ids`, newest first (by
// created_at, then by row id). One statement; none when `doc_ids` is empty.
db::DbResult<std::vector<DocumentJobRow>> document_jobs_newest_first(db::Pool& pool, const std::string& vault_id,
                                                                     const std::vector<std::string_view>& job_types,
                                                                     const std::vector<std::string>& doc_ids);

}  // namespace lumeth::jobs
