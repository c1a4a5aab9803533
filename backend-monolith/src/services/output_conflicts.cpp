#include "lumeth/backend/services/output_conflicts.h"

namespace lumeth::output_conflicts {

db::DbResult<std::int64_t> dismiss_for_deleted_output(db::Connection& conn, const std::string& output_id,
                                                      const std::string& now) {
    return conn.execute(
        "UPDATE output_conflict SET status = 'dismissed', resolution_json = ?, updated_at = ? WHERE output_id = ? AND "
        "status = 'pending'",
        R"({"reason":"output_deleted"})", now, output_id);
}

}  // namespace lumeth::output_conflicts
