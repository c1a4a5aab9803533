// The end of a think session's life: ending it (marked ended with its summary markers, its
// follow-up jobs queued, an output draft opened when it was started with an expected
// output, its own pending contradictions settled afterwards) and deleting it (soft: the
// document gets its deletion time, the insights drawn from it are archived and
// DeleteDocument is queued). Each writes in one IMMEDIATE transaction. Thread-safe.
#pragma once

#include <optional>
#include <string>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::sessions {

struct EndSessionResponse {
    std::string session_id;
    std::string topic;
    std::string purpose;
    std::string language_code;
    std::string status;
    std::string created_at;
    std::string ended_at;
    std::optional<std::string> output_summary;  // the effective summary, untrimmed
    std::optional<std::string> summary_status;  // "done" or "pending"
    std::optional<std::string> insight_status;  // "pending" or none
    std::optional<std::string> job_id;          // the PackageSession job
};
LUMETH_RECORD(EndSessionResponse, session_id, topic, purpose, language_code, status, created_at, ended_at,
              output_summary, summary_status, insight_status, job_id)

// Ends an active or paused session: status ended with the end time, the summary (the
// request's when given, else the stored one) and its markers (a non-blank summary: "done"
// and none, else both "pending"), the document stamped, IndexDocument, PackageSession,
// GenerateSessionSummary and MergeSessionGraph queued, and a draft opened for an expected
// output other than "none" (inside a savepoint: a draft that fails is left out and the
// session still ends). After the commit the session's pending within-session conflicts
// are resolved; that outcome is not reported. NotFound "Session not found: {id}";
// BadRequest "Session is already ended" (also for the loser of two racing ends).
Result<EndSessionResponse, AppError> end_think_session(db::Pool& pool, const VaultId& vault_id,
                                                       const SessionId& session_id,
                                                       const std::optional<std::string>& output_summary);

// Soft-deletes the session, archives the insights drawn from it and queues DeleteDocument,
// all or nothing. NotFound "Session not found: {id}" (also when it went in between);
// Internal "Failed to delete session: {}", the archiving errors, the queue's errors,
// "Failed to commit session deletion: {}".
Result<void, AppError> delete_think_session(db::Pool& pool, const VaultId& vault_id, const SessionId& session_id);

}  // namespace lumeth::sessions
