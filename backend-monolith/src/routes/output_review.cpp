#include "lumeth/backend/routes/output_review.h"

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/lib/request_helpers.h"
#include "lumeth/backend/services/output_conflicts.h"
#include "lumeth/backend/services/output_review/claims.h"
#include "lumeth/backend/services/output_review/trigger.h"
#include "lumeth/backend/services/output_review/voice.h"
#include "lumeth/backend/services/vault_access.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth {
namespace {

struct DismissClaimRequest {
    std::string signature;
};
LUMETH_RECORD(DismissClaimRequest, signature)

struct ListConflictsQuery {
    std::optional<std::string> status;
};
LUMETH_RECORD(ListConflictsQuery, status)

struct ResolveConflictRequest {
    Json resolution;
};
LUMETH_RECORD(ResolveConflictRequest, resolution)

// The trigger body: an object, or an array holding the value of `force` (not an empty one).
Result<bool, http::Rejection> trigger_force(const http::Request& request) {
    auto doc = TRY(http::json_document(request));
    if (doc.value.is_array() && doc.value.empty())
        return std::unexpected(http::Rejection{
            422, "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct "
                 "TriggerReviewRequest with 1 element"});
    auto body = decode_json<output_review::TriggerReviewRequest>(doc);
    if (!body)
        return std::unexpected(
            http::Rejection{422, "Failed to deserialize the JSON body into the target type: " + body.error()});
    return body->force.value_or(false);
}

// A candidate's kind must be one of the three words, like any other member of the wrong value.
Result<output_review::ConfirmClaimRequest, http::Rejection> confirm_body(const http::Request& request) {
    auto body = TRY(http::json_body<output_review::ConfirmClaimRequest>(request));
    const std::string& kind = body.candidate.kind;
    if (kind != "principle" && kind != "belief" && kind != "preference")
        return std::unexpected(http::Rejection{
            422, "Failed to deserialize the JSON body into the target type: candidate.kind: unknown variant `" + kind +
                     "`, expected one of `principle`, `belief`, `preference`"});
    return body;
}

Json object_of(const char* first, Json first_value, const char* second, Json second_value) {
    Json j = Json::object();
    j[first] = std::move(first_value);
    j[second] = std::move(second_value);
    return j;
}

}  // namespace

void bind_output_review_routes(http::Router& router, const AppState& state) {
    router.bind("trigger_output_review", [state](http::Request& request) -> http::HandlerResult {
        const bool force = TRY(trigger_force(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto result = TRY(output_review::trigger_output_review(*state.db, router_of(state), VaultId(vault_id),
                                                               UserId(request.user_id()), output_id_of(request), force));
        return http::Response::json(output_review::trigger_result_json(result));
    });

    router.bind("get_output_review", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto summary = TRY(output_review::get_output_review(*state.db, VaultId(vault_id), output_id_of(request)));
        return http::Response::json(encode_json(summary));
    });

    router.bind("get_review_claims", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto review = TRY(output_review::get_claim_review(*state.db, router_of(state), VaultId(vault_id),
                                                          UserId(request.user_id()), output_id_of(request)));
        return http::Response::json(object_of("candidates", output_review::claim_candidates_to_value(review.candidates),
                                              "review_input_hash", review.review_input_hash));
    });

    router.bind("confirm_review_claim", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(confirm_body(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto confirmed =
            TRY(output_review::confirm_claim(*state.db, VaultId(vault_id), output_id_of(request), body));
        return http::Response::json(encode_json(confirmed), 201);
    });

    router.bind("dismiss_review_claim", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<DismissClaimRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(output_review::dismiss_claim(*state.db, VaultId(vault_id), UserId(request.user_id()),
                                         output_id_of(request), body.signature));
        return http::Response::empty(204);
    });

    router.bind("get_voice_review", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto review = TRY(output_review::get_voice_review(*state.db, router_of(state), VaultId(vault_id),
                                                          UserId(request.user_id()), output_id_of(request)));
        return http::Response::json(object_of("findings", output_review::voice_findings_to_value(review.findings),
                                              "review_input_hash", review.review_input_hash));
    });

    router.bind("list_output_conflicts", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<ListConflictsQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto conflicts = TRY(
            output_conflicts::list_output_conflicts(*state.db, VaultId(vault_id), output_id_of(request), query.status));
        Json j = Json::object();
        j["conflicts"] = encode_json(conflicts);
        return http::Response::json(j);
    });

    router.bind("resolve_output_conflict", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<ResolveConflictRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto conflict = TRY(output_conflicts::resolve_output_conflict(
            *state.db, VaultId(vault_id), output_id_of(request), request.param("conflict_id"), body.resolution));
        return http::Response::json(encode_json(conflict));
    });

    router.bind("dismiss_output_conflict", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto conflict = TRY(output_conflicts::dismiss_output_conflict(*state.db, VaultId(vault_id),
                                                                      output_id_of(request),
                                                                      request.param("conflict_id")));
        return http::Response::json(encode_json(conflict));
    });
}

}  // namespace lumeth
