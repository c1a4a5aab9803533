/*
 * Attaches a handler to each named graph route and turns every request into calls on the entity,
 * relation, graph view, timeline, refactor and preference services. A handler parses its body or
 * query first, then resolves the caller's vault from the user id, then calls a service, and TRY
 * ends it early with the error as soon as one of these steps fails. Handlers that change vault
 * data go through resolve_writable_vault, while the reading ones use resolve_user_vault. Entity
 * ids from the path are checked against that vault before services that take no vault id are
 * called. The handlers share no state beyond the AppState each of them captures, and
 * bind_graph_routes is the entry that binds them all.
 */
#include "lumeth/backend/routes/graph.h"

#include <algorithm>

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/lib/request_helpers.h"
#include "lumeth/backend/services/entities/alias_suggestions.h"
#include "lumeth/backend/services/entities/listing.h"
#include "lumeth/backend/services/entities/merge.h"
#include "lumeth/backend/services/entities/store.h"
#include "lumeth/backend/services/entities/write.h"
#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/bridges.h"
#include "lumeth/backend/services/graph_refactor/execution.h"
#include "lumeth/backend/services/graph_refactor/quality.h"
#include "lumeth/backend/services/graph_refactor/store.h"
#include "lumeth/backend/services/graph_refactor/undo.h"
#include "lumeth/backend/services/preferences.h"
#include "lumeth/backend/services/relations/graph_view.h"
#include "lumeth/backend/services/relations/listing.h"
#include "lumeth/backend/services/relations/write.h"
#include "lumeth/backend/services/timeline/timeline.h"
#include "lumeth/backend/services/retrieval/records.h"
#include "lumeth/backend/services/vault_access.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::http {

// Query parameters carry the exact words.
template <>
struct QueryCodec<entities::EntityType> {
    // Needed by ListEntitiesQuery, whose entity_type arrives as text. An unknown word comes back
    // as the reader's own message, not as a default type. The specialisation has to stand before
    // the first use of query_params on such a record, or the compiler would already have settled
    // on the general template.
    static Result<entities::EntityType, std::string> decode(std::string_view text) {
        return entities::read_entity_type_word(text);
    }
};
// The same arrangement for the status filter of ListRelationsQuery.
template <>
struct QueryCodec<entities::RelationStatus> {
    static Result<entities::RelationStatus, std::string> decode(std::string_view text) {
        return entities::read_relation_status_word(text);
    }
};

}  // namespace lumeth::http

