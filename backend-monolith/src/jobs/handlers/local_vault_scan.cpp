#include "lumeth/backend/jobs/handlers/local_vault_scan.h"

#include "lumeth/backend/jobs/handlers/mod.h"

namespace lumeth::jobs {

// The local vault subsystem has not landed yet.
JobResult handle_scan_local_vault(const WorkerContext&, const ScanLocalVault&) {
    return std::unexpected(handler_not_available("ScanLocalVault"));
}

}  // namespace lumeth::jobs
