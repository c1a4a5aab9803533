// The graph's share of removing derived text: when a document version is rewritten or a
// document deleted, the graph records anchored in that text go (relation evidence, entity
// mentions, graph marks), and with them the graph records whose only support they were
// (relations still "inferred" that lose their last evidence, entities left with no mention
// and no relation, with their aliases and the links deleted claims keep to them).
// Hand-made relations and entities, entities a live claim links, and orphans from earlier,
// stay. Runs inside the clean-up's transaction; thread-safe.
#pragma once

#include "lumeth/indexing/cleanup.h"

namespace lumeth::entities {

indexing::CleanupHook graph_cleanup_hook();

}  // namespace lumeth::entities