namespace lumeth {
namespace {

using entities::EntityType;
using entities::MutationResponse;
using entities::RelationStatus;
using retrieval::NonNull;

// Page size used by clamp_page when the caller sends no limit.
constexpr std::int32_t kDefaultPage = 20;
// Upper bound for both listings. A larger limit is lowered to this value, not refused.
constexpr std::int32_t kMaxPage = 100;

// --- requests ------------------------------------------------------------------------------

struct CreateEntityRequest {
    std::string canonical_name;
    EntityType entity_type = EntityType::Other;
};
// The member names are given a second time here, so adding or renaming a field means editing the
// struct and this list together.
LUMETH_RECORD(CreateEntityRequest, canonical_name, entity_type)

struct UpdateEntityRequest {
    // Absent means "leave as it is stored" as far as the handler is concerned: the name checks are
    // skipped and the empty optional is handed on to apply_entity_update.
    std::optional<std::string> canonical_name;
    std::optional<EntityType> entity_type;
    // The revision the caller built the change on. A mismatch is reported by apply_entity_update,
    // and update_entity then sends the stored entity along with the refusal.
    std::optional<std::int32_t> expected_revision;
};
LUMETH_RECORD(UpdateEntityRequest, canonical_name, entity_type, expected_revision)

struct AddAliasRequest {
    std::string alias;
    NonNull<std::string> language_code;  // absent: "en"; null is refused
    NonNull<bool> is_verified;           // absent: false; null is refused
};
LUMETH_RECORD(AddAliasRequest, alias, language_code, is_verified)

struct MergeEntitiesRequest {
    // The handler passes these two to merge_entities in the opposite order, target first, so take
    // care when touching either side.
    std::string source_entity_id;
    std::string target_entity_id;
};
LUMETH_RECORD(MergeEntitiesRequest, source_entity_id, target_entity_id)

struct SetVisibilityRequest {
    // One flag drives both directions: true leads to hide_entity, false to unhide_entity.
    bool hidden = false;
};
LUMETH_RECORD(SetVisibilityRequest, hidden)

struct CreateRelationRequest {
    std::string from_entity_id;
    std::string relation_type;
    std::string to_entity_id;
    std::optional<float> confidence;
};
LUMETH_RECORD(CreateRelationRequest, from_entity_id, relation_type, to_entity_id, confidence)

struct UpdateRelationStatusRequest {
    RelationStatus status = RelationStatus::Inferred;
    // Handed on to update_relation_status, which returns the revision that goes into the answer.
    std::optional<std::int32_t> expected_revision;
};
LUMETH_RECORD(UpdateRelationStatusRequest, status, expected_revision)

struct AddEvidenceRequest {
    std::string anchor_id;
};
LUMETH_RECORD(AddEvidenceRequest, anchor_id)

struct ListEntitiesQuery {
    // Signed on purpose of the clamp: a negative limit or offset can be read as a number and is
    // then pulled into range by clamp_page.
    std::optional<std::int32_t> limit;
    std::optional<std::int32_t> offset;
    std::optional<EntityType> entity_type;
    std::optional<std::string> search;
    std::optional<std::string> doc_id;
    std::optional<std::string> scope_mode;
    std::optional<std::string> project_id;
    std::optional<std::string> project_ids;
};
LUMETH_RECORD(ListEntitiesQuery, limit, offset, entity_type, search, doc_id, scope_mode, project_id, project_ids)

struct ListRelationsQuery {
    std::optional<std::int32_t> limit;
    std::optional<std::int32_t> offset;
    std::optional<RelationStatus> status;
    std::optional<float> min_confidence;
    std::optional<std::string> scope_mode;
    std::optional<std::string> project_id;
    std::optional<std::string> project_ids;
};
LUMETH_RECORD(ListRelationsQuery, limit, offset, status, min_confidence, scope_mode, project_id, project_ids)

struct ScopeQuery {
    // These three travel together wherever they appear in a query record. They stay raw text until
    // scope::parse_scope reads them as one unit, and its error ends the request before the service
    // is called.
    std::optional<std::string> scope_mode;
    std::optional<std::string> project_id;
    std::optional<std::string> project_ids;
};
LUMETH_RECORD(ScopeQuery, scope_mode, project_id, project_ids)

struct EntityRelationsQuery {
    // Absent counts as false when the handler passes it on.
    std::optional<bool> include_rejected;
    std::optional<float> min_confidence;
    std::optional<std::string> scope_mode;
    std::optional<std::string> project_id;
    std::optional<std::string> project_ids;
};
LUMETH_RECORD(EntityRelationsQuery, include_rejected, min_confidence, scope_mode, project_id, project_ids)

struct AliasSuggestionQuery {
    std::optional<std::uint64_t> limit;
};
LUMETH_RECORD(AliasSuggestionQuery, limit)

struct GraphViewQuery {
    std::optional<std::string> center;
    std::optional<std::string> anchor;  // wins over center
    std::optional<std::int32_t> depth;
    std::optional<float> min_confidence;
    std::optional<float> min_quality;
    std::optional<bool> include_rejected;
    std::optional<bool> include_hidden;
    std::optional<std::string> scope_mode;
    std::optional<std::string> project_id;
    std::optional<std::string> project_ids;
};
LUMETH_RECORD(GraphViewQuery, center, anchor, depth, min_confidence, min_quality, include_rejected, include_hidden,
              scope_mode, project_id, project_ids)

struct BridgesRequest {
    std::string entity_id_a;
    std::string entity_id_b;
    std::optional<std::int32_t> max_depth;  // null counts as absent
};
LUMETH_RECORD(BridgesRequest, entity_id_a, entity_id_b, max_depth)

struct ExecuteRefactorRequest {
    // Passed to execute_refactor_plan unchanged, an empty list included.
    std::vector<std::string> approved_action_ids;
};
LUMETH_RECORD(ExecuteRefactorRequest, approved_action_ids)

struct UndoRefactorRequest {
    std::vector<std::string> action_ids;
};
LUMETH_RECORD(UndoRefactorRequest, action_ids)

struct AutoApplyRequest {
    // Body of both set_auto_refactor and set_auto_combine, so a change here alters both routes.
    bool enabled = false;
};
LUMETH_RECORD(AutoApplyRequest, enabled)

struct QualityTrendQuery {
    std::optional<std::int64_t> days;
};
LUMETH_RECORD(QualityTrendQuery, days)

// --- answers -------------------------------------------------------------------------------

struct EntityListAnswer {
    // The limit and offset beside the items are the values after clamping, so a client that asked
    // for 500 reads back 100 and can compute its next offset from the true page size.
    std::vector<entities::EntityListItem> items;
    std::int64_t total = 0;
    std::int32_t limit = 0;
    std::int32_t offset = 0;
};
LUMETH_RECORD(EntityListAnswer, items, total, limit, offset)

struct RelationListAnswer {
    std::vector<relations::RelationListItem> items;
    std::int64_t total = 0;
    std::int32_t limit = 0;
    std::int32_t offset = 0;
};
LUMETH_RECORD(RelationListAnswer, items, total, limit, offset)

// {"<member>": id}, status 201.
http::Response created(const char* member, const std::string& id) {
    // The member name differs by route (entity_id, alias_id, relation_id, relation_evidence_id),
    // which is why it is a parameter and not a fixed record.
    Json body = Json::object();
    body[member] = id;
    return http::Response::json(body, 201);
}

// Brings paging into range without refusing anything. With no values it gives {20, 0}; limit 500
// and offset -3 give {100, 0}; limit 0 gives {1, 0}. The offset has no upper bound, so an offset
// past the last row goes to the query as it is.
std::pair<std::int32_t, std::int32_t> clamp_page(std::optional<std::int32_t> limit, std::optional<std::int32_t> offset) {
    return {std::clamp(limit.value_or(kDefaultPage), 1, kMaxPage), std::max(offset.value_or(0), 0)};
}

// BadRequest "{name} must be between 0.0 and 1.0" unless the value lies within 0.0 and 1.0
// (NaN and infinities refused).
Result<void, AppError> check_unit_interval(std::optional<float> value, std::string_view name) {
    // Written as "not inside the range" on purpose. Each comparison with NaN is false, so the
    // negation is true and NaN is refused, whereas a test for "below 0 or above 1" would let it
    // through. An absent value skips the check and counts as valid.
    if (value && !(*value >= 0.0f && *value <= 1.0f))
        return std::unexpected(AppError::bad_request(std::string(name) + " must be between 0.0 and 1.0"));
    return {};
}
// Fixes the parameter name in the message, so that list_relations, entity_relations and get_graph
// refuse a bad min_confidence in the same words.
Result<void, AppError> check_min_confidence(std::optional<float> min_confidence) {
    return check_unit_interval(min_confidence, "min_confidence");
}

// The entity of the path, loaded and checked to be of the caller's vault: an entity of
// another vault answers exactly as a missing one, with `missing` and the id.
Result<entities::EntityDetail, AppError> entity_of_vault(const AppState& state, const std::string& vault_id,
                                                         const std::string& entity_id,
                                                         std::string_view missing = "Entity not found: ") {
    // The load goes by id alone and knows nothing of the caller, so the vault comparison that
    // follows is what keeps callers to their own entities. Removing it would open each route that
    // relies on this function.
    auto detail = TRY(entities::load_entity_detail(*state.db, EntityId(entity_id)));
    if (detail.vault_id != vault_id) return std::unexpected(AppError::not_found(std::string(missing) + entity_id));
    return detail;
}

// The entity of the path as GET /entities/:entity_id answers it.
Result<Json, AppError> entity_answer(const AppState& state, const std::string& vault_id, const std::string& entity_id) {
    // Shared by get_entity and by the refusal branch of update_entity, so that a client can read
    // the entity sent with a conflict exactly as it reads a normal GET.
    return encode_json(TRY(entity_of_vault(state, vault_id, entity_id)));
}

// The lambdas capture state by value. They run long after this function has returned, so holding
// the reference parameter would tie them to the lifetime of the caller's object.
void bind_entity_routes(http::Router& router, const AppState& state) {
    router.bind("create_entity", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<CreateEntityRequest>(request));
        // Input checks come before the vault lookup, so a request without a name is turned away
        // without touching the database.
        if (body.canonical_name.empty()) return std::unexpected(AppError::bad_request("canonical_name is required"));
        TRY(max_length_error("canonical_name", body.canonical_name, entities::kMaxEntityNameChars));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto entity_id =
            TRY(entities::create_entity(*state.db, VaultId(vault_id), body.canonical_name, body.entity_type));
        return created("entity_id", entity_id);
    });

