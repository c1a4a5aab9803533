// The graph lock of a vault: writers that look a name up and then insert what they did not
// find (graph extraction, the merge of a session's graph) hold it across the lookup and
// the insert, so two of them cannot both miss a new name and create it twice. One mutex
// per vault, made on first use and kept for the life of the process. Never hold it across
// a network call; take it before a pooled connection, never while holding one.
// Thread-safe.
#pragma once

#include <mutex>

#include "lumeth/base/ids.h"

namespace lumeth::entities {

std::unique_lock<std::mutex> lock_vault_graph(const VaultId& vault_id);

}  // namespace lumeth::entities
