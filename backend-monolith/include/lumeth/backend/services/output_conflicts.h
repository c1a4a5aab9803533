// Output conflicts (`output_conflict`): contradictions found between an output draft and
// the user's earlier insights, decisions or outputs. This service owns the table: the
// pending conflicts a review stores (once per output and signature), their list, reading,
// dismissal and resolution, and the dismissal of a deleted output's pending conflicts.
// Each step is one statement (the conditional updates make a change of status atomic);
// functions take the shared pool or the caller's connection and are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lumeth/backend/services/retrieval/cards.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::output_conflicts {

inline constexpr std::int64_t kListLimit = 50;

// One conflict as the routes answer it (every member always written).
struct OutputConflict {
    std::string conflict_id;
    std::string output_id;
    std::string output_version_id;
    std::string conflict_type;  // "output_vs_memory", "output_vs_decision", "output_vs_past_output"
    std::string source_kind;    // "memory", "decision", "past_output"
    std::string summary;
    retrieval::EvidenceRef evidence_a;
    retrieval::EvidenceRef evidence_b;
    std::optional<retrieval::CoachingQuestion> coaching;
    std::string status;  // "pending", "resolved", "dismissed", "deferred"
    Json resolution = nullptr;
    std::string created_at;
    std::string updated_at;
};
LUMETH_RECORD(OutputConflict, conflict_id, output_id, output_version_id, conflict_type, source_kind, summary,
              evidence_a, evidence_b, coaching, status, resolution, created_at, updated_at)

// --- what a review stores -----------------------------------------------------------------

// Conflicts of the output created after `cutoff` (RFC 3339 text), whatever their status.
[[nodiscard]] Result<std::int64_t, AppError> count_created_since(db::Pool& pool, const DocId& output_id,
                                                                 const std::string& cutoff);
// The output already holds a conflict of this signature (any status).
[[nodiscard]] Result<bool, AppError> signature_exists(db::Pool& pool, const DocId& output_id,
                                                      const std::string& signature);
// A new pending conflict; the evidence and coaching texts are the compact JSON forms.
struct NewConflict {
    std::string output_id;
    std::string output_version_id;
    std::string conflict_type;
    std::string source_kind;
    std::string summary;
    retrieval::EvidenceRef evidence_a;
    retrieval::EvidenceRef evidence_b;
    retrieval::CoachingQuestion coaching;
    std::string signature;
};
// Inserts it unless the output holds its signature already; the stored conflict, or none
// when another run stored the signature first. Internal "Failed to persist output conflict: {}".
[[nodiscard]] Result<std::optional<OutputConflict>, AppError> insert_conflict(db::Pool& pool, const NewConflict& conflict);

// --- the review routes ------------------------------------------------------------------

// The output's conflicts (of `status` when given, bound as sent), newest created first, at
// most kListLimit. NotFound "Output not found: {id}" for an output outside the vault;
// Internal "Deserialize evidence_a: {}" / "Deserialize evidence_b: {}" for unreadable rows.
[[nodiscard]] Result<std::vector<OutputConflict>, AppError> list_output_conflicts(db::Pool& pool,
                                                                                  const VaultId& vault_id,
                                                                                  const DocId& output_id,
                                                                                  const std::optional<std::string>& status);
// The output is the vault's and the conflict is the output's. NotFound "Conflict not found: {id}".
[[nodiscard]] Result<void, AppError> require_output_conflict(db::Pool& pool, const VaultId& vault_id,
                                                             const DocId& output_id, const std::string& conflict_id);
[[nodiscard]] Result<OutputConflict, AppError> get_output_conflict(db::Pool& pool, const std::string& conflict_id);
// The compact, key-ordered text of a resolution: an object whose "reason" is "manual",
// "draft_supersedes" or "past_is_correct", at most 2000 bytes written. BadRequest otherwise.
[[nodiscard]] Result<std::string, AppError> validate_conflict_resolution(const Json& resolution);
// Pending to dismissed / resolved. Conflict "Conflict is no longer pending and cannot be
// dismissed" / "… resolved" when it is not pending any more.
[[nodiscard]] Result<OutputConflict, AppError> dismiss_output_conflict(db::Pool& pool, const VaultId& vault_id,
                                                                       const DocId& output_id,
                                                                       const std::string& conflict_id);
[[nodiscard]] Result<OutputConflict, AppError> resolve_output_conflict(db::Pool& pool, const VaultId& vault_id,
                                                                       const DocId& output_id,
                                                                       const std::string& conflict_id,
                                                                       const Json& resolution);

// --- other areas ------------------------------------------------------------------------

// Sets every pending conflict of the output to "dismissed" with the resolution
// {"reason":"output_deleted"} and updated_at `now`; conflicts in other states stay.
// Gives the number of conflicts dismissed.
db::DbResult<std::int64_t> dismiss_for_deleted_output(db::Connection& conn, const std::string& output_id,
                                                      const std::string& now);

}  // namespace lumeth::output_conflicts
