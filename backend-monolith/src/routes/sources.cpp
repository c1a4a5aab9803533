#include "lumeth/backend/routes/sources.h"

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/services/sources.h"
#include "lumeth/backend/services/sources_ingest.h"
#include "lumeth/base/unicode.h"
#include "lumeth/backend/services/vault_access.h"

namespace lumeth {
namespace {

struct ListSourcesQuery {
    std::optional<std::string> type;
    std::optional<std::int32_t> limit;
    std::optional<std::int32_t> offset;
    std::optional<std::string> search;
    std::optional<std::string> scope_mode;
    std::optional<std::string> project_id;
    std::optional<std::string> project_ids;
};
LUMETH_RECORD(ListSourcesQuery, type, limit, offset, search, scope_mode, project_id, project_ids)

struct UpdateSourceMetadataRequest {
    std::optional<std::string> title;
    std::optional<std::string> description;
};
LUMETH_RECORD(UpdateSourceMetadataRequest, title, description)

struct IngestUrlRequest {
    std::string url;
    std::optional<std::string> project_id;
};
LUMETH_RECORD(IngestUrlRequest, url, project_id)

}  // namespace

void bind_sources_routes(http::Router& router, const AppState& state) {
    router.bind("ingest_url", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<IngestUrlRequest>(request));
        const std::string url(trim_white_space(body.url));
        if (url.empty()) return std::unexpected(AppError::bad_request("URL is required"));
        if (!url.starts_with("http://") && !url.starts_with("https://"))
            return std::unexpected(AppError::bad_request("Invalid URL format"));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto result = TRY(sources::ingest_url_source(*state.db, VaultId(vault_id), url, body.project_id));
        return http::Response::json(encode_json(result), 201);
    });

    router.bind("list_sources", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<ListSourcesQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        const auto [limit, offset] = sources::clamp_list_window(query.limit, query.offset);
        sources::SourceListFilter filter{std::move(query.type), std::move(query.search), std::move(query.scope_mode),
                                         std::move(query.project_id), std::move(query.project_ids)};
        auto list = TRY(sources::list_source_items(*state.db, VaultId(vault_id), filter, limit, offset));
        return http::Response::json(encode_json(list));
    });

    router.bind("get_source", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto item = TRY(sources::load_source_item(*state.db, VaultId(vault_id), request.param("source_id")));
        return http::Response::json(encode_json(item));
    });

    router.bind("update_source_metadata", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<UpdateSourceMetadataRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto updated = TRY(sources::update_source_metadata(*state.db, VaultId(vault_id), request.param("source_id"),
                                                           {std::move(body.title), std::move(body.description)}));
        return http::Response::json(encode_json(updated));
    });

    router.bind("reprocess_source", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto response =
            TRY(sources::reprocess_source(*state.db, state.files_dir, VaultId(vault_id), request.param("source_id")));
        return http::Response::json(encode_json(response));
    });

    router.bind("delete_source", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(sources::delete_source(*state.db, VaultId(vault_id), request.param("source_id")));
        return http::success_json_response(true);
    });
}

}  // namespace lumeth
