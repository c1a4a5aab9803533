// Project scopes, the one vocabulary of "which projects may a query look at": the request
// side (parse_scope into a ScopeFilter, then sql_in_placeholders into one SQL condition on
// a document's project column) and the session side (validate_scope_projects, then
// normalize_session_scope into the three stored values). Documents without a project are
// visible under every scope. Pure functions except validate_scope_projects, which reads
// the project table; all are safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"

namespace lumeth::scope {


struct Global {};
struct Project {
    std::string project_id;
};
struct Projects {
    std::vector<std::string> project_ids;  // request order, repeats kept; empty restricts nothing
};
struct All {};

using ScopeFilter = std::variant<Global, Project, Projects, All>;

// A column of the caller's statement, e.g. "d.project_id". Only a string constant can be
// one (the constructor runs at compile time), so no request text ever reaches the SQL.
class ProjectColumn {
public:
    consteval ProjectColumn(const char* name) : name_(name) {}
    std::string_view name() const { return name_; }

private:
    std::string_view name_;
};

// The condition and its values, bound in order at the condition's place.
struct SqlCondition {
    std::string sql;  // empty: add nothing
    std::vector<std::string> binds;
};

// Reads the request's scope_mode, project_id and project_ids (comma-separated). BadRequest
// "project_id is required when scope_mode=project", "project_ids is required when
// scope_mode=projects" or "Invalid scope_mode: '{}'. Expected: global, project, projects, all".
Result<ScopeFilter, AppError> parse_scope(const std::optional<std::string>& scope_mode,
                                          const std::optional<std::string>& project_id,
                                          const std::optional<std::string>& project_ids);

// Global "C IS NULL"; Project "(C = ? OR C IS NULL)"; Projects with n ids
// "(C IN (?, ...) OR C IS NULL)"; All and empty Projects nothing.
SqlCondition sql_in_placeholders(const ScopeFilter& filter, ProjectColumn column);

// The condition of a scope as a list filter sends it, without refusals: "global", and
// "project"/"projects" with their ids, as sql_in_placeholders gives them; a project mode
// without ids matches nothing ("1=0"); any other mode restricts nothing.
SqlCondition lenient_scope_condition(const std::optional<std::string>& scope_mode,
                                     const std::optional<std::string>& project_id,
                                     const std::optional<std::string>& project_ids, ProjectColumn column);

// The ids of a requested session scope, each checked with validate_project_assignment:
// trimmed, blanks skipped, input order and repeats kept; the first failure ends it.
Result<std::vector<std::string>, AppError> validate_scope_projects(db::Pool& pool, const VaultId& vault_id,
                                                                   const std::optional<std::vector<std::string>>& ids);

struct SessionScope {
    std::string scope_mode;
    std::optional<std::string> scope_project_ids;  // compact JSON array; none for "all" and "global"
    std::optional<std::string> project_id;         // the one project when exactly one is named
};

// The stored scope of a session from its requested mode (absent: "all") and checked ids.
Result<SessionScope, AppError> normalize_session_scope(const std::optional<std::string>& scope_mode,
                                                       const std::vector<std::string>& project_ids);

}  // namespace lumeth::scope
