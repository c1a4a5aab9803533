#include "lumeth/backend/routes/projects.h"

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/lib/request_helpers.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/backend/services/projects.h"
#include "lumeth/backend/services/save_base.h"

namespace lumeth {
namespace {

struct ListProjectsQuery {
    std::optional<bool> include_archived;
};
LUMETH_RECORD(ListProjectsQuery, include_archived)

}  // namespace

void bind_project_routes(http::Router& router, const AppState& state) {
    router.bind("create_project", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<projects::CreateProjectRequest>(request));
        TRY(projects::check_project_name_length(body.name));
        if (body.description) TRY(projects::check_project_description_length(*body.description));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto project = TRY(projects::create_project(*state.db, VaultId(vault_id), body));
        return http::Response::json(encode_json(project), 201);
    });

    router.bind("list_projects", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<ListProjectsQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto items = TRY(projects::list_projects(*state.db, VaultId(vault_id), query.include_archived.value_or(false)));
        return http::Response::json(encode_json(projects::ProjectList{std::move(items)}));
    });

    router.bind("get_project", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto project = TRY(projects::get_project(*state.db, VaultId(vault_id), request.param("project_id")));
        return http::Response::json(encode_json(project));
    });

    router.bind("update_project", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<projects::UpdateProjectRequest>(request));
        if (body.name) TRY(projects::check_project_name_length(*body.name));
        if (body.description) TRY(projects::check_project_description_length(*body.description));
        TRY(save_base::check_field_names(body));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        const std::string& project_id = request.param("project_id");
        auto project = projects::update_project(*state.db, VaultId(vault_id), project_id, body);
        if (!project)
            return refused_save(project.error(), [&]() -> Result<Json, AppError> {
                return encode_json(TRY(projects::get_project(*state.db, VaultId(vault_id), project_id)));
            });
        return http::Response::json(encode_json(*project));
    });

    router.bind("archive_project", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(projects::archive_project(*state.db, VaultId(vault_id), request.param("project_id")));
        return http::success_json_response(true);
    });

    router.bind("unarchive_project", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(projects::unarchive_project(*state.db, VaultId(vault_id), request.param("project_id")));
        return http::success_json_response(true);
    });

    router.bind("delete_project", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(projects::delete_project(*state.db, VaultId(vault_id), request.param("project_id")));
        return http::success_json_response(true);
    });

    router.bind("get_project_overview", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto overview = TRY(projects::get_project_overview(*state.db, VaultId(vault_id), request.param("project_id")));
        return http::Response::json(encode_json(overview));
    });
}

}  // namespace lumeth
