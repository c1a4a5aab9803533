#include "lumeth/backend/jobs/handlers/kg_extract.h"

#include "lumeth/backend/jobs/handlers/mod.h"

namespace lumeth::jobs {

// Graph extraction has not landed yet.

JobResult handle_extract_entities(const WorkerContext&, const ExtractEntities&) {
    return std::unexpected(handler_not_available("ExtractEntities"));
}

JobResult handle_verify_relations(const WorkerContext&, const VerifyRelations&) {
    return std::unexpected(handler_not_available("VerifyRelations"));
}

}  // namespace lumeth::jobs
