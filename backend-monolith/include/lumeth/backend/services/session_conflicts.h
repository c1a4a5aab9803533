// Session conflicts: contradictions found inside a think session or between the session
// and earlier insights. This header holds what other areas ask of them: settling a
// session's own pending contradictions once it has ended (the session store) and the
// number still waiting in a vault (the context snapshot). The `session_conflict` table is
// written only in session_conflicts.cpp. Functions take the shared pool; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "lumeth/base/ids.h"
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

}  // namespace lumeth::session_conflicts
