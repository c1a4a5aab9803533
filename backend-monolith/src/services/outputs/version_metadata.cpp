/*
 * Reads and rewrites the JSON metadata kept with each version of an output document. The read
 * picks the version with the highest number for a document, while the update addresses a version
 * by its own id. Both turn the stored column into an object first, so a reader or an editing
 * callback gets an object whatever the column holds.
 */
#include <algorithm>
#include <vector>

#include "lumeth/backend/services/outputs.h"
#include "lumeth/base/rows.h"

namespace lumeth::outputs {
namespace {

// The stored column as an object: NULL, text that is not JSON and other values give {}.
Json metadata_object(const std::optional<std::string>& text) {
    if (!text) return Json::object();
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) return Json::object();
    return std::move(*parsed);
}

struct LatestMetadataRow {
    std::string version_id;
    std::optional<std::string> metadata_json;
};
LUMETH_RECORD(LatestMetadataRow, version_id, metadata_json)

struct StoredMetadataRow {
    std::optional<std::string> metadata_json;
};
LUMETH_RECORD(StoredMetadataRow, metadata_json)

}  // namespace

Result<std::optional<VersionMetadata>, AppError> read_latest_version_metadata(db::Pool& pool, const DocId& output_id) {
    auto conn = pool.acquire();
    if (!conn) return database_error(conn.error());
    auto row = db::query_row<LatestMetadataRow>(**conn,
                                                "SELECT version_id, metadata_json\n"
                                                "           FROM output_version\n"
                                                "           WHERE output_doc_id = ?\n"
                                                "           ORDER BY version_number DESC\n"
                                                "           LIMIT 1",
                                                output_id.str());
    if (!row) return database_error(row.error());
    // The query worked but the document has no version. This differs from a version without
    // metadata, which returns its id and {}.
    if (!*row) return std::optional<VersionMetadata>{};
    return std::optional<VersionMetadata>(VersionMetadata{(*row)->version_id, metadata_object((*row)->metadata_json)});
}

Result<bool, AppError> update_version_metadata(db::Pool& pool, const std::string& version_id,
                                               const MetadataChange& change) {
    auto conn = pool.acquire();
    if (!conn) return database_error(conn.error());
    // The write lock is taken before the read, so no other writer can change the column between
    // the SELECT and the UPDATE.
    auto tx = (*conn)->begin_immediate();
    if (!tx) return database_error(tx.error());
    auto stored = db::query_row<StoredMetadataRow>(tx->conn(), "SELECT metadata_json FROM output_version WHERE version_id = ?",
                                                   version_id);
    if (!stored) return database_error(stored.error());
    // False reports an unknown version id; the callback has not run.
    if (!*stored) return false;
    // A column holding NULL or [1] starts here as {}, and the result replaces the whole column.
    Json metadata = metadata_object((*stored)->metadata_json);
    // An error from the callback returns before the UPDATE, so the row stays as it was.
    TRY(change(metadata));
    // Sorting makes the stored text independent of the order in which the callback added members.
    const std::string text = dump_json(sorted_members(metadata));
    if (auto updated = tx->conn().execute("UPDATE output_version SET metadata_json = ? WHERE version_id = ?", text,
                                          version_id);
        !updated)
        return lumeth::internal_error("Failed to update metadata_json: ", updated.error());
    if (auto committed = tx->commit(); !committed)
        return lumeth::internal_error("Failed to commit metadata: ", committed.error());
    return true;
}

}  // namespace lumeth::outputs
