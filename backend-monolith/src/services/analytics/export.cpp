#include "lumeth/backend/services/analytics/export.h"

#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "lumeth/base/json.h"
#include "lumeth/base/sqlite.h"
#include "lumeth/base/time.h"
#include "lumeth/indexing/stored_text_files.h"

namespace lumeth::analytics {
namespace {

namespace fs = std::filesystem;

std::unexpected<AppError> export_failed(std::string_view reason) {
    return std::unexpected(AppError::internal("Export failed: " + std::string(reason)));
}

// Removes the file unless the export finished.
class FileGuard {
public:
    explicit FileGuard(fs::path path) : path_(std::move(path)) {}
    ~FileGuard() {
        if (armed_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;
    void release() { armed_ = false; }

private:
    fs::path path_;
    bool armed_ = true;
};

// A note's tags column as a list of texts; anything else (NULL, not JSON, not an array of
// texts) gives the empty list.
Json tag_list(const std::optional<std::string>& stored) {
    if (!stored) return Json::array();
    auto parsed = parse_json(*stored);
    if (!parsed || !parsed->is_array()) return Json::array();
    for (const auto& tag : *parsed)
        if (!tag.is_string()) return Json::array();
    return std::move(*parsed);
}

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Members in ascending name order, as every exported object has them.
Json note_object(const db::Stmt& row) {
    Json note = Json::object();
    note["body"] = row.optional_text(2).value_or("");
    note["created_at"] = row.text(4);
    note["id"] = row.text(0);
    note["tags"] = tag_list(row.optional_text(3));
    note["title"] = row.text(1);
    note["updated_at"] = row.text(5);
    return note;
}

Json session_object(const db::Stmt& row) {
    Json session = Json::object();
    session["created_at"] = row.text(4);
    session["id"] = row.text(0);
    session["status"] = row.text(3);
    session["summary"] = text_or_null(row.optional_text(2));
    session["topic"] = row.text(1);
    session["updated_at"] = row.text(5);
    return session;
}

Json source_object(const db::Stmt& row) {
    Json source = Json::object();
    source["created_at"] = row.text(3);
    source["filename"] = text_or_null(row.optional_text(2));
    source["id"] = row.text(0);
    source["source_type"] = row.text(1);
    return source;
}

// Writes one list member (`"name":[...]`) from the statement's rows, at most
// kExportListLimit of them; gives whether the statement had more.
Result<bool, AppError> write_list(db::Connection& conn, std::ostream& out, std::string_view name, std::string_view sql,
                                  const VaultId& vault_id, Json (*object)(const db::Stmt&)) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return export_failed(stmt.error().message);
    stmt->bind_all(vault_id.str(), static_cast<std::int64_t>(kExportListLimit + 1));
    out << '"' << name << "\":[";
    std::size_t written = 0;
    bool more = false;
    while (true) {
        auto row = stmt->step();
        if (!row) return export_failed(row.error().message);
        if (!*row) break;
        if (written == kExportListLimit) {
            more = true;
            break;
        }
        if (written > 0) out << ',';
        out << dump_json(object(*stmt));
        ++written;
        if (!out) return export_failed("could not write the export file");
    }
    out << ']';
    return more;
}

constexpr std::string_view kNotes =
    "SELECT n.doc_id, n.title, n.body, n.tags, d.created_at, d.updated_at FROM note n JOIN document d ON n.doc_id = "
    "d.doc_id WHERE d.vault_id = ? AND d.deleted_at IS NULL ORDER BY d.updated_at DESC LIMIT ?";
constexpr std::string_view kSources =
    "SELECT s.doc_id, s.source_type, s.file_name, d.created_at FROM source s JOIN document d ON s.doc_id = d.doc_id "
    "WHERE d.vault_id = ? AND d.deleted_at IS NULL ORDER BY d.created_at DESC LIMIT ?";
constexpr std::string_view kSessions =
    "SELECT ts.doc_id, ts.topic, ts.output_summary, ts.status, d.created_at, d.updated_at FROM think_session ts JOIN "
    "document d ON ts.doc_id = d.doc_id WHERE d.vault_id = ? AND d.deleted_at IS NULL ORDER BY d.updated_at DESC "
    "LIMIT ?";

}  // namespace

fs::path export_spool_directory(std::string_view files_dir) {
    return indexing::file_store_root(files_dir).parent_path() / "export-spool";
}

void clear_export_spool(const fs::path& directory) {
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("export-") && name.ends_with(".json")) {
            std::error_code removed;
            fs::remove(it->path(), removed);
        }
    }
}

Result<ExportFile, AppError> write_vault_export(db::Pool& pool, const VaultId& vault_id, const fs::path& directory) {
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) return export_failed(ec.message());
    ExportFile result{directory / ("export-" + new_uuid_v4() + ".json"), false};
    FileGuard guard(result.path);
    std::ofstream out(result.path, std::ios::binary | std::ios::trunc);
    if (!out) return export_failed("could not create the export file");

    const std::string exported_at = now_rfc3339();
    {
        auto conn = pool.acquire();
        if (!conn) return export_failed(conn.error().message);
        // One snapshot for the three lists; the connection goes back before the file is sent.
        auto tx = (*conn)->begin_read();
        if (!tx) return export_failed(tx.error().message);
        out << "{\"export_version\":\"1.0\",\"exported_at\":" << dump_json(Json(exported_at)) << ',';
        const bool notes_cut = TRY(write_list(**conn, out, "notes", kNotes, vault_id, note_object));
        out << ',';
        const bool sessions_cut = TRY(write_list(**conn, out, "sessions", kSessions, vault_id, session_object));
        out << ',';
        const bool sources_cut = TRY(write_list(**conn, out, "sources", kSources, vault_id, source_object));
        result.truncated = notes_cut || sessions_cut || sources_cut;
    }
    out << ",\"truncated\":" << (result.truncated ? "true" : "false") << '}';
    out.close();
    if (!out) return export_failed("could not write the export file");
    guard.release();
    return result;
}

}  // namespace lumeth::analytics
