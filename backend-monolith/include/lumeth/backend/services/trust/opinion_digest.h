// The opinion digest: the short plain-text account of a user's current principles, beliefs
// and preferences that drafting, reviews and thinking tools put into their prompts. It is
// read from the user's live, unsuperseded claims on every call and never cached. Loading
// takes the shared pool; formatting is pure. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::trust {

inline constexpr std::size_t kDigestRows = 180;            // claims read, newest first
inline constexpr std::size_t kDigestItemsPerKind = 20;     // statements kept per list
inline constexpr std::size_t kDigestStatementChars = 400;  // characters rendered per statement

// Three lists of statements, newest assertion first. As loaded each holds at most
// kDigestItemsPerKind trimmed, non-empty statements; callers may build their own of any size.
struct OpinionDigest {
    std::vector<std::string> principles;
    std::vector<std::string> beliefs;
    std::vector<std::string> preferences;
};
LUMETH_RECORD(OpinionDigest, principles, beliefs, preferences)

// The user's own claims of the vault of kinds principle, belief and preference that are
// live and not superseded (by state or by time); the newest kDigestRows of them fill the
// lists. Internal "Database error: {}" when the query fails (no partial digest).
Result<OpinionDigest, AppError> load_opinion_digest(db::Pool& pool, const VaultId& vault_id, const UserId& user_id);

// "Principles:\n{block}\n\nBeliefs:\n{block}\n\nPreferences:\n{block}", each block the lines
// "- {statement}" (statement through llm::sanitize_prompt_line with kDigestStatementChars)
// joined by "\n", or "- (none)" for an empty list. No line break at the end.
std::string format_opinion_digest(const OpinionDigest& digest);

}  // namespace lumeth::trust
