// Handler of the document deletion job (DeleteDocument): removes what was derived from a
// soft-deleted document and the vault's unsupported graph rows. Runs on the worker that
// claimed the job.
#pragma once

#include "backend-monolith/src/jobs/context.h"
#include "backend-monolith/src/jobs/job_error.h"
#include "backend-monolith/src/jobs/payload.h"

namespace lumeth::jobs {

JobResult handle_delete_document(const WorkerContext& ctx, const DeleteDocument& job);

}  // namespace lumeth::jobs
