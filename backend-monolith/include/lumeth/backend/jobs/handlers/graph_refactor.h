// Handlers of the graph refactor jobs: RefactorGraph (a full cleanup plan a user asked
// for) and IncrementalGraphRefactor (the automatic follow-up of relation verification).
// Run on the worker that claimed the job.
#pragma once

#include "lumeth/backend/jobs/context.h"
#include "lumeth/backend/jobs/job_error.h"
#include "lumeth/domain/jobs/payload.h"

namespace lumeth::jobs {

JobResult handle_refactor_graph(const WorkerContext& ctx, const RefactorGraph& job);
JobResult handle_incremental_graph_refactor(const WorkerContext& ctx, const IncrementalGraphRefactor& job);

}  // namespace lumeth::jobs
