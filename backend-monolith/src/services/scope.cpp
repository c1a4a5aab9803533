/*
 * Converts scope parameters from requests into typed filters, and those filters into SQL
 * conditions with bound values. Strict parsing rejects unknown modes and missing ids, while the
 * lenient path never returns an error and picks a condition instead. Project filters also admit
 * rows whose project column is null, so global items show up inside a project. Session scopes are
 * handled separately and normalized into a mode, an optional single project and a JSON list of
 * ids.
 */
#include "lumeth/backend/services/scope.h"

#include <type_traits>

#include "lumeth/backend/services/notes.h"
#include "lumeth/base/json.h"
#include "lumeth/base/unicode.h"

namespace lumeth::scope {

// A missing or blank mode means All. Ids are read only in the mode that needs them, so a
// project_id sent along with mode "global" is ignored.
Result<ScopeFilter, AppError> parse_scope(const std::optional<std::string>& scope_mode,
                                          const std::optional<std::string>& project_id,
                                          const std::optional<std::string>& project_ids) {
    const std::string_view mode = scope_mode ? trim_white_space(*scope_mode) : std::string_view{};
    if (mode.empty() || mode == "all") return All{};
    if (mode == "global") return Global{};
    if (mode == "project") {
        auto id = trim_optional(project_id);
        if (!id) return std::unexpected(AppError::bad_request("project_id is required when scope_mode=project"));
        return Project{std::move(*id)};
    }
    if (mode == "projects") {
        auto ids = split_trimmed(project_ids.value_or(""), ',');
        if (ids.empty()) return std::unexpected(AppError::bad_request("project_ids is required when scope_mode=projects"));
        return Projects{std::move(ids)};
    }
    return std::unexpected(AppError::bad_request("Invalid scope_mode: '" + std::string(mode) +
                                                 "'. Expected: global, project, projects, all"));
}

// Ids are never put into the SQL text, only placeholders are: two ids produce two placeholders,
// and the values must be bound in the returned order. The column name is concatenated, and comes
// from ProjectColumn. All yields an empty condition.
SqlCondition sql_in_placeholders(const ScopeFilter& filter, ProjectColumn column) {
    const std::string c(column.name());
    return std::visit(
        [&](const auto& f) -> SqlCondition {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, Global>) {
                return {c + " IS NULL", {}};
            } else if constexpr (std::is_same_v<F, Project>) {
                return {"(" + c + " = ? OR " + c + " IS NULL)", {f.project_id}};
            } else if constexpr (std::is_same_v<F, Projects>) {
                if (f.project_ids.empty()) return {};
                return {"(" + c + " IN (" + db::placeholders(f.project_ids.size()) + ") OR " + c + " IS NULL)",
                        f.project_ids};
            } else {
                return {};
            }
        },
        filter);
}

SqlCondition lenient_scope_condition(const std::optional<std::string>& scope_mode,
                                     const std::optional<std::string>& project_id,
                                     const std::optional<std::string>& project_ids, ProjectColumn column) {
    // Stays unset for all, for unknown modes and for project modes without usable ids; the checks
    // at the end tell these cases apart. The mode is compared exactly here, without the trimming
    // that parse_scope does.
    std::optional<ScopeFilter> scoped;
    if (scope_mode == "global") {
        scoped = Global{};
    } else if (scope_mode == "project") {
        if (auto id = trim_optional(project_id)) scoped = Project{std::move(*id)};
    } else if (scope_mode == "projects") {
        if (auto ids = split_trimmed(project_ids.value_or(""), ','); !ids.empty()) scoped = Projects{std::move(ids)};
    }
    if (scoped) return sql_in_placeholders(*scoped, column);
    // A project mode without ids must match no rows; falling through to the empty condition would
    // widen the query to everything.
    if (scope_mode == "project" || scope_mode == "projects") return {"1=0", {}};
    return {};
}

// Returns an empty list without taking a connection when no ids are given. The first id that fails
// validation ends the call with its error, and an id that validates to no project is left out.
Result<std::vector<std::string>, AppError> validate_scope_projects(db::Pool& pool, const VaultId& vault_id,
                                                                   const std::optional<std::vector<std::string>>& ids) {
    std::vector<std::string> accepted;
    if (!ids) return accepted;
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    for (const auto& id : *ids) {
        auto checked = TRY(notes::validate_project_assignment(**conn, vault_id, id));
        if (checked) accepted.push_back(std::move(*checked));
    }
    return accepted;
}

Result<SessionScope, AppError> normalize_session_scope(const std::optional<std::string>& scope_mode,
                                                       const std::vector<std::string>& project_ids) {
    // An absent mode becomes "all", but a blank one stays empty. The two differ once ids are
    // given: "all" is rejected, while a blank mode is accepted and the number of ids decides.
    const std::string mode(scope_mode ? trim_white_space(*scope_mode) : std::string_view("all"));
    auto invalid = [&] {
        return std::unexpected(
            AppError::bad_request("Invalid scope_mode: " + mode + ". Expected all, global, project, or projects"));
    };
    SessionScope scope;
    if (project_ids.empty()) {
        if (mode == "all" || mode.empty()) {
            scope.scope_mode = "all";
        } else if (mode == "global") {
            scope.scope_mode = "global";
        } else if (mode == "project" || mode == "projects") {
            return std::unexpected(
                AppError::bad_request("scope_project_ids is required when scope_mode targets projects"));
        } else {
            return invalid();
        }
        return scope;
    }
    if (mode == "all" || mode == "global")
        return std::unexpected(AppError::bad_request("scope_project_ids cannot be used with all/global scope"));
    if (!mode.empty() && mode != "project" && mode != "projects") return invalid();
    Json list = Json::array();
    for (const auto& id : project_ids) list.push_back(id);
    scope.scope_project_ids = dump_json(list);
    // The count overrides the given mode: "projects" with one id is stored as "project" with
    // project_id set, and "project" with two ids is stored as "projects" with project_id unset.
    if (project_ids.size() == 1) {
        scope.scope_mode = "project";
        scope.project_id = project_ids.front();
    } else {
        scope.scope_mode = "projects";
    }
    return scope;
}

}  // namespace lumeth::scope
