// Handlers of the think-session jobs: packaging, summary, memory suggestions, claim
// ingestion (full and delta), brief, concept-map merge and compounding. Run on the worker
// that claimed the job.
#pragma once

#include "lumeth/backend/jobs/context.h"
#include "lumeth/backend/jobs/job_error.h"
#include "lumeth/domain/jobs/payload.h"

namespace lumeth::jobs {

JobResult handle_package_session(const WorkerContext& ctx, const PackageSession& job);
// No work: succeeds at once.
JobResult handle_generate_memory_suggestions(const WorkerContext& ctx, const GenerateMemorySuggestions& job);
JobResult handle_run_session_compounding(const WorkerContext& ctx, const RunSessionCompounding& job);
JobResult handle_ingest_session_claims(const WorkerContext& ctx, const IngestSessionClaims& job);
JobResult handle_ingest_session_claims_delta(const WorkerContext& ctx, const IngestSessionClaimsDelta& job);
JobResult handle_generate_session_summary(const WorkerContext& ctx, const GenerateSessionSummary& job);
JobResult handle_generate_session_brief(const WorkerContext& ctx, const GenerateSessionBrief& job);
JobResult handle_merge_session_graph(const WorkerContext& ctx, const MergeSessionGraph& job);

}  // namespace lumeth::jobs
