// Handlers of the knowledge-graph jobs: ExtractEntities (entities and relations of one
// document) and VerifyRelations (the check of its inferred relations; the dispatcher
// queues the graph refactor after it succeeds). Run on the worker that claimed the job.
#pragma once

#include "lumeth/backend/jobs/context.h"
#include "lumeth/backend/jobs/job_error.h"
#include "lumeth/domain/jobs/payload.h"

namespace lumeth::jobs {

JobResult handle_extract_entities(const WorkerContext& ctx, const ExtractEntities& job);
JobResult handle_verify_relations(const WorkerContext& ctx, const VerifyRelations& job);

}  // namespace lumeth::jobs
