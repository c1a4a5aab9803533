// The processing pipeline of a source: the background jobs that turn it into extracted,
// indexed and analysed text, summarised for the source detail and listing as an overall
// state, the step the source is at, the steps done, an estimate of the time left and one
// entry per job. Nothing is stored: it is derived on every request from the newest job of
// each pipeline type (the job queue's reads), the source's own status columns and the
// vault's average durations of completed jobs. The builder is pure; the loaders read the
// pool. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::sources {

// One job of the source, copied from its job row.
struct PipelineStep {
    std::string job_id;
    std::string job_type;
    std::string status;  // as stored
    std::optional<std::string> error_message;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 0;
    std::optional<std::int64_t> not_before_ts;  // epoch milliseconds
};
LUMETH_RECORD(PipelineStep, job_id, job_type, status, error_message, retry_count, max_retries, not_before_ts)

struct SourcePipeline {
    std::string state;  // "ready", "processing" or "attention"
    std::optional<std::string> stage;
    std::int32_t completed_steps = 0;
    std::int32_t total_steps = 0;
    std::optional<std::int64_t> eta_ms;
    std::vector<PipelineStep> steps;
};
LUMETH_RECORD(SourcePipeline, state, stage, completed_steps, total_steps, eta_ms, steps)

// The job types that make up a pipeline, in pipeline order, with the duration the
// estimate assumes when the vault has no average of its own.
struct PipelineJobType {
    std::string_view name;
    std::int64_t default_ms;
};
inline constexpr std::array<PipelineJobType, 7> kPipelineJobTypes = {{
    {"ParsePdf", 25'000},
    {"ParseDocx", 18'000},
    {"TranscribeAudio", 90'000},
    {"FetchYouTubeTranscript", 55'000},
    {"IndexDocument", 18'000},
    {"ExtractEntities", 70'000},
    {"VerifyRelations", 45'000},
}};

// Milliseconds by job type: the vault's positive average durations of completed jobs.
using JobDurationAverages = std::map<std::string, std::int64_t, std::less<>>;
// The newest job of each pipeline type of one source, by job type.
using SourceJobs = std::map<std::string, PipelineStep, std::less<>>;
// The jobs of several sources, by source id.
using PipelineJobs = std::map<std::string, SourceJobs, std::less<>>;

// The averages of the given pipeline types: one grouped statement over the vault's
// completed jobs of those types (none when no type is given). Internal "Failed to fetch job
// duration averages: {}".
Result<JobDurationAverages, AppError> load_job_duration_averages(db::Pool& pool, const std::string& vault_id,
                                                                 const std::vector<std::string_view>& job_types);

// The pipeline types whose average an estimate may need: those of the running or pending
// steps among `jobs`, in pipeline order. The estimate reads no other average, so a page
// whose steps are all done needs no averages statement.
std::vector<std::string_view> estimated_job_types(const PipelineJobs& jobs);

// The newest job per source and pipeline type, in one statement (none for an empty list).
// Internal "Failed to fetch pipeline jobs: {}".
Result<PipelineJobs, AppError> load_pipeline_jobs(db::Pool& pool, const std::string& vault_id,
                                                  const std::vector<std::string>& source_ids);

// The pipeline from the source's status columns, its jobs (null: none), the averages and
// the current time in epoch milliseconds.
SourcePipeline build_source_pipeline(const std::optional<std::string>& extraction_status,
                                     const std::optional<std::string>& extraction_error, const SourceJobs* jobs,
                                     const JobDurationAverages& averages, std::int64_t now_ms);

}  // namespace lumeth::sources
