// Projects of a vault and their lifecycle: the `Project` record and its loader, the field
// rules (name, description, colour, icon), creation, listing and update, archiving,
// deletion (documents detached, session scopes rewritten, one project-move job per
// touched document, all in one transaction), the overview counts, and the move of one
// document into a project or out of every project. Functions take the shared pool and are
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/services/save_base.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::projects {


inline constexpr std::size_t kMaxProjectNameChars = 200;
inline constexpr std::size_t kMaxProjectDescriptionChars = 2000;
inline constexpr std::size_t kMaxProjectIconChars = 16;

struct Project {
    std::string project_id;
    std::string vault_id;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> color;
    std::optional<std::string> icon;
    std::int32_t sort_order = 0;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> deleted_at;
    std::optional<std::string> archived_at;
};
LUMETH_RECORD(Project, project_id, vault_id, name, description, color, icon, sort_order, created_at, updated_at,
              deleted_at, archived_at)

struct ProjectList {
    std::vector<Project> items;
};
LUMETH_RECORD(ProjectList, items)

struct CreateProjectRequest {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> color;
    std::optional<std::string> icon;
};
LUMETH_RECORD(CreateProjectRequest, name, description, color, icon)

// Absent and null members keep the stored value.
// `base`: the stored values the changes were built on, each under the name of its member.
struct UpdateProjectRequest {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> color;
    std::optional<std::string> icon;
    std::optional<std::int32_t> sort_order;
    std::optional<save_base::FieldBase> base;
};
LUMETH_RECORD(UpdateProjectRequest, name, description, color, icon, sort_order, base)

struct ProjectOverview {
    std::int64_t note_count = 0;
    std::int64_t source_count = 0;
    std::int64_t decision_count = 0;
    std::int64_t output_count = 0;
    std::int64_t session_count = 0;
};
LUMETH_RECORD(ProjectOverview, note_count, source_count, decision_count, output_count, session_count)

// Field rules. The route stage (before the vault is resolved) checks the name's and the
// description's length; the validators below run in the service.
Result<void, AppError> check_project_name_length(std::string_view name);  // blank, then > 200 (trimmed)
Result<void, AppError> check_project_description_length(std::string_view description);  // > 2000 as sent
Result<std::string, AppError> validate_project_name(std::string_view name);
std::optional<std::string> validate_project_description(const std::optional<std::string>& description);
Result<std::optional<std::string>, AppError> validate_project_color(const std::optional<std::string>& color);
Result<std::optional<std::string>, AppError> validate_project_icon(const std::optional<std::string>& icon);

// The live project (archived ones included). NotFound "Project not found: {id}".
Result<Project, AppError> get_project(db::Connection& conn, const VaultId& vault_id, const std::string& project_id);
Result<Project, AppError> get_project(db::Pool& pool, const VaultId& vault_id, const std::string& project_id);

Result<Project, AppError> create_project(db::Pool& pool, const VaultId& vault_id, const CreateProjectRequest& request);
Result<std::vector<Project>, AppError> list_projects(db::Pool& pool, const VaultId& vault_id, bool include_archived);
// Reads, checks and writes in one IMMEDIATE transaction; a `base` member that differs from
// the project as read there gives save_base::changed_elsewhere() and nothing is written.
Result<Project, AppError> update_project(db::Pool& pool, const VaultId& vault_id, const std::string& project_id,
                                         const UpdateProjectRequest& request);

Result<void, AppError> archive_project(db::Pool& pool, const VaultId& vault_id, const std::string& project_id);
Result<void, AppError> unarchive_project(db::Pool& pool, const VaultId& vault_id, const std::string& project_id);
// Marks the project deleted, detaches its live documents, rewrites the scope of every live
// session naming it and queues one UpdateDocumentProjectPayload per touched document, all
// in one IMMEDIATE transaction: any failure leaves everything as it was and is reported.
Result<void, AppError> delete_project(db::Pool& pool, const VaultId& vault_id, const std::string& project_id);
Result<ProjectOverview, AppError> get_project_overview(db::Pool& pool, const VaultId& vault_id,
                                                       const std::string& project_id);
// Moves a live document of the vault into a project (checked by validate_project_assignment)
// or out of every project, and queues its UpdateDocumentProjectPayload, in one transaction.
Result<void, AppError> move_document_to_project(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id,
                                                const std::optional<std::string>& project_id);

}  // namespace lumeth::projects
