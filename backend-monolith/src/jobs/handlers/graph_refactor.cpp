#include "lumeth/backend/jobs/handlers/graph_refactor.h"

#include "lumeth/backend/jobs/handlers/mod.h"

namespace lumeth::jobs {

// Graph refactoring has not landed yet.

JobResult handle_refactor_graph(const WorkerContext&, const RefactorGraph&) {
    return std::unexpected(handler_not_available("RefactorGraph"));
}

JobResult handle_incremental_graph_refactor(const WorkerContext&, const IncrementalGraphRefactor&) {
    return std::unexpected(handler_not_available("IncrementalGraphRefactor"));
}

}  // namespace lumeth::jobs
