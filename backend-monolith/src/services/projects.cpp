/*
 * Manages the projects of a vault and the assignment of documents to them. Input is normalised by
 * the validate functions before it is stored, and reads and changes are limited to the given vault
 * and to rows without a deletion time. Deletion is a mark on the row. Removing a project or moving
 * a document also changes which project the document's vectors must carry, so a job for each
 * affected document is queued in the same transaction. Archived projects remain readable and
 * editable and are left out only of the default listing.
 */
#include "lumeth/backend/services/projects.h"

#include <algorithm>
#include <unordered_map>

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/lib/request_helpers.h"
#include "lumeth/backend/services/area_hooks.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/backend/services/sessions/store.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::projects {
namespace {

// Returns the bare error wrapper, which converts to a Result of any value type, so functions
// returning a Project and functions returning nothing can share it.
std::unexpected<AppError> not_found(const std::string& project_id) {
    return std::unexpected(AppError::not_found("Project not found: " + project_id));
}

// Ends with a space because callers append their WHERE clause directly.
constexpr std::string_view kProjectSelect =
    "SELECT project_id, vault_id, name, description, color, icon, sort_order, created_at, updated_at, deleted_at, "
    "archived_at FROM project ";

// Compares ranges because std::isxdigit is undefined for negative char values, which bytes outside
// ASCII can have.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Archive and unarchive: one UPDATE whose changed-row count tells whether the project lives.
template <typename... Args>
Result<void, AppError> stamp_project(db::Pool& pool, std::string_view sql, std::string_view failure,
                                     const std::string& project_id, const Args&... args) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error(failure, conn.error());
    // The arguments are bound in the order given, so they must follow the question marks of the
    // statement.
    auto changed = (*conn)->execute(sql, args...);
    if (!changed) return lumeth::internal_error(failure, changed.error());
    // No changed row means that the id is unknown, belongs to another vault or is already deleted;
    // the caller gets the same answer for all three.
    if (*changed == 0) return not_found(project_id);
    return {};
}

// Documents touched by a deletion, each with the project its vectors must carry, in the
// order they were first met.
class PendingMoves {
public:
    // A repeated id replaces the target but keeps its first position. Setting d1 to none, d2 to
    // none and then d1 to p2 leaves d1 with p2, followed by d2 with none.
    void set(const std::string& doc_id, std::optional<std::string> project_id) {
        // The size before the append is the position that the new entry will take. For a known id
        // try_emplace leaves the stored position alone.
        auto [it, inserted] = index_.try_emplace(doc_id, entries_.size());
        if (inserted)
            entries_.emplace_back(doc_id, std::move(project_id));
        else
            entries_[it->second].second = std::move(project_id);
    }
    const std::vector<std::pair<std::string, std::optional<std::string>>>& entries() const { return entries_; }

private:
    // Maps a document id to its position in entries_. Positions stay valid because entries are
    // appended and never removed or reordered.
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::pair<std::string, std::optional<std::string>>> entries_;
};

}  // namespace

// Measures the trimmed name, the form that gets stored, so outer white space does not count.
// validate_project_name does not test the length, which is why this check exists beside it.
Result<void, AppError> check_project_name_length(std::string_view name) {
    const std::string_view trimmed = trim_white_space(name);
    if (trimmed.empty()) return std::unexpected(AppError::bad_request("Project name is required"));
    return max_length_error("name", trimmed, kMaxProjectNameChars);
}

// Unlike the name, the description is measured as sent, outer white space included.
Result<void, AppError> check_project_description_length(std::string_view description) {
    return max_length_error("description", description, kMaxProjectDescriptionChars);
}

Result<std::string, AppError> validate_project_name(std::string_view name) {
    const std::string_view trimmed = trim_white_space(name);
    if (trimmed.empty()) return std::unexpected(AppError::bad_request("Project name is required"));
    return std::string(trimmed);
}

std::optional<std::string> validate_project_description(const std::optional<std::string>& description) {
    return trim_optional(description);
}

// Brings accepted colours to one form, a # and lower-case digits: "3B82F6" becomes "#3b82f6" and
// "#ABC" becomes "#abc". Short values are not expanded to six digits.
Result<std::optional<std::string>, AppError> validate_project_color(const std::optional<std::string>& color) {
    auto trimmed = trim_optional(color);
    if (!trimmed) return std::optional<std::string>{};
    std::string_view digits = *trimmed;
    // Removes one # at most. "##abc" therefore leaves "#abc", which has four characters and fails
    // the length test.
    if (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
    const bool valid = (digits.size() == 3 || digits.size() == 6) &&
                       std::all_of(digits.begin(), digits.end(), [](char c) { return is_hex_digit(c); });
    if (!valid) return std::unexpected(AppError::bad_request("Project color must be a hex value like #3b82f6 or #abc"));
    std::string out = "#";
    // The distance between the cases is 32 in ASCII, so 'B' (66) becomes 'b' (98). Digits and
    // lower-case letters pass through unchanged.
    for (char c : digits) out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c + ('a' - 'A')) : c);
    return std::optional<std::string>(std::move(out));
}

