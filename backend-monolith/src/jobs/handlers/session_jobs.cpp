#include "lumeth/backend/jobs/handlers/session_jobs.h"

#include "lumeth/backend/jobs/handlers/mod.h"

namespace lumeth::jobs {

// Nothing to do: the job completes at once.
JobResult handle_generate_memory_suggestions(const WorkerContext&, const GenerateMemorySuggestions&) { return {}; }

// The session subsystems have not landed yet.

JobResult handle_package_session(const WorkerContext&, const PackageSession&) {
    return std::unexpected(handler_not_available("PackageSession"));
}

JobResult handle_run_session_compounding(const WorkerContext&, const RunSessionCompounding&) {
    return std::unexpected(handler_not_available("RunSessionCompounding"));
}

JobResult handle_ingest_session_claims(const WorkerContext&, const IngestSessionClaims&) {
    return std::unexpected(handler_not_available("IngestSessionClaims"));
}

JobResult handle_ingest_session_claims_delta(const WorkerContext&, const IngestSessionClaimsDelta&) {
    return std::unexpected(handler_not_available("IngestSessionClaimsDelta"));
}

JobResult handle_generate_session_summary(const WorkerContext&, const GenerateSessionSummary&) {
    return std::unexpected(handler_not_available("GenerateSessionSummary"));
}

JobResult handle_generate_session_brief(const WorkerContext&, const GenerateSessionBrief&) {
    return std::unexpected(handler_not_available("GenerateSessionBrief"));
}

JobResult handle_merge_session_graph(const WorkerContext&, const MergeSessionGraph&) {
    return std::unexpected(handler_not_available("MergeSessionGraph"));
}

}  // namespace lumeth::jobs
