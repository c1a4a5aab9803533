/*
 * Turns the jobs queued for sources into the processing state shown for each one.
 * load_pipeline_jobs keeps the newest job per source and type, estimated_job_types picks the types
 * whose durations matter, and load_job_duration_averages reads those averages.
 * build_source_pipeline then combines these with the source's own status and error into a state, a
 * stage, an estimate and step counts. It touches no database, so a caller can load jobs and
 * averages once for many sources and build each pipeline in memory. kPipelineJobTypes decides
 * which types take part and in what order the steps appear.
 */
#include "lumeth/backend/services/source_pipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/base/unicode.h"

namespace lumeth::sources {
namespace {

std::vector<std::string_view> pipeline_type_names() {
    std::vector<std::string_view> names;
    for (const auto& type : kPipelineJobTypes) names.push_back(type.name);
    return names;
}

// Trimmed of Unicode white space, ASCII letters lowered.
std::string normalised(std::string_view status) { return ascii_lower(trim_white_space(status)); }

// build_source_pipeline tests the same two statuses when it sums the estimate. Change both
// together, or averages are loaded for the wrong set of types.
bool is_active(std::string_view status) {
    const std::string s = normalised(status);
    return s == "running" || s == "pending";
}

bool has_text(const std::optional<std::string>& text) { return text && !is_blank(*text); }

// Signed overflow is undefined, so a positive b is checked before adding: max - 5 plus 10 stops at
// max.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

// The state of a source without any pipeline job, from its own status column.
std::string_view state_without_jobs(const std::optional<std::string>& extraction_status) {
    // Both lists are compared with the normalised status, so their entries must be lower case.
    static constexpr std::string_view kAttention[] = {"error",           "failed",          "no_api_key",
                                                      "fetch_failed",    "no_text_content", "empty_transcript",
                                                      "extraction_failed", "no_speech_detected",
                                                      "transcription_failed"};
    static constexpr std::string_view kProcessing[] = {"queued",     "pending",    "running",     "indexing",
                                                       "processing", "extracting", "transcribing"};
    const std::string status = normalised(extraction_status.value_or(""));
    if (std::find(std::begin(kAttention), std::end(kAttention), status) != std::end(kAttention)) return "attention";
    if (std::find(std::begin(kProcessing), std::end(kProcessing), status) != std::end(kProcessing))
        return "processing";
    // A missing, blank or unlisted status also ends here.
    return "ready";
}

}  // namespace

Result<JobDurationAverages, AppError> load_job_duration_averages(db::Pool& pool, const std::string& vault_id,
                                                                 const std::vector<std::string_view>& job_types) {
    if (job_types.empty()) return JobDurationAverages{};
    auto rows = jobs::average_completed_run_ms(pool, vault_id, job_types);
    if (!rows) return std::unexpected(AppError::internal("Failed to fetch job duration averages: " + rows.error().message));
    JobDurationAverages averages;
    for (const auto& row : *rows) {
        // A type without a usable average stays out of the map, which makes build_source_pipeline
        // fall back on the type's default_ms.
        if (!row.average_ms || !std::isfinite(*row.average_ms) || *row.average_ms <= 0) continue;
        const double rounded = std::round(*row.average_ms);  // halves away from zero
        // The int64 maximum is about 9.223e18, and casting a double beyond it is undefined, so the
        // cut is made just below.
        averages[row.job_type] = rounded >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                                                   : static_cast<std::int64_t>(rounded);
    }
    return averages;
}

// With no active job the list is empty, and load_job_duration_averages then answers without a
// query.
std::vector<std::string_view> estimated_job_types(const PipelineJobs& jobs) {
    std::vector<std::string_view> types;
    for (const auto& type : kPipelineJobTypes) {
        const bool needed = std::any_of(jobs.begin(), jobs.end(), [&](const auto& source) {
            const auto it = source.second.find(type.name);
            return it != source.second.end() && is_active(it->second.status);
        });
        if (needed) types.push_back(type.name);
    }
    return types;
}

Result<PipelineJobs, AppError> load_pipeline_jobs(db::Pool& pool, const std::string& vault_id,
                                                  const std::vector<std::string>& source_ids) {
    if (source_ids.empty()) return PipelineJobs{};
    auto rows = jobs::document_jobs_newest_first(pool, vault_id, pipeline_type_names(), source_ids);
    if (!rows) return std::unexpected(AppError::internal("Failed to fetch pipeline jobs: " + rows.error().message));
    PipelineJobs jobs;
    // Newest first: the first row of a source and type is the one kept.
    for (auto& row : *rows) {
        auto& of_source = jobs[row.doc_id];
        if (of_source.contains(row.job_type)) continue;
        of_source.emplace(row.job_type, PipelineStep{row.job_id, row.job_type, row.status, std::move(row.error_message),
                                                     row.retry_count, row.max_retries, row.not_before_ts});
    }
    return jobs;
}

SourcePipeline build_source_pipeline(const std::optional<std::string>& extraction_status,
                                     const std::optional<std::string>& extraction_error, const SourceJobs* jobs,
                                     const JobDurationAverages& averages, std::int64_t now_ms) {
    SourcePipeline pipeline;
    if (jobs) {
        // Steps follow the table's order, not the order of queueing, so the "first" failed,
        // running or pending step below is the earliest in that table.
        for (const auto& type : kPipelineJobTypes)
            if (auto it = jobs->find(type.name); it != jobs->end()) pipeline.steps.push_back(it->second);
    }
    if (pipeline.steps.empty()) {
        pipeline.state = has_text(extraction_error) ? "attention" : std::string(state_without_jobs(extraction_status));
        return pipeline;
    }

    // An error text on the source is enough for attention even when no job failed; the stage then
    // stays empty.
    bool attention = has_text(extraction_error);
    bool active = false;
    std::int32_t completed = 0;
    std::int64_t estimate = 0;
    std::optional<std::string> first_failed, first_running, first_pending;
    for (const auto& step : pipeline.steps) {
        const std::string status = normalised(step.status);
        if (status == "completed") {
            ++completed;
        } else if (status == "failed" || status == "cancelled") {
            attention = true;
            if (!first_failed) first_failed = step.job_type;
        } else if (status == "running" || status == "pending") {
            active = true;
            std::int64_t expected = 0;
            if (auto avg = averages.find(step.job_type); avg != averages.end()) {
                expected = avg->second;
            } else {
                for (const auto& type : kPipelineJobTypes)
                    if (type.name == step.job_type) expected = type.default_ms;
            }
            // A running step counts with its full expected time, nothing taken off for the time
            // already run. With a running step of 4000 ms and a pending one of 6000 ms that may
            // not start for another 2000 ms, the estimate is 12000.
            estimate = saturating_add(estimate, expected);
            if (status == "pending" && step.not_before_ts && *step.not_before_ts > now_ms)
                estimate = saturating_add(estimate, *step.not_before_ts - now_ms);
            if (status == "running" && !first_running) first_running = step.job_type;
            if (status == "pending" && !first_pending) first_pending = step.job_type;
        }
    }
    // Attention outranks activity, yet the estimate below is still set when another step is
    // running or pending.
    pipeline.state = attention ? "attention" : active ? "processing" : "ready";
    if (attention)
        pipeline.stage = first_failed;
    else
        pipeline.stage = first_running ? first_running : first_pending;
    if (active) pipeline.eta_ms = std::max<std::int64_t>(estimate, 0);
    pipeline.completed_steps = completed;
    pipeline.total_steps = static_cast<std::int32_t>(pipeline.steps.size());
    return pipeline;
}

}  // namespace lumeth::sources
