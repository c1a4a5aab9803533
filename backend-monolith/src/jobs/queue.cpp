/*
 * Writes jobs into the `job` table and reads, lists, cancels and measures them there; claiming and
 * running them happens in the runner. A job is stored as its type name plus a serialized payload,
 * and both ways of reading a row share one column reader, differing in how they treat a payload
 * that does not parse. Functions that take a pool use a connection of their own, while those that
 * take a transaction or connection work inside the caller's. The column order of `kJobColumns` and
 * the order of the status names are shared assumptions that must change together with the code
 * that relies on them.
 */
#include "lumeth/backend/jobs/queue.h"

#include <fmt/format.h>

#include <array>

#include "lumeth/base/ids.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/unicode.h"

namespace lumeth::jobs {
namespace {

// The order must match the values of `JobStatus`: `status_name` indexes this array with the enum
// value, and `parse_job_status` casts the index back.
constexpr std::array<std::string_view, 5> kStatusNames = {"pending", "running", "completed", "failed", "cancelled"};

// Columns not named here, `status` among them, take the table's defaults.
constexpr std::string_view kInsertJob =
    "INSERT INTO job (job_id, job_type, payload, vault_id, sort_key) VALUES (?, ?, ?, ?, 0)";

// Shared by `enqueue_job` and `enqueue_job_in_tx`, which differ in whose connection they pass. The
// id is made here and handed back once the insert has succeeded.
Result<std::string, AppError> insert_job(db::Connection& conn, const JobType& job,
                                               const std::optional<std::string>& vault_id) {
    std::string job_id = new_uuid_v4();
    const std::string payload = serialize(job);
    auto stmt = conn.prepare(kInsertJob);
    if (!stmt) return std::unexpected(AppError::internal("Failed to enqueue job: " + stmt.error().message));
    stmt->bind_all(job_id, type_name(job), payload, vault_id);
    if (auto done = stmt->execute(); !done)
        return std::unexpected(AppError::internal("Failed to enqueue job: " + done.error().message));
    return job_id;
}

// Everything but the decoded payload; an unknown status fails (Internal "Unknown job
// status: {}").
Result<void, AppError> read_columns(const db::Stmt& row, JobRow& out) {
    // The column numbers here follow the order of `kJobColumns`, so a query read through this must
    // select exactly that list. The status is checked before `out` is touched, so a failure leaves
    // it unchanged.
    const std::string stored = row.text(2);
    auto status = parse_job_status(stored);
    if (!status) return std::unexpected(AppError::internal("Unknown job status: " + stored));
    out.job_id = row.text(0);
    out.job_type_column = row.text(1);
    out.status = *status;
    out.payload = row.text(3);
    out.result = row.optional_text(4);
    out.error_message = row.optional_text(5);
    out.retry_count = static_cast<std::int32_t>(row.int64(6));
    out.max_retries = static_cast<std::int32_t>(row.int64(7));
    out.created_at = row.text(8);
    out.started_at = row.optional_text(9);
    out.completed_at = row.optional_text(10);
    out.vault_id = row.optional_text(11);
    return {};
}

// The caller supplies `job_type` because a listing may have no decoded one. The payload goes out
// as the stored text, not as nested JSON.
Json job_json_with(const JobRow& job, Json job_type) {
    Json out = Json::object();
    out["job_id"] = job.job_id;
    out["job_type"] = std::move(job_type);
    out["status"] = std::string(status_name(job.status));
    out["payload"] = job.payload;
    out["result"] = encode_json(job.result);
    out["error_message"] = encode_json(job.error_message);
    out["retry_count"] = job.retry_count;
    out["max_retries"] = job.max_retries;
    out["created_at"] = job.created_at;
    out["started_at"] = encode_json(job.started_at);
    out["completed_at"] = encode_json(job.completed_at);
    out["vault_id"] = encode_json(job.vault_id);
    return out;
}

// The row with that id read by `read` (read_job_record or read_job_listing); none without a row.
template <typename Record>
Result<std::optional<Record>, AppError> fetch_job(db::Pool& pool, const std::string& job_id,
                                                        Result<Record, AppError> (*read)(const db::Stmt&)) {
    // Built once for each `Record` type and then reused, since the text does not depend on the
    // call.
    static const std::string sql = "SELECT " + std::string(kJobColumns) + " FROM job WHERE job_id = ?";
    auto fetch_error = [](const db::DbError& e) { return AppError::internal("Failed to fetch job: " + e.message); };
    auto conn = TRY_MAP(pool.acquire(), fetch_error);
    auto stmt = TRY_MAP(conn->prepare(sql), fetch_error);
    stmt.bind(1, job_id);
    // An id without a row is an empty result, not an error.
    if (!TRY_MAP(stmt.step(), fetch_error)) return std::optional<Record>{};
    return std::optional<Record>(TRY(read(stmt)));
}

}  // namespace

// Indexes without a range check, so `status` must be one of the declared values.
std::string_view status_name(JobStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

// The text is lowered before comparing: "Running" becomes "running", found at index 1, which is
// cast to the status with value 1. A text that matches no name gives none.
std::optional<JobStatus> parse_job_status(std::string_view text) {
    const std::string lowered = to_lower_root(text);
    for (std::size_t i = 0; i < kStatusNames.size(); ++i)
        if (lowered == kStatusNames[i]) return static_cast<JobStatus>(i);
    return std::nullopt;
}

// The strict reading, used where the job is going to be run: a payload that does not parse fails
// the whole row, before the other columns are read.
Result<JobRecord, AppError> read_job_record(const db::Stmt& row) {
    auto job_type = parse_job_payload(row.text(3));
    if (!job_type) return std::unexpected(AppError::internal("Failed to parse job payload: " + job_type.error()));
    JobRecord out;
    TRY(read_columns(row, out));
    out.job_type = std::move(*job_type);
    return out;
}

// The lenient reading for lists and lookups: a payload that does not parse leaves `job_type`
// empty, so one such row does not hide the rest. An unknown status still fails.
Result<JobListing, AppError> read_job_listing(const db::Stmt& row) {
    JobListing out;
    TRY(read_columns(row, out));
    if (auto job_type = parse_job_payload(out.payload)) out.job_type = std::move(*job_type);
    return out;
}

Json job_json(const JobListing& job) {
    Json job_type;
    if (job.job_type) {
        job_type = to_json(*job.job_type);
    } else {
        // Without a decoded payload the type name comes from the column and the data is null, so a
        // reader of the JSON still finds an object with a type.
        job_type = Json::object();
        job_type["type"] = job.job_type_column;
        job_type["data"] = nullptr;
    }
    return job_json_with(job, std::move(job_type));
}

Json job_json(const JobRecord& job) { return job_json_with(job, to_json(job.job_type)); }

// The insert runs on a connection of its own, so it does not belong to a transaction the caller
// may have open; `enqueue_job_in_tx` is for that.
Result<std::string, AppError> enqueue_job(db::Pool& pool, const JobType& job,
                                               const std::optional<std::string>& vault_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(AppError::internal("Failed to enqueue job: " + conn.error().message));
    return insert_job(**conn, job, vault_id);
}

// The job commits or rolls back with the caller's other writes, so a worker cannot claim it before
// the data it depends on is committed.
Result<std::string, AppError> enqueue_job_in_tx(db::Transaction& tx, const JobType& job,
                                                     const std::optional<std::string>& vault_id) {
    return insert_job(tx.conn(), job, vault_id);
}

// Gives the new job's id, or none when a scan of the same connection is already pending or
// running. The match is on the `connection_id` inside the payload, not on the vault.
db::DbResult<std::optional<std::string>> enqueue_scan_unless_active(db::Pool& pool, const ScanLocalVault& scan,
                                                                    const std::string& vault_id) {
    auto conn = TRY(pool.acquire());
    std::string job_id = new_uuid_v4();
    const std::string payload = serialize(JobType{scan});
    // Check and insert are one statement, so no other writer can add a scan between them. With two
    // separate statements, two callers could both find no active scan and both insert one.
    const auto added = TRY(conn->execute(
        "INSERT INTO job (job_id, job_type, payload, vault_id, sort_key) "
        "SELECT ?, 'ScanLocalVault', ?, ?, 0 WHERE NOT EXISTS (SELECT 1 FROM job WHERE job_type = 'ScanLocalVault' "
        "AND status IN ('pending', 'running') AND json_extract(payload, '$.data.connection_id') = ?)",
        job_id, payload, vault_id, scan.connection_id));
    if (added == 0) return std::optional<std::string>();
    return std::optional<std::string>(std::move(job_id));
}

// Turns waiting refactors of other documents into ones with no `doc_id`, and gives how many
// changed. With a job waiting for document A, a call for B sets its `doc_id` to null and gives 1;
// a call for A leaves it alone and gives 0.
Result<std::int64_t, AppError> widen_waiting_graph_refactor(db::Pool& pool, const std::string& vault_id,
                                                            const std::string& doc_id) {
    auto conn = pool.acquire();
    if (!conn) return internal_error("Failed to widen graph refactor: ", conn.error());
    // json('null') stores a JSON null rather than the text "null". json_extract reads it back as
    // SQL NULL, so the IS NOT NULL test skips jobs already widened. Running jobs are left as they
    // are.
    auto changed = (*conn)->execute(
        "UPDATE job SET payload = json_set(payload, '$.data.doc_id', json('null')) WHERE job_type = "
        "'IncrementalGraphRefactor' AND status = 'pending' AND vault_id = ? AND "
        "json_extract(payload, '$.data.doc_id') IS NOT NULL AND json_extract(payload, '$.data.doc_id') <> ?",
        vault_id, doc_id);
    if (!changed) return internal_error("Failed to widen graph refactor: ", changed.error());
    return *changed;
}

// A running job does not count, as it may have read its input before the change the caller has in
// mind.
Result<bool, AppError> has_pending_job(db::Pool& pool, std::string_view job_type, const std::string& vault_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto found = (*conn)->exists("SELECT 1 FROM job WHERE job_type = ? AND vault_id = ? AND status = 'pending' LIMIT 1",
                                 job_type, vault_id);
    if (!found) return lumeth::database_error(found.error());
    return *found;
}

Result<std::optional<JobRecord>, AppError> get_job_row(db::Pool& pool, const std::string& job_id) {
    return fetch_job(pool, job_id, &read_job_record);
}

Result<std::optional<JobListing>, AppError> get_job_listing(db::Pool& pool, const std::string& job_id) {
    return fetch_job(pool, job_id, &read_job_listing);
}

// Newest first, with an optional status filter. A row whose status is unknown fails the whole
// list, while an undecodable payload does not.
Result<std::vector<JobListing>, AppError> list_vault_jobs(db::Pool& pool, const std::string& vault_id,
                                                         std::optional<JobStatus> status, std::int32_t limit) {
    const std::string sql = fmt::format("SELECT {} FROM job WHERE {}vault_id = ? ORDER BY created_at DESC LIMIT ?",
                                        kJobColumns, status ? "status = ? AND " : "");
    auto fetch_error = [](const db::DbError& e) { return AppError::internal("Failed to fetch jobs: " + e.message); };
    auto conn = TRY_MAP(pool.acquire(), fetch_error);
    auto stmt = TRY_MAP(conn->prepare(sql), fetch_error);
    // The optional status condition stands before the vault condition in the SQL, so its value
    // must be bound first.
    if (status)
        stmt.bind_all(status_name(*status), vault_id, limit);
    else
        stmt.bind_all(vault_id, limit);
    std::vector<JobListing> jobs;
    while (TRY_MAP(stmt.step(), fetch_error)) jobs.push_back(TRY(read_job_listing(stmt)));
    return jobs;
}

// False covers an unknown id, a job of another vault and a job already finished. Cancelling a
// running job changes its row but does not stop its handler; the runner's later status update then
// leaves the `cancelled` status in place.
Result<bool, AppError> cancel_vault_job(db::Pool& pool, const std::string& job_id, const std::string& vault_id) {
    auto cancel_error = [](const db::DbError& e) { return AppError::internal("Failed to cancel job: " + e.message); };
    auto conn = TRY_MAP(pool.acquire(), cancel_error);
    auto changed = TRY_MAP(conn->execute("UPDATE job SET status = 'cancelled', completed_at = datetime('now') "
                                         "WHERE job_id = ?1 AND vault_id = ?2 AND status IN ('pending', 'running')",
                                         job_id, vault_id),
                           cancel_error);
    return changed > 0;
}

// The latest completion time among the given types in the vault, or none when there is no such
// job. An empty type list returns before the query is built, since there would be nothing to put
// in IN.
db::DbResult<std::optional<std::string>> latest_completed_at(db::Connection& conn, const std::string& vault_id,
                                                             const std::vector<std::string_view>& job_types) {
    if (job_types.empty()) return std::optional<std::string>{};
    const std::string sql = fmt::format(
        "SELECT completed_at FROM job WHERE vault_id = ? AND job_type IN ({}) AND status = 'completed' AND "
        "completed_at IS NOT NULL ORDER BY completed_at DESC LIMIT 1",
        db::placeholders(job_types.size()));
    auto stmt = TRY(conn.prepare(sql));
    int index = 1;
    stmt.bind(index++, vault_id);
    for (auto type : job_types) stmt.bind(index++, std::string(type));
    if (!TRY(stmt.step())) return std::optional<std::string>{};
    return stmt.optional_text(0);
}

// One row per type that has a completed job in the vault; a type without one is absent rather than
// zero. Runs of 3 and 5 seconds give (3000.0 + 5000.0) / 2 = 4000.0 ms, and times are no finer
// than a whole second.
db::DbResult<std::vector<JobTypeAverage>> average_completed_run_ms(db::Pool& pool, const std::string& vault_id,
                                                                   const std::vector<std::string_view>& job_types) {
    if (job_types.empty()) return std::vector<JobTypeAverage>{};
    const std::string sql = fmt::format(
        // unixepoch gives whole seconds like strftime('%s') and NULL for an unreadable time,
        // which AVG skips: only rows with both times readable count.
        "SELECT job_type, AVG((unixepoch(completed_at) - unixepoch(started_at)) * 1000.0) AS avg_ms FROM job "
        "WHERE vault_id = ? AND status = 'completed' AND job_type IN ({}) GROUP BY job_type",
        db::placeholders(job_types.size()));
    auto conn = TRY(pool.acquire());
    auto stmt = TRY(conn->prepare(sql));
    int index = 1;
    stmt.bind(index++, vault_id);
    for (auto type : job_types) stmt.bind(index++, std::string(type));
    std::vector<JobTypeAverage> rows;
    while (TRY(stmt.step())) rows.push_back(db::read_row<JobTypeAverage>(stmt));
    return rows;
}

// Gives every matching job, so a document can appear several times, and its first row is its
// newest job. `rowid` settles the order of jobs created at the same stored time.
db::DbResult<std::vector<DocumentJobRow>> document_jobs_newest_first(db::Pool& pool, const std::string& vault_id,
                                                                     const std::vector<std::string_view>& job_types,
                                                                     const std::vector<std::string>& doc_ids) {
    if (doc_ids.empty() || job_types.empty()) return std::vector<DocumentJobRow>{};
    const std::string sql = fmt::format(
        "SELECT json_extract(payload, '$.data.doc_id') AS doc_id, job_id, job_type, status, error_message, "
        "retry_count, max_retries, not_before_ts FROM job WHERE vault_id = ? AND job_type IN ({}) AND "
        "json_extract(payload, '$.data.doc_id') IN ({}) ORDER BY created_at DESC, rowid DESC",
        db::placeholders(job_types.size()), db::placeholders(doc_ids.size()));
    auto conn = TRY(pool.acquire());
    // The id list changes with every page: prepared for this one use.
    auto stmt = TRY(conn->prepare_uncached(sql));
    // Values are bound in the order of the placeholders: with 2 types and 3 documents, the vault
    // is 1, the types are 2 and 3, and the ids are 4 to 6.
    int index = 1;
    stmt.bind(index++, vault_id);
    for (auto type : job_types) stmt.bind(index++, std::string(type));
    for (const auto& id : doc_ids) stmt.bind(index++, id);
    std::vector<DocumentJobRow> rows;
    while (TRY(stmt.step())) rows.push_back(db::read_row<DocumentJobRow>(stmt));
    return rows;
}

// Reads on the caller's connection, so it also sees a result written earlier in a transaction
// still open there.
db::DbResult<std::optional<std::string>> job_result(db::Connection& conn, const std::string& job_id) {
    return conn.query_text("SELECT result FROM job WHERE job_id = ?", job_id);
}

// Stores the result together with the caller's other writes. The runner later completes the job
// with a null result, which its update turns into "keep the stored one", so this value survives.
// An id without a row changes nothing and still succeeds.
db::DbResult<void> record_job_result_in_tx(db::Transaction& tx, const std::string& job_id, const std::string& result) {
    TRY(tx->execute("UPDATE job SET result = ? WHERE job_id = ?", result, job_id));
    return {};
}

}  // namespace lumeth::jobs
