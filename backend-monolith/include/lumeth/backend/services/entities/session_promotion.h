// Promoting a session's concept map into the vault's knowledge graph: each node whose name
// no alias of the vault carries becomes an entity with one verified alias, each edge
// between two distinct entities that has no relation of the same normalised type in that
// direction becomes an "inferred" relation, and an edge's quote found in the user's words
// becomes an anchor on the session document, recorded as evidence of the new relation.
// Adds and never changes. One IMMEDIATE transaction under the vault's graph lock, so a
// merge and an extraction cannot create one name twice. Thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/services/sessions/graph.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"

namespace lumeth::entities {

inline constexpr const char* kSessionPromoteRulePack = "session-promote/2026-01";

struct SessionPromotion {
    VaultId vault_id;
    SessionId session_id;
    std::vector<sessions::SessionMapNode> nodes;  // visible, in stored order
    std::vector<sessions::SessionMapEdge> edges;
    bool evidence = false;  // the session document exists: quotes become evidence on it
    std::string created_at;
};

struct PromotionCounts {
    std::size_t entities = 0;
    std::size_t relations = 0;
    std::size_t evidence = 0;
};

// The database's error on failure; then nothing of the run remains.
db::DbResult<PromotionCounts> promote_session_map(db::Pool& pool, const SessionPromotion& promotion);

}  // namespace lumeth::entities
