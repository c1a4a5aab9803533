/*
 * Binds the handlers that list, read, create, change and delete claims, replace their evidence and
 * entity links, and build an opinion profile. Input is decoded first, then the vault is resolved,
 * then the service runs with both vault and user id. Handlers that change data ask for a writable
 * vault, the others for a readable one. Creation has its own body reader because it treats null
 * lists more strictly than the general decoder.
 */
#include "lumeth/backend/routes/claims.h"

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/services/claims/read.h"
#include "lumeth/backend/services/claims/write.h"
#include "lumeth/backend/services/trust/opinion_profile.h"
#include "lumeth/backend/services/vault_access.h"

namespace lumeth {
namespace {

// Both filters are optional and are passed on as they are, absent ones included.
struct OpinionProfileQuery {
    std::optional<std::string> project_id;
    std::optional<std::string> scope;
};
LUMETH_RECORD(OpinionProfileQuery, project_id, scope)

// The creation body, with a JSON null in a list member refused like a wrong type (absent
// lists are empty; null is not).
Result<claims::CreateClaimInput, http::Rejection> create_claim_body(const http::Request& request) {
    // The parsed document is kept so that the null check and the decoding below work on the same
    // parse.
    auto doc = http::json_document(request);
    if (!doc) return std::unexpected(std::move(doc).error());
    // The number is the member's place when the body is sent as a JSON array instead of an object.
    // It has to follow the field order of CreateClaimInput: moving a field there means changing it
    // here.
    constexpr std::pair<const char*, std::size_t> kLists[] = {{"evidence", 8}, {"entity_ids", 9}};
    for (const auto& [member, position] : kLists) {
        const Json& value = doc->value;
        // An object is checked by name, an array by position. An array of nine elements with null
        // at index 8 is refused for "evidence"; one of eight elements passes, since 8 > 8 is false
        // and the list counts as absent. Any other kind of JSON value falls through to the
        // decoder.
        const bool null_member = value.is_object()
                                     ? value.contains(member) && value.at(member).is_null()
                                     : value.is_array() && value.size() > position && value.at(position).is_null();
        if (null_member)
            return std::unexpected(
                http::Rejection{422, std::string("Failed to deserialize the JSON body into the target type: ") +
                                         member + ": invalid type: null, expected a sequence"});
    }
    // Runs only after the null check; the remaining type errors become a 422 with the decoder's
    // own text.
    auto body = decode_json<claims::CreateClaimInput>(*doc);
    if (!body)
        return std::unexpected(
            http::Rejection{422, "Failed to deserialize the JSON body into the target type: " + body.error()});
    return std::move(*body);
}

}  // namespace

void bind_claims_routes(http::Router& router, const AppState& state) {
    router.bind("list_claims", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<claims::ClaimListQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        // The user id goes along with the vault id, so the service can tell callers apart within
        // one vault.
        auto page = TRY(claims::query_claims(*state.db, VaultId(vault_id), UserId(request.user_id()), query));
        return http::Response::json(encode_json(page));
    });

    router.bind("create_claim", [state](http::Request& request) -> http::HandlerResult {
        // A malformed body is reported before the vault lookup, so it gives the same 422 whether
        // or not the caller may write.
        auto body = TRY(create_claim_body(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto claim = TRY(claims::insert_claim(*state.db, VaultId(vault_id), UserId(request.user_id()), body));
        return http::Response::json(encode_json(claim));
    });

    router.bind("opinion_profile", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<OpinionProfileQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        // The scope comes before the project id here, the reverse of the record's order. Both are
        // optional strings, so the compiler would not notice a swap.
        auto profile = TRY(trust::build_opinion_profile(*state.db, VaultId(vault_id), UserId(request.user_id()),
                                                        query.scope, query.project_id));
        return http::Response::json(encode_json(profile));
    });

    router.bind("get_claim", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        // The claim id comes from the path, and the vault and user ids from the signed-in request,
        // so the path alone does not decide what is loaded.
        auto claim = TRY(claims::load_claim(*state.db, VaultId(vault_id), UserId(request.user_id()),
                                            ClaimId(request.param("claim_id"))));
        return http::Response::json(encode_json(claim));
    });

    router.bind("update_claim", [state](http::Request& request) -> http::HandlerResult {
        // The body holds the changes only; which claim they apply to is decided by the path.
        auto body = TRY(http::json_body<claims::UpdateClaimInput>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto claim = TRY(claims::apply_claim_update(*state.db, VaultId(vault_id), UserId(request.user_id()),
                                                    ClaimId(request.param("claim_id")), body));
        return http::Response::json(encode_json(claim));
    });

    router.bind("delete_claim", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(claims::delete_claim(*state.db, VaultId(vault_id), UserId(request.user_id()),
                                 ClaimId(request.param("claim_id"))));
        // There is no claim left to return, so the answer is a bare success value.
        return http::success_json_response(true);
    });

    router.bind("replace_claim_evidence", [state](http::Request& request) -> http::HandlerResult {
        // The body is the JSON array itself, not an object holding it. It is decoded in full
        // first, so one bad item refuses the request before the service is called.
        auto items = TRY(http::json_body<std::vector<claims::CreateClaimEvidenceInput>>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto evidence = TRY(claims::replace_claim_evidence(*state.db, VaultId(vault_id), UserId(request.user_id()),
                                                           ClaimId(request.param("claim_id")), items));
        return http::Response::json(encode_json(evidence));
    });

    router.bind("replace_claim_entity_links", [state](http::Request& request) -> http::HandlerResult {
        auto items = TRY(http::json_body<std::vector<claims::ClaimEntityLinkInput>>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        // Works like the evidence handler above, with link items; the answer is the links the
        // service returns.
        auto links = TRY(claims::replace_claim_entity_links(*state.db, VaultId(vault_id), UserId(request.user_id()),
                                                            ClaimId(request.param("claim_id")), items));
        return http::Response::json(encode_json(links));
    });
}

}  // namespace lumeth
