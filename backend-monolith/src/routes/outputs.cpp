#include "lumeth/backend/routes/outputs.h"

#include <algorithm>

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/lib/request_helpers.h"
#include "lumeth/backend/services/outputs.h"
#include "lumeth/backend/services/save_base.h"
#include "lumeth/backend/services/vault_access.h"
#include "lumeth/backend/services/writing_suggestions.h"
#include "lumeth/base/unicode.h"

namespace lumeth {
namespace {

struct CreateOutputRequest {
    std::string output_type;
    std::string title;
    std::optional<std::string> goal;
    std::optional<std::vector<std::string>> tags;  // absent: none; null is refused before decoding
    std::optional<std::string> project_id;
    std::optional<std::string> source_session_id;
};
LUMETH_RECORD(CreateOutputRequest, output_type, title, goal, tags, project_id, source_session_id)

struct ListOutputsQuery {
    std::optional<std::string> status;
    std::optional<std::string> output_type;
    std::optional<std::string> scope_mode;
    std::optional<std::string> project_id;
    std::optional<std::string> project_ids;
    std::optional<std::int32_t> limit;
    std::optional<std::int32_t> offset;
};
LUMETH_RECORD(ListOutputsQuery, status, output_type, scope_mode, project_id, project_ids, limit, offset)

// {"<member>": value}
Json wrapped(const char* member, Json value) {
    Json j = Json::object();
    j[member] = std::move(value);
    return j;
}

http::Response output_response(const outputs::OutputWithLatestVersion& output, unsigned status = 200) {
    return http::Response::json(wrapped("output", encode_json(output)), status);
}

// The output as GET /outputs/:output_id answers it.
Result<Json, AppError> read_output_answer(const AppState& state, const VaultId& vault_id, const DocId& output_id) {
    auto output = TRY(outputs::load_vault_output(*state.db, vault_id, output_id));
    return wrapped("output", encode_json(output));
}

// A title the way every output route takes it: trimmed, at most 500 characters.
Result<std::string, AppError> checked_title(std::string_view title, const char* empty_message) {
    std::string trimmed(trim_white_space(title));
    if (trimmed.empty()) return std::unexpected(AppError::bad_request(empty_message));
    TRY(max_length_error("title", trimmed, outputs::kMaxTitleChars));
    return trimmed;
}

}  // namespace

void bind_outputs_routes(http::Router& router, const AppState& state) {
    router.bind("create_output", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body_without_null_list<CreateOutputRequest>(request, "tags"));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        outputs::NewOutput output;
        output.title = TRY(checked_title(body.title, "Title is required"));
        // The goal goes into prompts and retrieval queries, so it is bounded like the title.
        if (body.goal) TRY(max_length_error("goal", *body.goal, outputs::kMaxGoalChars));
        auto type = outputs::parse_output_type(body.output_type);
        if (!type) return std::unexpected(AppError::bad_request("Invalid output_type: " + body.output_type));
        output.output_type = *type;
        output.goal = std::move(body.goal);
        output.tags = body.tags.value_or(std::vector<std::string>{});
        output.project_id = std::move(body.project_id);
        output.source_session_id = std::move(body.source_session_id);
        auto created = TRY(outputs::create_output(*state.db, VaultId(vault_id), output));
        return output_response(created, 201);
    });

    router.bind("list_outputs", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<ListOutputsQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        outputs::OutputFilter filter;
        if (query.status) {
            filter.status = outputs::parse_output_status(trim_white_space(*query.status));
            if (!filter.status)
                return std::unexpected(AppError::bad_request("Invalid status filter: " + *query.status));
        }
        if (query.output_type) {
            filter.output_type = outputs::parse_output_type(trim_white_space(*query.output_type));
            if (!filter.output_type)
                return std::unexpected(AppError::bad_request("Invalid output_type filter: " + *query.output_type));
        }
        const std::int32_t limit = std::clamp(query.limit.value_or(20), 1, 100);
        const std::int32_t offset = std::max(query.offset.value_or(0), 0);
        filter.scope = TRY(scope::parse_scope(query.scope_mode, query.project_id, query.project_ids));
        auto page = TRY(outputs::query_outputs(*state.db, VaultId(vault_id), filter, limit, offset));
        return http::Response::json(encode_json(page));
    });

    router.bind("writing_suggestions", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto suggestions = TRY(writing_suggestions::suggest(*state.db, VaultId(vault_id)));
        Json list = Json::array();
        for (const auto& suggestion : suggestions) list.push_back(writing_suggestions::suggestion_json(suggestion));
        return http::Response::json(wrapped("suggestions", std::move(list)));
    });

    router.bind("get_output", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto output = TRY(outputs::load_vault_output(*state.db, VaultId(vault_id), output_id_of(request)));
        return output_response(output);
    });

    router.bind("patch_output", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<outputs::UpdateOutputRequest>(request));
        TRY(save_base::check_field_names(body));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        const DocId output_id = output_id_of(request);
        TRY(outputs::load_vault_output(*state.db, VaultId(vault_id), output_id));
        if (body.title) body.title = TRY(checked_title(*body.title, "Title cannot be empty"));
        if (body.goal) TRY(max_length_error("goal", *body.goal, outputs::kMaxGoalChars));
        auto updated = outputs::update_output(*state.db, output_id, body);
        if (!updated)
            return refused_save(updated.error(), [&] { return read_output_answer(state, VaultId(vault_id), output_id); });
        return output_response(*updated);
    });

    router.bind("delete_output", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        const DocId output_id = output_id_of(request);
        TRY(outputs::load_vault_output(*state.db, VaultId(vault_id), output_id));
        TRY(outputs::delete_output(*state.db, output_id));
        return http::Response::json(wrapped("message", "Output deleted successfully"));
    });

    router.bind("create_version", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<outputs::CreateVersionRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        const DocId output_id = output_id_of(request);
        TRY(outputs::load_vault_output(*state.db, VaultId(vault_id), output_id));
        if (body.body) TRY(max_length_error("body", *body.body, outputs::kMaxVersionBodyChars));
        // A version saved by hand names no model and no prompt, whatever the client sends.
        body.model_id.reset();
        body.prompt_version.reset();
        auto version = outputs::create_output_version(*state.db, output_id, body);
        if (!version)
            return refused_save(version.error(), [&] { return read_output_answer(state, VaultId(vault_id), output_id); });
        return http::Response::json(wrapped("version", encode_json(*version)), 201);
    });

    router.bind("list_versions", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        const DocId output_id = output_id_of(request);
        TRY(outputs::load_vault_output(*state.db, VaultId(vault_id), output_id));
        auto versions = TRY(outputs::list_versions(*state.db, output_id));
        return http::Response::json(wrapped("versions", encode_json(versions)));
    });

    router.bind("get_version", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        const DocId output_id = output_id_of(request);
        TRY(outputs::load_vault_output(*state.db, VaultId(vault_id), output_id));
        auto version = TRY(outputs::get_version(*state.db, VaultId(vault_id), output_id, request.param("version_id")));
        return http::Response::json(wrapped("version", encode_json(version)));
    });
}

}  // namespace lumeth
