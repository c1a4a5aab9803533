// Derived artifacts: the machine-made results kept per document and version (graph
// extraction and verification results, session exports, improvement bundles), one
// `derived_artifact` row each. Their writers add rows through this area; when the text
// they came from is rewritten or deleted, the rows go with it. Thread-safe.
#pragma once

#include "lumeth/indexing/cleanup.h"

namespace lumeth::derived_artifacts {

// The artifacts of a rewritten version, or every artifact of a deleted document.
indexing::CleanupHook artifact_cleanup_hook();

}  // namespace lumeth::derived_artifacts