    router.bind("list_entities", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<ListEntitiesQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        // From here on only the clamped pair is used, both for the query and for the answer.
        auto [limit, offset] = clamp_page(query.limit, query.offset);
        entities::EntityListFilter filter;
        // Can fail on a bad combination of scope parameters; the error then goes back before a
        // query is run.
        filter.scope = TRY(scope::parse_scope(query.scope_mode, query.project_id, query.project_ids));
        filter.search = std::move(query.search);
        filter.doc_id = std::move(query.doc_id);
        filter.entity_type = query.entity_type;
        auto page = TRY(entities::query_entities(*state.db, VaultId(vault_id), filter, limit, offset));
        return http::Response::json(encode_json(EntityListAnswer{std::move(page.items), page.total, limit, offset}));
    });

    router.bind("merge_entities_handler", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<MergeEntitiesRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        // Both entities must belong to the caller's vault before anything is merged. The target is
        // checked first, so when neither is found the answer speaks of the target. The loaded
        // details are dropped, as only the check matters.
        TRY(entity_of_vault(state, vault_id, body.target_entity_id, "Target entity not found: "));
        TRY(entity_of_vault(state, vault_id, body.source_entity_id, "Source entity not found: "));
        auto merged = entities::merge_entities(*state.db, VaultId(vault_id), UserId(request.user_id()),
                                               EntityId(body.target_entity_id), EntityId(body.source_entity_id));
        if (!merged) return std::unexpected(std::move(merged).error());
        // A merge yields no single revision to report, so the second member stays empty. The other
        // changes that have none to return do the same.
        return graph_mutation_response(MutationResponse{true, {}});
    });

    router.bind("get_entity", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        return http::Response::json(TRY(entity_answer(state, vault_id, request.param("entity_id"))));
    });

    router.bind("update_entity", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<UpdateEntityRequest>(request));
        const std::string& entity_id = request.param("entity_id");
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        // apply_entity_update gets only the entity id and no vault id, so this check has to run
        // before it. The same holds for add_alias and delete_alias further down.
        TRY(entity_of_vault(state, vault_id, entity_id));
        // An absent name skips both checks, so a request may change the type alone. The trimming
        // serves only the emptiness test: a name of three spaces is refused, but " Ada " is passed
        // on with its spaces, and they count towards the length limit.
        if (body.canonical_name) {
            if (trim_white_space(*body.canonical_name).empty())
                return std::unexpected(AppError::bad_request("canonical_name cannot be empty"));
            TRY(max_length_error("canonical_name", *body.canonical_name, entities::kMaxEntityNameChars));
        }
        // Returns the new revision on success. The result is kept and not unwrapped with TRY,
        // because a failure needs a richer answer than the bare error; the entity is read again
        // through a lambda, so that the read can take place after the failed update and not before
        // it.
        auto revision = entities::apply_entity_update(*state.db, EntityId(entity_id), body.canonical_name,
                                                      body.entity_type, body.expected_revision);
        // refused as built on another revision: the entity as stored now goes with the refusal
        if (!revision)
            return refused_save(
                revision.error(), [&] { return entity_answer(state, vault_id, entity_id); },
                entities::is_revision_conflict);
        // Carries the revision from the update, which the client can send as expected_revision
        // with its next change.
        return graph_mutation_response(MutationResponse{true, *revision});
    });

    router.bind("delete_entity_handler", [state](http::Request& request) -> http::HandlerResult {
        const std::string& entity_id = request.param("entity_id");
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(entity_of_vault(state, vault_id, entity_id));
        TRY(entities::delete_entity(*state.db, EntityId(entity_id), VaultId(vault_id)));
        return graph_mutation_response(MutationResponse{true, {}});
    });

    router.bind("alias_suggestions", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<AliasSuggestionQuery>(request));
        // An absent limit takes the default, 0 becomes 1, and anything above the maximum is
        // lowered to it. The clamp works in 64 bits before the cast, so a huge value cannot wrap
        // to a small one where std::size_t is narrower.
        const auto limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(
            query.limit.value_or(entities::kDefaultAliasSuggestions), 1, entities::kMaxAliasSuggestions));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto detail = TRY(entity_of_vault(state, vault_id, request.param("entity_id")));
        // The alias list starts empty here and is filled by the loop below, since only the text of
        // each stored alias is wanted and not the whole record.
        entities::AliasSuggestionInput input{UserId(request.user_id()), VaultId(vault_id), detail.canonical_name,
                                             detail.entity_type, {}, limit};
        for (const auto& alias : detail.aliases) input.aliases.push_back(alias.alias_text);
        // Takes the whole state and not just the database handle, unlike the other entity service
        // calls.
        auto suggestions = TRY(entities::suggest_aliases_llm(state, input));
        return http::Response::json(encode_json(entities::AliasSuggestions{std::move(suggestions)}));
    });

    router.bind("add_alias", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<AddAliasRequest>(request));
        // Trimmed once, into a string of its own, and this copy is what is tested, measured and
        // stored: " NYC " becomes "NYC". Use it, and not body.alias, in any step added below.
        const std::string alias(trim_white_space(body.alias));
        if (alias.empty()) return std::unexpected(AppError::bad_request("alias is required"));
        TRY(max_length_error("alias", alias, entities::kMaxEntityNameChars));
        const std::string& entity_id = request.param("entity_id");
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(entity_of_vault(state, vault_id, entity_id));
        auto alias_id = TRY(entities::add_alias(*state.db, EntityId(entity_id), alias,
                                                body.language_code.value.value_or("en"),
                                                body.is_verified.value.value_or(false)));
        return created("alias_id", alias_id);
    });

    router.bind("delete_alias", [state](http::Request& request) -> http::HandlerResult {
        const std::string& entity_id = request.param("entity_id");
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(entity_of_vault(state, vault_id, entity_id));
        // Receives the entity id along with the alias id. The vault check above covers only the
        // entity, so the pair is what links the alias to the caller's vault.
        TRY(entities::delete_alias(*state.db, EntityId(entity_id), request.param("alias_id")));
        return graph_mutation_response(MutationResponse{true, {}});
    });

    router.bind("entity_relations", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<EntityRelationsQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        TRY(check_min_confidence(query.min_confidence));
        auto scope = TRY(scope::parse_scope(query.scope_mode, query.project_id, query.project_ids));
        const std::string& entity_id = request.param("entity_id");
        // An entity that is missing or belongs to another vault ends the request as not found
        // here, before the listing is asked for.
        TRY(entity_of_vault(state, vault_id, entity_id));
        auto items = TRY(relations::list_entity_relations(*state.db, VaultId(vault_id), EntityId(entity_id),
                                                          query.include_rejected.value_or(false), query.min_confidence,
                                                          scope));
        return http::Response::json(encode_json(items));
    });

    router.bind("set_entity_visibility", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<SetVisibilityRequest>(request));
        const std::string& entity_id = request.param("entity_id");
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(entity_of_vault(state, vault_id, entity_id));
        // Both branches return through the same answer below, which does not say which of the two
        // was done.
        if (body.hidden)
            TRY(entities::hide_entity(*state.db, EntityId(entity_id), VaultId(vault_id)));
        else
            TRY(entities::unhide_entity(*state.db, EntityId(entity_id), VaultId(vault_id)));
        return graph_mutation_response(MutationResponse{true, {}});
    });

    router.bind("set_graph_anchor", [state](http::Request& request) -> http::HandlerResult {
        const std::string& entity_id = request.param("entity_id");
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(entity_of_vault(state, vault_id, entity_id));
        TRY(entities::set_graph_anchor(*state.db, EntityId(entity_id), VaultId(vault_id)));
        return graph_mutation_response(MutationResponse{true, {}});
    });

    router.bind("clear_graph_anchor", [state](http::Request& request) -> http::HandlerResult {
        const std::string& entity_id = request.param("entity_id");
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(entity_of_vault(state, vault_id, entity_id));
        TRY(entities::clear_graph_anchor(*state.db, EntityId(entity_id), VaultId(vault_id)));
        return graph_mutation_response(MutationResponse{true, {}});
    });
}

