#include "lumeth/backend/jobs/handlers/local_vault_scan.h"

#include "lumeth/backend/services/local_vault/scan.h"

namespace lumeth::jobs {

JobResult handle_scan_local_vault(const WorkerContext& ctx, const ScanLocalVault& job) {
    if (auto scanned = local_vault::run_local_vault_scan(*ctx.pool, job.connection_id, ctx.stop); !scanned)
        return std::unexpected(JobError(scanned.error()));
    return {};
}

}  // namespace lumeth::jobs
