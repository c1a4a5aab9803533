// Session conflicts: contradictions found inside a think session or between the session
// and earlier insights. This header holds what other areas ask of them: settling a
// session's own pending contradictions once it has ended (the session store), the number
// still waiting in a vault (the context snapshot) and the pending conflicts of a session
// (the session cards). The `session_conflict` table is
// written only in session_conflicts.cpp. Functions take the shared pool; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::session_conflicts {

// Resolves every pending 'within_session' conflict of the session with the choice
// both_valid (updated_at in SQLite's datetime form), each update guarded by the same three
// conditions so a conflict acted on meanwhile stays as it is. Conflicts against the past
// are never touched. Gives the number resolved; the first failure stops it with "Database
// error: {}" (the read) or "Failed to auto-resolve conflict: {}" (an update).
Result<std::int64_t, std::string> auto_resolve_within_session_conflicts(db::Pool& pool, const SessionId& session_id);

// The pending conflicts of the vault's live sessions, on the caller's connection.
db::DbResult<std::int64_t> count_pending_conflicts(db::Connection& conn, const VaultId& vault_id);

// A pending conflict as stored: its evidence and coaching are the stored JSON texts.
struct PendingConflict {
    std::string conflict_id;
    std::string conflict_type;
    std::string summary;
    std::string evidence_a_json;
    std::string evidence_b_json;
    std::optional<std::string> coaching_json;
    std::string status;
};
LUMETH_RECORD(PendingConflict, conflict_id, conflict_type, summary, evidence_a_json, evidence_b_json, coaching_json,
              status)

// The pending conflicts of a live session of the vault, newest first. "Database error: {}".
Result<std::vector<PendingConflict>, std::string> pending_session_conflicts(db::Pool& pool, const VaultId& vault_id,
                                                                           const SessionId& session_id);

}  // namespace lumeth::session_conflicts