// The handlers here do not call entity_of_vault. They pass the vault id into the service call
// instead, so a new relation service that takes only an id would need a vault check of its own.
void bind_relation_routes(http::Router& router, const AppState& state) {
    router.bind("create_relation_handler", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<CreateRelationRequest>(request));
        // The trimmed copy is what gets checked and stored, so " works_at " and "works_at" give
        // the same type. The two entity ids are passed on as they were sent.
        const std::string type(trim_white_space(body.relation_type));
        if (type.empty()) return std::unexpected(AppError::bad_request("relation_type is required"));
        TRY(max_length_error("relation_type", type, entities::kMaxRelationTypeChars));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto relation_id = TRY(relations::create_relation(*state.db, VaultId(vault_id), body.from_entity_id, type,
                                                          body.to_entity_id, body.confidence));
        return created("relation_id", relation_id);
    });

    router.bind("list_relations", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<ListRelationsQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto [limit, offset] = clamp_page(query.limit, query.offset);
        // Refused here, not clamped as the paging values are: limit 500 is lowered, but
        // min_confidence 1.5 ends in a BadRequest.
        TRY(check_min_confidence(query.min_confidence));
        relations::RelationFilter filter;
        filter.scope = TRY(scope::parse_scope(query.scope_mode, query.project_id, query.project_ids));
        filter.status = query.status;
        filter.min_confidence = query.min_confidence;
        auto page = TRY(relations::query_relations(*state.db, VaultId(vault_id), filter, limit, offset));
        // The evidence samples are fetched in a second step for the whole page at once. Collecting
        // the ids first means one call per page and not one per relation.
        std::vector<std::string> ids;
        for (const auto& item : page.items) ids.push_back(item.relation_id);
        // Gets the same scope as the page query, so that the samples are drawn under the same
        // restriction as the relations. It is given no vault id; the ids come from a page that was
        // queried with one.
        auto samples =
            TRY(relations::load_relation_evidence_samples(*state.db, ids, relations::kListSamples, filter.scope));
        // Joins by relation id, so the order of the page is kept whatever order the samples come
        // in. A relation without an entry keeps the evidence_samples it already had. The samples
        // are moved out because the lookup is dropped after this loop.
        for (auto& item : page.items)
            if (auto it = samples.find(item.relation_id); it != samples.end())
                item.evidence_samples = std::move(it->second);
        return http::Response::json(encode_json(RelationListAnswer{std::move(page.items), page.total, limit, offset}));
    });

    router.bind("get_relation", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<ScopeQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto scope = TRY(scope::parse_scope(query.scope_mode, query.project_id, query.project_ids));
        auto item =
            TRY(relations::load_relation_detail(*state.db, VaultId(vault_id), request.param("relation_id"), scope));
        return http::Response::json(encode_json(item));
    });

    router.bind("delete_relation_handler", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(relations::delete_relation(*state.db, VaultId(vault_id), request.param("relation_id")));
        return graph_mutation_response(MutationResponse{true, {}});
    });

    router.bind("update_relation_status_handler", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<UpdateRelationStatusRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        // A failure here, a revision mismatch included, goes back as the plain error through TRY.
        // Unlike update_entity, this route does not attach the stored record.
        auto revision = TRY(relations::update_relation_status(*state.db, VaultId(vault_id), request.param("relation_id"),
                                                              body.status, body.expected_revision));
        return graph_mutation_response(MutationResponse{true, revision});
    });

    router.bind("add_relation_evidence", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<AddEvidenceRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        // Ties an existing anchor id to the relation of the path; only the id of the new evidence
        // goes back.
        auto evidence_id = TRY(relations::insert_relation_evidence(*state.db, VaultId(vault_id),
                                                                   request.param("relation_id"), body.anchor_id));
        return created("relation_evidence_id", evidence_id);
    });
}

