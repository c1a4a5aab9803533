#include "backend-monolith/src/jobs/handlers/maintenance.h"

#include "backend-monolith/src/jobs/handlers/indexing.h"

namespace lumeth::jobs {

// The clean-up of a deleted document lives with the indexing jobs.
JobResult handle_delete_document(const WorkerContext& ctx, const DeleteDocument& job) {
    return run_delete_document(ctx, job);
}

}  // namespace lumeth::jobs
