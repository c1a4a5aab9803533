#include "lumeth/backend/routes/session_improvement.h"

#include "lumeth/backend/http/error_response.h"
#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/lib/request_helpers.h"
#include "lumeth/backend/services/session_conflicts.h"
#include "lumeth/backend/services/session_improvement/conflict_detection.h"
#include "lumeth/backend/services/session_improvement/promotion.h"
#include "lumeth/backend/services/sessions/detail.h"
#include "lumeth/backend/services/vault_access.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth {
namespace {

struct DetectConflictsRequest {
    std::string scope;
};
LUMETH_RECORD(DetectConflictsRequest, scope)

struct ConflictActionRequest {
    std::string action;
    std::optional<Json> resolution;  // null counts as absent
};
LUMETH_RECORD(ConflictActionRequest, action, resolution)

http::Rejection malformed(const std::string& error) {
    return http::Rejection{422, "Failed to deserialize the JSON body into the target type: " + error};
}

// The file-back body: `kind` may come under one of its other names (only one of them), and
// `tags`, when present, must be a list.
Result<session_improvement::FileBackRequest, http::Rejection> file_back_body(const http::Request& request) {
    auto doc = http::json_document(request);
    if (!doc) return std::unexpected(std::move(doc).error());
    if (doc->value.is_object()) {
        int names = 0;
        for (const char* name : {"kind", "insight_kind", "ck_subtype"}) {
            auto it = doc->value.find(name);
            if (it == doc->value.end()) continue;
            if (doc->duplicates.count(std::string("/") + name)) return std::unexpected(malformed("duplicate field `kind`"));
            if (++names > 1) return std::unexpected(malformed("duplicate field `kind`"));
            if (std::string_view(name) != "kind") {
                Json value = *it;
                doc->value.erase(name);
                doc->value["kind"] = std::move(value);
            }
        }
        auto tags = doc->value.find("tags");
        if (tags != doc->value.end() && tags->is_null())
            return std::unexpected(malformed("tags: invalid type: null, expected a sequence"));
    }
    auto body = decode_json<session_improvement::FileBackRequest>(*doc);
    if (!body) return std::unexpected(malformed(body.error()));
    return std::move(*body);
}

// 200 with the bundle's JSON form (the same for a created and a stored bundle), or the
// error's answer.
http::HandlerResult improvement_bundle_response(Result<session_improvement::ImprovementBundle, AppError> result) {
    if (!result) return std::unexpected(std::move(result).error());
    return http::Response::json_text(session_improvement::serialize_improvement_bundle(*result));
}

http::Response error_answer(unsigned status, std::string_view code, std::string_view message) {
    http::Response response = http::error_json_response(code, message);
    response.status = status;
    return response;
}

}  // namespace

void bind_session_improvement_routes(http::Router& router, const AppState& state,
                                     std::shared_ptr<const retrieval::RetrievalService> retrieval) {
    router.bind("detect_session_conflicts_handler", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<DetectConflictsRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        bool full_review = false;
        if (body.scope == "phase3")
            full_review = true;
        else if (body.scope != "phase2")
            return std::unexpected(AppError::bad_request("Invalid scope"));
        const VaultId vault(vault_id);
        TRY(sessions::require_live_session(*state.db, vault, session_id_of(request)));
        auto created = TRY(session_improvement::detect_session_conflicts(
            *state.db, router_of(state), vault, UserId(request.user_id()), session_id_of(request), full_review,
            request.stop));
        Json answer = Json::object();
        session_conflicts::serialize_conflict_list_field(answer, "conflicts", created);
        return http::Response::json(answer);
    });

    router.bind("list_session_conflicts", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto conflicts =
            TRY(session_conflicts::list_session_conflicts(*state.db, VaultId(vault_id), session_id_of(request)));
        Json answer = Json::object();
        session_conflicts::serialize_conflict_list_field(answer, "conflicts", conflicts);
        return http::Response::json(answer);
    });

    router.bind("act_on_session_conflict", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<ConflictActionRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(session_conflicts::act_on_session_conflict(*state.db, VaultId(vault_id), session_id_of(request),
                                                       request.param("conflict_id"), body.action, body.resolution));
        return http::Response::json(Json{{"success", true}});
    });

    router.bind("create_improvement_bundle", [state, retrieval](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        return improvement_bundle_response(session_improvement::create_improvement_bundle(
            state.db, VaultId(vault_id), UserId(request.user_id()), session_id_of(request), *retrieval,
            router_of(state), request.stop));
    });

    router.bind("latest_improvement_bundle", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        return improvement_bundle_response(
            session_improvement::latest_improvement_bundle(*state.db, VaultId(vault_id), session_id_of(request)));
    });

    router.bind("file_back_improvement_bundle", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(file_back_body(request));
        auto filed = session_improvement::file_back_improvement_result(*state.db, request.user_id(),
                                                                        session_id_of(request), body);
        if (!filed) {
            if (filed.error().unprocessable)
                return error_answer(422, "UNPROCESSABLE_ENTITY", *filed.error().unprocessable);
            auto [status, code, message] = http::api_error_status(*filed.error().error);
            return error_answer(status, code, message);
        }
        return http::Response::json(encode_json(*filed), 201);
    });
}

}  // namespace lumeth