void bind_graph_view_routes(http::Router& router, const AppState& state) {
    router.bind("get_graph", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<GraphViewQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        relations::GraphViewParams params;
        params.vault_id = VaultId(vault_id);
        // An absent depth takes the default, and values outside 1 to the maximum are pulled to the
        // nearer end, so 0 and -4 both become 1.
        params.depth = std::clamp(query.depth.value_or(relations::kDefaultGraphDepth), 1, relations::kMaxGraphDepth);
        TRY(check_min_confidence(query.min_confidence));
        TRY(check_unit_interval(query.min_quality, "min_quality"));
        params.scope = TRY(scope::parse_scope(query.scope_mode, query.project_id, query.project_ids));
        // The choice depends on whether anchor is present, not on what it holds, so center is read
        // only when anchor is absent. Only the chosen one is moved from. With neither given, the
        // centre stays empty and build_graph_view gets no starting entity.
        params.centre = query.anchor ? std::move(query.anchor) : std::move(query.center);
        params.min_confidence = query.min_confidence;
        params.min_quality = query.min_quality;
        // Rejected relations and hidden entities have to be asked for; leaving the flags out means
        // false for both.
        params.include_rejected = query.include_rejected.value_or(false);
        params.include_hidden = query.include_hidden.value_or(false);
        auto view = TRY(relations::build_graph_view(*state.db, params));
        return http::Response::json(encode_json(view));
    });

    router.bind("find_bridges", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<BridgesRequest>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        // The depth goes through effective_depth and not through a clamp written here, so the rule
        // for absent and out-of-range values lives with the bridge service.
        auto answer = TRY(bridges::find_bridges(*state.db, VaultId(vault_id), body.entity_id_a, body.entity_id_b,
                                                bridges::effective_depth(body.max_depth)));
        return http::Response::json(encode_json(answer));
    });

    router.bind("get_graph_timeline", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<timeline::TimelineQuery>(request));
        // Not unwrapped with TRY, because the failure is handed to write_timeline_response, the
        // writer that also handles the service's result. A query that cannot be parsed still
        // leaves through TRY above.
        auto vault_id = resolve_user_vault(*state.db, request.user_id());
        if (!vault_id) return write_timeline_response(std::unexpected(std::move(vault_id).error()));
        return write_timeline_response(timeline::vault_timeline(*state.db, VaultId(*vault_id), query));
    });

    router.bind("get_entity_timeline", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<timeline::TimelineQuery>(request));
        auto vault_id = resolve_user_vault(*state.db, request.user_id());
        if (!vault_id) return write_timeline_response(std::unexpected(std::move(vault_id).error()));
        // The entity id is not checked beforehand; the service receives it together with the vault
        // id.
        return write_timeline_response(
            timeline::entity_timeline(*state.db, VaultId(*vault_id), request.param("entity_id"), query));
    });
}

