// The columns of `think_session` that a session's generated artifacts move: the insight
// status, the summary status and the stored summary (markdown, JSON, provider, model).
// Each is one statement on the caller's connection; the database error is the caller's to
// word. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumeth/base/ids.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::sessions {

// insight_status = `status` ("generating", "done" or "failed").
db::DbResult<void> set_insight_status(db::Connection& conn, const SessionId& session_id, std::string_view status);
// summary_status = `status` ("generating" or "failed"); nothing else changes.
db::DbResult<void> set_summary_status(db::Connection& conn, const SessionId& session_id, std::string_view status);

// A generated summary as the session row keeps it.
struct StoredSummary {
    std::string markdown;
    std::string json;
    std::string provider_name;
    std::optional<std::string> model_id;
};
// Stores the summary with summary_status 'done'; an insight_status of 'pending' becomes NULL.
db::DbResult<void> store_session_summary(db::Connection& conn, const SessionId& session_id,
                                         const StoredSummary& summary);

}  // namespace lumeth::sessions
