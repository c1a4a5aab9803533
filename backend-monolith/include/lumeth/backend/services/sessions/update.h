// Editing a think session: its topic, purpose, expected output, session mode (the origin
// is kept) and project scope. Every successful edit stamps the session's document and
// queues IndexDocument in the same transaction, even when nothing changes. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/services/save_base.h"
#include "lumeth/backend/services/sessions/detail.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::sessions {

// The members to change; absent (or null) leaves a column as it is. `base`: the stored
// values the changes were built on, each under the name of its member of the session.
struct UpdateSessionRequest {
    std::optional<std::string> topic;
    std::optional<std::string> purpose;
    std::optional<std::string> expected_output;
    std::optional<std::string> session_mode;
    std::optional<std::vector<std::string>> scope_project_ids;
    std::optional<save_base::FieldBase> base;
};
LUMETH_RECORD(UpdateSessionRequest, topic, purpose, expected_output, session_mode, scope_project_ids, base)

// Loads the session (NotFound "Session not found: {id}"), checks the members (topic: at
// most 500 characters as sent, "Topic cannot be empty" when blank; then purpose, expected
// output, session mode; then the projects), writes them with the stamp and the job, and
// gives the session as loaded afterwards (its newest 100 messages). A scope list left
// empty (after blank ids are dropped) resets the scope to "all"; one project gives
// "project" with the document in that project, more give "projects" without one. A `base`
// is compared with the session as read inside the write transaction:
// save_base::changed_elsewhere() and nothing written when a member differs.
Result<SessionDetail, AppError> update_think_session(db::Pool& pool, const VaultId& vault_id,
                                                     const SessionId& session_id, const UpdateSessionRequest& request);

}  // namespace lumeth::sessions