// {"enabled": value}.
http::Response switch_answer(bool enabled) { return http::Response::json(Json{{"enabled", enabled}}); }

void bind_refactor_routes(http::Router& router, const AppState& state) {
    router.bind("start_graph_refactor", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        // Only queues the work. The answer holds the job id and says nothing about the outcome; a
        // finished plan is read through latest_refactor_plan. The vault id is given twice, once
        // inside the job's payload and once to the queue itself.
        auto job_id = jobs::enqueue_job(*state.db, jobs::RefactorGraph{vault_id, request.user_id()}, vault_id);
        if (!job_id) return std::unexpected(AppError::internal("enqueue RefactorGraph: " + job_id.error().display()));
        return http::Response::json(Json{{"job_id", *job_id}});
    });

    router.bind("latest_refactor_plan", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        // A failed lookup and an empty one are kept apart: TRY passes on the first as its own
        // error, while no row at all becomes a not found below.
        auto row = TRY(graph_refactor::latest_plan_row(*state.db, vault_id));
        if (!row) return std::unexpected(AppError::not_found("No refactor plan found"));
        // A view into row->plan_json, so the row must stay alive and unchanged while it is used. A
        // blank text or "{}" marks a plan that holds nothing to show, and it has to be caught
        // before parsing so that it answers as not found and not as an internal error.
        const std::string_view trimmed = trim_white_space(row->plan_json);
        if (trimmed.empty() || trimmed == "{}")
            return std::unexpected(AppError::not_found("Latest plan is in failed state"));
        auto plan = graph_refactor::deserialize_refactor_plan(row->plan_json);
        // Text that is neither blank nor "{}" but still cannot be parsed is a fault of the stored
        // data, hence an internal error and not a not found.
        if (!plan) return std::unexpected(AppError::internal("parse plan: " + plan.error()));
        // The row's live state: an executed plan reads as completed, a pending one whose
        // time has passed as expired.
        plan->status = row->status;
        // Only the answer changes; the row is not written. The timestamps are compared in their
        // RFC 3339 form, where text order matches time order as long as both use the same offset
        // and precision: "2030-05-01T10:00:01Z" sorts after "2030-05-01T10:00:00Z", so the plan
        // reads as expired. At the exact moment it is still pending, and a plan without expires_at
        // does not expire here.
        if (row->status == "pending" && row->expires_at && now_rfc3339() > *row->expires_at) plan->status = "expired";
        return http::Response::json(graph_refactor::plan_json(*plan));
    });

    router.bind("execute_refactor_handler", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<ExecuteRefactorRequest>(request));
        // The result is passed on unopened, so write_execution_result_response decides between the
        // error and the success answer for both this route and the undo.
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        return write_execution_result_response(graph_refactor::execute_refactor_plan(
            *state.db, vault_id, request.param("plan_id"), body.approved_action_ids));
    });

    router.bind("undo_refactor_handler", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<UndoRefactorRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        const std::string& plan_id = request.param("plan_id");
        // undo_refactor_plan takes no vault id, so this check must come first. TRY lets a failed
        // lookup out as its own error, and only a plain "no" turns into not found.
        if (!TRY(graph_refactor::plan_in_vault(*state.db, vault_id, plan_id)))
            return std::unexpected(AppError::not_found("Plan not found: " + plan_id));
        return write_execution_result_response(graph_refactor::undo_refactor_plan(*state.db, plan_id, body.action_ids));
    });

    router.bind("graph_quality_score", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto quality = TRY(graph_refactor::compute_graph_quality(*state.db, vault_id, false));
        return http::Response::json(encode_json(quality));
    });

    router.bind("graph_quality_trend", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<QualityTrendQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        // Passes days on as it came, absent included, so defaults and bounds are the service's
        // business.
        auto points = TRY(graph_refactor::quality_trend(*state.db, vault_id, query.days));
        return http::Response::json(encode_json(points));
    });

    router.bind("entity_clusters", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto clusters = TRY(graph_refactor::find_entity_clusters(*state.db, vault_id));
        return http::Response::json(encode_json(clusters));
    });

    // This route and the three after it are settings of the user and not of a vault, so they
    // resolve no vault and need no write access to one.
    router.bind("get_auto_refactor", [state](http::Request& request) -> http::HandlerResult {
        return switch_answer(TRY(preferences::get_auto_graph_refactor(*state.db, UserId(request.user_id()))));
    });
    router.bind("set_auto_refactor", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<AutoApplyRequest>(request));
        // The answer is built from what the setter returns, not from body.enabled, so the client
        // sees the value as the preference service reports it.
        return switch_answer(TRY(preferences::set_auto_graph_refactor(*state.db, UserId(request.user_id()), body.enabled)));
    });
    router.bind("get_auto_combine", [state](http::Request& request) -> http::HandlerResult {
        return switch_answer(TRY(preferences::get_auto_combine_session_graph(*state.db, UserId(request.user_id()))));
    });
    router.bind("set_auto_combine", [state](http::Request& request) -> http::HandlerResult {
        // Reads the same body record as set_auto_refactor, but writes a separate preference.
        auto body = TRY(http::json_body<AutoApplyRequest>(request));
        return switch_answer(
            TRY(preferences::set_auto_combine_session_graph(*state.db, UserId(request.user_id()), body.enabled)));
    });
}

}  // namespace

