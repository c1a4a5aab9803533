#include "lumeth/backend/services/derived_artifacts.h"

namespace lumeth::derived_artifacts {

indexing::CleanupHook artifact_cleanup_hook() {
    return {"derived artifacts",
            [](db::Connection& conn, const std::string& doc_id, const std::string& version) -> db::DbResult<void> {
                TRY(conn.execute("DELETE FROM derived_artifact WHERE doc_id = ? AND doc_version_id = ?", doc_id,
                                 version));
                return {};
            },
            [](db::Connection& conn, const std::string& doc_id, const std::string&) -> db::DbResult<void> {
                TRY(conn.execute("DELETE FROM derived_artifact WHERE doc_id = ?", doc_id));
                return {};
            }};
}

}  // namespace lumeth::derived_artifacts