Result<std::optional<std::string>, AppError> validate_project_icon(const std::optional<std::string>& icon) {
    auto trimmed = trim_optional(icon);
    if (!trimmed) return std::optional<std::string>{};
    // Unlike the name and the description, the icon has its length tested right here, after
    // trimming.
    if (char_count(*trimmed) > kMaxProjectIconChars)
        return std::unexpected(AppError::bad_request("Project icon too long (max " +
                                                     std::to_string(kMaxProjectIconChars) + " characters)"));
    return trimmed;
}

// Finds archived projects too, since the query excludes only deleted ones. Taking a connection
// lets a caller run the lookup inside its own transaction, as update_project does.
Result<Project, AppError> get_project(db::Connection& conn, const VaultId& vault_id, const std::string& project_id) {
    auto stmt = conn.prepare(std::string(kProjectSelect) +
                             "WHERE project_id = ? AND vault_id = ? AND deleted_at IS NULL");
    if (!stmt) return lumeth::database_error(stmt.error());
    stmt->bind_all(project_id, vault_id.str());
    auto row = stmt->step();
    if (!row) return lumeth::database_error(row.error());
    if (!*row) return not_found(project_id);
    return db::read_row<Project>(*stmt);
}

Result<Project, AppError> get_project(db::Pool& pool, const VaultId& vault_id, const std::string& project_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    return get_project(**conn, vault_id, project_id);
}

// All input is validated before a connection is taken, so a bad name, colour or icon costs no
// database work.
Result<Project, AppError> create_project(db::Pool& pool, const VaultId& vault_id, const CreateProjectRequest& request) {
    // The answer is the row as written; nothing else fills it in.
    Project project;
    project.project_id = new_uuid_v4();
    project.vault_id = vault_id.str();
    project.name = TRY(validate_project_name(request.name));
    project.description = validate_project_description(request.description);
    project.color = TRY(validate_project_color(request.color));
    project.icon = TRY(validate_project_icon(request.icon));
    project.created_at = now_rfc3339();
    project.updated_at = project.created_at;

    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    // The new project goes after the last live one: orders 1, 2 and 5 give 6. Archived projects
    // count and deleted ones do not. In an empty vault MAX is NULL, COALESCE makes it 0 and the
    // result is 1.
    auto position = (*conn)->query_int(
        "SELECT COALESCE(MAX(sort_order), 0) + 1 FROM project WHERE vault_id = ? AND deleted_at IS NULL", vault_id.str());
    if (!position) return lumeth::database_error(position.error());
    project.sort_order = static_cast<std::int32_t>(position->value_or(1));
    if (auto r = (*conn)->execute(
            "INSERT INTO project (project_id, vault_id, name, description, color, icon, sort_order, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            project.project_id, project.vault_id, project.name, project.description, project.color, project.icon,
            project.sort_order, project.created_at, project.updated_at);
        !r)
        return lumeth::internal_error("Failed to create project: ", r.error());
    return project;
}

// When archived projects are included, the first sort key is 0 for active and 1 for archived rows,
// so active ones lead. Within each group sort_order decides, and equal orders put the newest
// first.
Result<std::vector<Project>, AppError> list_projects(db::Pool& pool, const VaultId& vault_id, bool include_archived) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto stmt = (*conn)->prepare(
        include_archived
            ? std::string(kProjectSelect) +
                  "WHERE vault_id = ? AND deleted_at IS NULL ORDER BY archived_at IS NOT NULL, sort_order ASC, "
                  "created_at DESC"
            : std::string(kProjectSelect) +
                  "WHERE vault_id = ? AND deleted_at IS NULL AND archived_at IS NULL ORDER BY sort_order ASC, "
                  "created_at DESC");
    if (!stmt) return lumeth::database_error(stmt.error());
    stmt->bind_all(vault_id.str());
    std::vector<Project> projects;
    while (true) {
        // A step has three outcomes: an error, which discards the rows read so far, a row, or the
        // end of the results.
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        if (!*row) break;
        projects.push_back(db::read_row<Project>(*stmt));
    }
    return projects;
}

// Members absent from the request keep their stored value. The read, the check against the
// caller's base and the write share one transaction, so the row cannot change between them.
Result<Project, AppError> update_project(db::Pool& pool, const VaultId& vault_id, const std::string& project_id,
                                         const UpdateProjectRequest& request) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    Project current = TRY(get_project(**conn, vault_id, project_id));
    // The comparison needs the row as stored, so it must come before the assignments below.
    TRY(save_base::check_fields(request.base, encode_json(current)));
    if (request.name) current.name = TRY(validate_project_name(*request.name));
    if (request.description) current.description = validate_project_description(request.description);
    if (request.color) current.color = TRY(validate_project_color(request.color));
    if (request.icon) current.icon = TRY(validate_project_icon(request.icon));
    if (request.sort_order) current.sort_order = *request.sort_order;
    current.updated_at = now_rfc3339();
    // Writes all editable columns, including those the request left out; these get back the values
    // read under the same lock.
    auto changed = (*conn)->execute(
        "UPDATE project\n SET name = ?, description = ?, color = ?, icon = ?, sort_order = ?, updated_at = ?\n "
        "WHERE project_id = ? AND vault_id = ? AND deleted_at IS NULL",
        current.name, current.description, current.color, current.icon, current.sort_order, current.updated_at,
        project_id, vault_id.str());
    if (!changed) return lumeth::internal_error("Failed to update project: ", changed.error());
    if (*changed == 0) return not_found(project_id);  // deleted meanwhile
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return current;
}