// Defined outside the unnamed namespace, as are the two writers below, so other translation units
// can call it and produce the same answers. An error becomes its own response and does not travel
// on as a Result.
http::Response write_execution_result_response(const Result<graph_refactor::RefactorExecutionResult, AppError>& result) {
    if (!result) return http::into_response(result.error());
    return http::Response::json_text(dump_json(graph_refactor::execution_result_json(*result)));
}

http::Response write_timeline_response(const Result<timeline::TimelineResponse, AppError>& result) {
    if (!result) return http::into_response(result.error());
    return http::Response::json(encode_json(*result));
}

// Takes a Result, yet the handlers above mostly pass a bare MutationResponse, which converts to a
// successful one. The error branch serves callers that hand over a result they have not opened.
http::Response graph_mutation_response(const Result<MutationResponse, AppError>& result) {
    if (!result) return http::into_response(result.error());
    return http::Response::json(encode_json(*result));
}

// Adds the groups one after the other to the same router. The strings given to bind are names, not
// paths, so a renamed route has to be changed wherever else that name is used.
void bind_graph_routes(http::Router& router, const AppState& state) {
    bind_entity_routes(router, state);
    bind_relation_routes(router, state);
    bind_graph_view_routes(router, state);
    bind_refactor_routes(router, state);
}

}  // namespace lumeth
