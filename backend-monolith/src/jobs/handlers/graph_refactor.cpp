#include "lumeth/backend/jobs/handlers/graph_refactor.h"

#include "lumeth/backend/jobs/handlers/mod.h"
#include "lumeth/backend/services/graph_refactor/planner.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::jobs {
namespace {

JobResult job_result(graph_refactor::RunResult result) {
    if (result) return {};
    return std::unexpected(std::visit([](auto&& error) { return JobError(std::move(error)); }, std::move(result).error()));
}

}  // namespace

JobResult handle_refactor_graph(const WorkerContext& ctx, const RefactorGraph& job) {
    const auto router = job_router(ctx);
    const graph_refactor::RefactorRunner run{*ctx.pool, router, ctx.stop};
    return job_result(graph_refactor::run_graph_refactor(run, job.vault_id, job.user_id));
}

JobResult handle_incremental_graph_refactor(const WorkerContext& ctx, const IncrementalGraphRefactor& job) {
    const auto router = job_router(ctx);
    const graph_refactor::RefactorRunner run{*ctx.pool, router, ctx.stop};
    return job_result(graph_refactor::run_incremental_graph_refactor(run, job.vault_id, job.doc_id));
}

}  // namespace lumeth::jobs
