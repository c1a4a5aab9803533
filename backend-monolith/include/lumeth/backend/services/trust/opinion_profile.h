// The opinion profile: a user's stances compiled from their live, unsuperseded claims of a
// vault into principles, beliefs, preferences, constraints and active decisions, each entry
// with the names of the entities it is linked to. Compiled on demand from at most the 300
// newest qualifying claims, never stored or cached. Takes the shared pool; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::trust {

inline constexpr std::size_t kProfileRows = 300;
inline constexpr std::size_t kMaxPrinciples = 20;
inline constexpr std::size_t kMaxBeliefs = 30;
inline constexpr std::size_t kMaxPreferences = 20;
inline constexpr std::size_t kMaxConstraints = 15;
inline constexpr std::size_t kMaxActiveDecisions = 15;

// One claim of the profile: its fields as stored (the statement untrimmed) and the
// canonical names of its linked entities of the same vault, oldest link first, one name
// per link.
struct OpinionProfileEntry {
    std::string claim_id;
    std::string statement;
    std::string confidence;
    std::string asserted_at;
    std::vector<std::string> entity_links;
};
LUMETH_RECORD(OpinionProfileEntry, claim_id, statement, confidence, asserted_at, entity_links)

// Every list newest assertion first, within its cap.
struct OpinionProfile {
    std::vector<OpinionProfileEntry> principles;
    std::vector<OpinionProfileEntry> beliefs;
    std::vector<OpinionProfileEntry> preferences;
    std::vector<OpinionProfileEntry> constraints;
    std::vector<OpinionProfileEntry> active_decisions;
    std::string compiled_at;  // RFC 3339, UTC
};
LUMETH_RECORD(OpinionProfile, principles, beliefs, preferences, constraints, active_decisions, compiled_at)

// The profile of `user_id`'s claims of the vault, optionally narrowed to one scope
// (trimmed, ASCII lower-cased; blank: no filter; else one of workspace, personal, project,
// or BadRequest "Invalid scope: {}") and one project (trimmed; blank: no filter).
// Internal "Database error: {}" when a query fails.
Result<OpinionProfile, AppError> build_opinion_profile(db::Pool& pool, const VaultId& vault_id, const UserId& user_id,
                                                       const std::optional<std::string>& scope,
                                                       const std::optional<std::string>& project_id);

}  // namespace lumeth::trust
