#include "lumeth/backend/routes/session_insights.h"

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/lib/request_helpers.h"
#include "lumeth/backend/services/session_insights/artifacts.h"
#include "lumeth/backend/services/session_insights/summary.h"
#include "lumeth/backend/services/sessions/detail.h"
#include "lumeth/backend/services/vault_access.h"

namespace lumeth {
namespace {

struct GenerateInsightsRequest {
    std::optional<bool> auto_save_note;  // absent: true; null is refused before decoding
};
LUMETH_RECORD(GenerateInsightsRequest, auto_save_note)

struct UpdatePainSignalRequest {
    std::string text;
};
LUMETH_RECORD(UpdatePainSignalRequest, text)

struct SaveInsightsAsNoteRequest {
    std::optional<std::vector<std::string>> tags;  // read, not used
    std::optional<std::string> save_as;
    std::optional<std::string> title;
};
LUMETH_RECORD(SaveInsightsAsNoteRequest, tags, save_as, title)

struct SaveAsDecisionRequest {
    std::optional<std::string> decision_statement;
    std::optional<std::string> title;  // read, not used: the statement is the title
    std::optional<std::string> project_id;
};
LUMETH_RECORD(SaveAsDecisionRequest, decision_statement, title, project_id)

struct SaveAsNoteRequest {
    std::optional<std::string> title;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> project_id;
};
LUMETH_RECORD(SaveAsNoteRequest, title, tags, project_id)

struct SavedNoteResponse {
    std::string note_id;
    std::string title;
};
LUMETH_RECORD(SavedNoteResponse, note_id, title)

struct SavedDecisionResponse {
    std::string decision_id;
    std::string doc_id;
    std::string decision_statement;
};
LUMETH_RECORD(SavedDecisionResponse, decision_id, doc_id, decision_statement)

struct SavedSessionNoteResponse {
    std::string note_id;
    std::string doc_id;
    std::string title;
};
LUMETH_RECORD(SavedSessionNoteResponse, note_id, doc_id, title)

// The body of generate-insights: `auto_save_note` may be absent but not null.
Result<bool, http::Rejection> auto_save_note_of(const http::Request& request) {
    auto doc = http::json_document(request);
    if (!doc) return std::unexpected(std::move(doc).error());
    const Json* value = nullptr;
    if (doc->value.is_object()) {
        auto it = doc->value.find("auto_save_note");
        if (it != doc->value.end()) value = &*it;
    } else if (doc->value.is_array() && !doc->value.empty()) {
        value = &doc->value.front();
    }
    if (value && value->is_null())
        return std::unexpected(http::Rejection{
            422, "Failed to deserialize the JSON body into the target type: auto_save_note: invalid type: null, "
                 "expected a boolean"});
    auto body = decode_json<GenerateInsightsRequest>(*doc);
    if (!body)
        return std::unexpected(
            http::Rejection{422, "Failed to deserialize the JSON body into the target type: " + body.error()});
    return body->auto_save_note.value_or(true);
}

}  // namespace

void bind_session_insight_routes(http::Router& router, const AppState& state) {
    router.bind("generate_session_insights", [state](http::Request& request) -> http::HandlerResult {
        const bool auto_save_note = TRY(auto_save_note_of(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto generated = TRY(session_insights::generate_session_insights(*state.db, router_of(state), VaultId(vault_id),
                                                                         UserId(request.user_id()),
                                                                         session_id_of(request), auto_save_note));
        Json body = Json::object();
        body["insight_triplet"] = session_insights::serialize_session_triplet_to_body(generated.triplet);
        if (generated.provenance)
            session_insights::serialize_model_info_entry(body, "provenance", *generated.provenance);
        return http::Response::json(body);
    });

    router.bind("update_pain_signal", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<UpdatePainSignalRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(session_insights::update_pain_signal(*state.db, VaultId(vault_id), session_id_of(request),
                                                 request.param("signal_id"), body.text));
        return http::Response::empty(204);
    });

    router.bind("save_insights_as_note_handler", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<SaveInsightsAsNoteRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto saved = TRY(session_insights::save_insights_as_note(*state.db, VaultId(vault_id), session_id_of(request),
                                                                 body.save_as, body.title));
        return http::Response::json(encode_json(SavedNoteResponse{saved.note_id, saved.title}));
    });

    router.bind("save_session_as_decision", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<SaveAsDecisionRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto saved = TRY(session_insights::save_session_as_decision(*state.db, VaultId(vault_id), session_id_of(request),
                                                                    body.decision_statement, body.project_id));
        return http::Response::json(
            encode_json(SavedDecisionResponse{saved.decision_id, saved.doc_id, saved.decision_statement}), 201);
    });

    router.bind("save_session_as_note", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<SaveAsNoteRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto saved = TRY(session_insights::save_session_as_note(*state.db, VaultId(vault_id), UserId(request.user_id()),
                                                                session_id_of(request), body.title, body.tags,
                                                                body.project_id));
        return http::Response::json(encode_json(SavedSessionNoteResponse{saved.note_id, saved.doc_id, saved.title}),
                                    201);
    });

    router.bind("generate_session_summary", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto session = TRY(sessions::load_session_detail(*state.db, VaultId(vault_id), session_id_of(request),
                                                         sessions::kDefaultMessagePage, 0));
        auto generated = TRY(session_insights::generate_session_summary(*state.db, router_of(state),
                                                                        UserId(request.user_id()), session));
        Json body = Json::object();
        body["summary"] = encode_json(generated.summary);
        body["summary_text"] = generated.summary_text;
        if (generated.provenance)
            session_insights::serialize_model_info_entry(body, "provenance", *generated.provenance);
        return http::Response::json(body);
    });
}

}  // namespace lumeth
