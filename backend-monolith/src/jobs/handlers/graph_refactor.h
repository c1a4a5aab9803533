// Handlers of the graph refactor jobs: RefactorGraph (a full cleanup plan a user asked
// for) and IncrementalGraphRefactor (the automatic follow-up of relation verification).
// Run on the worker that claimed the job.
#pragma once

#include "backend-monolith/src/jobs/context.h"
#include "backend-monolith/src/jobs/job_error.h"
#include "backend-monolith/src/jobs/payload.h"

namespace lumeth::jobs {

JobResult handle_refactor_graph(const WorkerContext& ctx, const RefactorGraph& job);
JobResult handle_incremental_graph_refactor(const WorkerContext& ctx, const IncrementalGraphRefactor& job);

}  // namespace lumeth::jobs
