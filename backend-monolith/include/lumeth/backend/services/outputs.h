// Outputs: drafted writing pieces (`output` and its `output_version` rows). This header
// holds what other areas ask of them today: the output indexer. Stateless; safe from any
// thread.
#pragma once

#include <optional>
#include <string>

#include "lumeth/backend/jobs/indexers.h"
#include "lumeth/base/app_error.h"

namespace lumeth::outputs {

// The indexer of outputs: the output rendered from its title, goal, tags and latest
// version (body and outline), kept in the document version numbered like that output
// version (0 while it has none), rewritten in place when it exists.
Result<std::optional<jobs::IndexPlan>, AppError> index_output(const jobs::IndexerContext& ctx,
                                                              const std::string& doc_id,
                                                              const std::string& vault_id);

}  // namespace lumeth::outputs
