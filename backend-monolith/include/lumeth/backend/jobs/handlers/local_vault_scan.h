// Handler of the local vault scan job (ScanLocalVault): brings a vault in step with its
// connected markdown folder. Runs on the worker that claimed the job.
#pragma once

#include "lumeth/backend/jobs/context.h"
#include "lumeth/backend/jobs/job_error.h"
#include "lumeth/domain/jobs/payload.h"

namespace lumeth::jobs {

JobResult handle_scan_local_vault(const WorkerContext& ctx, const ScanLocalVault& job);

}  // namespace lumeth::jobs
