// Documents pinned to a think session (`session_pinned_card`): a pin keeps a vault document
// beside the session until it is unpinned; the session cards add the stored pins to the
// pinned documents of every cards request. A pin of a deleted session or document stays
// stored but is neither listed nor used. Functions take the shared pool; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"

namespace lumeth::sessions {

inline constexpr std::size_t kMaxListedPins = 100;

// The doc ids pinned to the session whose session and pinned documents are both live in
// the vault, oldest pin first, at most kMaxListedPins. An unknown session lists nothing.
// Internal "Database error: {}".
Result<std::vector<std::string>, AppError> list_pinned_card_ids(db::Pool& pool, const SessionId& session_id,
                                                                const VaultId& vault_id);

// Pins a live document of the vault (of any kind) to a live think session of the vault; a
// pin already there keeps its time. NotFound "Session not found: {}" (checked first),
// NotFound "Document not found: {}"; Internal "Database error: {}" for a check,
// "Failed to pin card: {}" for the insert.
Result<void, AppError> pin_card(db::Pool& pool, const SessionId& session_id, const VaultId& vault_id,
                                const std::string& doc_id);

// Removes the pin, if any, of a live think session of the vault (the document is not
// checked). NotFound "Session not found: {}"; Internal "Failed to unpin card: {}".
Result<void, AppError> unpin_card(db::Pool& pool, const SessionId& session_id, const VaultId& vault_id,
                                  const std::string& doc_id);

}  // namespace lumeth::sessions
