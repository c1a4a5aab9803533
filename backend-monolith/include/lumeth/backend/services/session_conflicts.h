// Session conflicts: contradictions found inside a think session or between the session
// and earlier insights. This header holds the record with its one JSON form, the list and
// action of the conflict routes, the reads and the guarded insert of the detection
// (session_improvement/conflict_detection.h), and what other areas ask of them: settling a
// session's own pending contradictions once it has ended (the session store), the number
// still waiting in a vault (the context snapshot) and the pending conflicts of a session
// (the session cards). The `session_conflict` table is written only in
// session_conflicts.cpp. Functions take the shared pool; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/services/retrieval/cards.h"
#include "lumeth/base/app_error.h"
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

// One conflict: the record and its JSON object of ten members (absent values as null).
// Read back with `coaching` and `resolution` optional (null reads as absent).
struct SessionConflict {
    std::string id;
    std::string conflict_type;  // "session_vs_past" or "within_session"
    std::string summary;
    retrieval::EvidenceRef evidence_a;
    retrieval::EvidenceRef evidence_b;
    std::optional<retrieval::CoachingQuestion> coaching;
    std::string status;
    std::optional<Json> resolution;
    std::string created_at;
    std::string updated_at;
};
LUMETH_RECORD(SessionConflict, id, conflict_type, summary, evidence_a, evidence_b, coaching, status, resolution,
              created_at, updated_at)

// Writes `conflicts` as the array member `name` of `object` (the list and detect answers'
// "conflicts", the bundle's "conflict_findings").
void serialize_conflict_list_field(Json& object, std::string_view name, const std::vector<SessionConflict>& conflicts);

// Every conflict of a live session of the vault, newest first; none for a session that is
// unknown, deleted or elsewhere. Internal "Failed to fetch conflicts: {}" and "Corrupted
// conflict data for {id}: {}" (unreadable evidence); unreadable coaching or resolution
// read as null.
Result<std::vector<SessionConflict>, AppError> list_session_conflicts(db::Pool& pool, const VaultId& vault_id,
                                                                      const SessionId& session_id);

// Dismisses, resolves or defers one conflict of a live session of the vault. BadRequest
// "Invalid action" (checked first), NotFound "Conflict not found", BadRequest "Resolution
// required for resolve action"; Internal "Failed to verify conflict: {}" and "Failed to
// update conflict: {}". A dismissal or deferral stores JSON null as resolution; updated_at
// takes SQLite's datetime form.
Result<void, AppError> act_on_session_conflict(db::Pool& pool, const VaultId& vault_id, const SessionId& session_id,
                                               const std::string& conflict_id, std::string_view action,
                                               const std::optional<Json>& resolution);

// The session's conflicts created after `cutoff` (RFC 3339 text compared as text).
Result<std::int64_t, AppError> count_conflicts_created_since(db::Pool& pool, const SessionId& session_id,
                                                             const std::string& cutoff);
// Whether the session holds a conflict with this signature.
Result<bool, AppError> conflict_signature_exists(db::Pool& pool, const SessionId& session_id,
                                                 const std::string& signature);
// Inserts a new pending conflict (its id, timestamps and fields as given, coaching
// required) unless the session already holds its signature; true when a row was added.
// Internal "Failed to persist conflict: {}".
Result<bool, AppError> insert_session_conflict(db::Pool& pool, const SessionId& session_id,
                                               const SessionConflict& conflict, const std::string& signature);

// The de-duplication key of a pair: SHA-256 hex of "{type}:{a}:{b}", each id lower-cased
// and trimmed, the two in byte order, so sides, case and surrounding spaces do not matter.
std::string conflict_signature(std::string_view conflict_type, std::string_view source_id_a,
                               std::string_view source_id_b);

}  // namespace lumeth::session_conflicts