// The same time goes into archived_at and updated_at. Archiving a project that is already archived
// succeeds and replaces its archive time.
Result<void, AppError> archive_project(db::Pool& pool, const VaultId& vault_id, const std::string& project_id) {
    const std::string now = now_rfc3339();
    return stamp_project(pool,
                         "UPDATE project SET archived_at = ?, updated_at = ? WHERE project_id = ? AND vault_id = ? AND "
                         "deleted_at IS NULL",
                         "Failed to archive project: ", project_id, now, now, project_id, vault_id.str());
}

Result<void, AppError> unarchive_project(db::Pool& pool, const VaultId& vault_id, const std::string& project_id) {
    const std::string now = now_rfc3339();
    // The first project_id serves the not-found message; the values after it are bound to the
    // statement.
    return stamp_project(pool,
                         "UPDATE project SET archived_at = NULL, updated_at = ? WHERE project_id = ? AND vault_id = ? "
                         "AND deleted_at IS NULL",
                         "Failed to unarchive project: ", project_id, now, project_id, vault_id.str());
}

// Marks the project first, then frees its documents, then lets other areas follow, and queues the
// jobs last, when the final target of each document is known. All of it commits at once, so a
// failure on the way leaves the project and its documents as they were.
Result<void, AppError> delete_project(db::Pool& pool, const VaultId& vault_id, const std::string& project_id) {
    const std::string now = now_rfc3339();
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    db::Connection& c = **conn;

    // The test on deleted_at makes a second deletion report not found and not overwrite the first
    // deletion time.
    auto marked = c.execute(
        "UPDATE project SET deleted_at = ?, updated_at = ? WHERE project_id = ? AND vault_id = ? AND deleted_at IS NULL",
        now, now, project_id, vault_id.str());
    if (!marked) return lumeth::internal_error("Failed to delete project: ", marked.error());
    if (*marked == 0) return not_found(project_id);

    PendingMoves pending;
    // No project is the starting target for the vectors of each document taken out of the project.
    for (const auto& doc_id : TRY(documents::clear_project_documents(c, vault_id, project_id, now)))
        pending.set(doc_id, std::nullopt);
    // Other areas' rows scoped to the project (sessions) follow it.
    for (const auto& hook : area_hooks().project_removal)
        for (auto& move : TRY(hook(c, vault_id, project_id, now))) pending.set(move.doc_id, std::move(move.project_id));

    // Each document appears once in the entries, so it gets a single job with its final target.
    // Queuing through the transaction means that a job exists only if the deletion commits.
    for (const auto& [doc_id, target] : pending.entries())
        TRY(jobs::enqueue_job_in_tx(*tx, jobs::UpdateDocumentProjectPayload{doc_id, target}, vault_id.str()));
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return {};
}

Result<ProjectOverview, AppError> get_project_overview(db::Pool& pool, const VaultId& vault_id,
                                                       const std::string& project_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    // Called for its error alone: an unknown or deleted project is reported as not found and does
    // not appear as an overview full of zeros.
    TRY(get_project(**conn, vault_id, project_id));
    const auto counts = TRY(documents::count_project_documents(**conn, vault_id, project_id));
    const auto session_count = TRY(sessions::count_project_sessions(**conn, vault_id, project_id));
    // The values are matched to the members by position, so this order must follow the declaration
    // of ProjectOverview.
    return ProjectOverview{counts.notes, counts.sources, counts.decisions, counts.outputs, session_count};
}

Result<void, AppError> move_document_to_project(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id,
                                                const std::optional<std::string>& project_id) {
    // The move and its job commit together, so the vectors never stay under the old
    // project while the document has left it.
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    db::Connection& c = **conn;
    auto found = TRY(documents::find_live_document(c, doc_id.str()));
    // The lookup takes no vault, so the vault is compared here. A document of another vault gets
    // the same answer as one that does not exist.
    if (!found || found->vault_id != vault_id.str())
        return std::unexpected(AppError::not_found("Document not found: " + doc_id.str()));
    const std::string now = now_rfc3339();
    // Checked under the write lock, so the project cannot be deleted between this check and the
    // assignment. The document and its job both use the returned target, not the raw request
    // value, and so agree.
    const auto target = TRY(notes::validate_project_assignment(c, vault_id, project_id));
    TRY(documents::set_document_project(c, vault_id, doc_id.str(), target, now));
    TRY(jobs::enqueue_job_in_tx(*tx, jobs::UpdateDocumentProjectPayload{doc_id.str(), target}, vault_id.str()));
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return {};
}

}  // namespace lumeth::projects
