// Output conflicts (`output_conflict`): contradictions found between an output draft and
// the user's earlier insights, decisions or outputs. This header holds what other areas
// ask of them today: dismissing the pending conflicts of a deleted output. Runs on the
// caller's connection (inside its transaction); thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "lumeth/base/sqlite.h"

namespace lumeth::output_conflicts {

// Sets every pending conflict of the output to "dismissed" with the resolution
// {"reason":"output_deleted"} and updated_at `now`; conflicts in other states stay.
// Gives the number of conflicts dismissed.
db::DbResult<std::int64_t> dismiss_for_deleted_output(db::Connection& conn, const std::string& output_id,
                                                      const std::string& now);

}  // namespace lumeth::output_conflicts
