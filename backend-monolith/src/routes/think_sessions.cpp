#include "lumeth/backend/routes/think_sessions.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <mutex>

#include "lumeth/app/use_cases/run_session.h"
#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/http/keep_alive.h"
#include "lumeth/backend/lib/request_helpers.h"
#include "lumeth/backend/routes/cards.h"
#include "lumeth/backend/services/analytics.h"
#include "lumeth/backend/services/save_base.h"
#include "lumeth/backend/services/session_turn/cards.h"
#include "lumeth/backend/services/session_turn/memory.h"
#include "lumeth/backend/services/session_turn/turn.h"
#include "lumeth/backend/services/sessions/assumptions.h"
#include "lumeth/backend/services/sessions/concept_map.h"
#include "lumeth/backend/services/sessions/concept_map_extraction.h"
#include "lumeth/backend/services/sessions/creation.h"
#include "lumeth/backend/services/sessions/detail.h"
#include "lumeth/backend/services/sessions/graph.h"
#include "lumeth/backend/services/sessions/lifecycle.h"
#include "lumeth/backend/services/sessions/listing.h"
#include "lumeth/backend/services/sessions/messages.h"
#include "lumeth/backend/services/sessions/pins.h"
#include "lumeth/backend/services/sessions/update.h"
#include "lumeth/backend/services/vault_access.h"
#include "lumeth/base/unicode.h"

namespace lumeth {
namespace {

using sessions::SessionOriginContext;

inline constexpr std::size_t kMaxMessageChars = 50'000;

struct CreateSessionRequest {
    std::string topic;
    std::optional<std::string> purpose;
    std::optional<std::string> expected_output;
    std::optional<std::string> language_code;
    std::optional<std::string> scope_mode;
    std::optional<std::vector<std::string>> scope_project_ids;
    std::optional<std::string> session_mode;
    std::optional<SessionOriginContext> origin_context;
};
LUMETH_RECORD(CreateSessionRequest, topic, purpose, expected_output, language_code, scope_mode, scope_project_ids,
              session_mode, origin_context)

struct ListSessionsQuery {
    std::optional<std::int32_t> limit;
    std::optional<std::int32_t> offset;
    std::optional<std::string> purpose;
    std::optional<std::string> status;
    std::optional<std::string> language;
    std::optional<std::string> origin_type;
    std::optional<std::string> origin_id;
    std::optional<std::string> scope_mode;
    std::optional<std::string> project_id;
    std::optional<std::string> project_ids;
    std::optional<bool> exclude_empty;
};
LUMETH_RECORD(ListSessionsQuery, limit, offset, purpose, status, language, origin_type, origin_id, scope_mode,
              project_id, project_ids, exclude_empty)

struct MessagePageQuery {
    std::optional<std::int32_t> message_limit;
    std::optional<std::int32_t> message_offset;
};
LUMETH_RECORD(MessagePageQuery, message_limit, message_offset)

struct SessionMessagesQuery {
    std::optional<std::int32_t> limit;
    std::optional<std::int32_t> offset;
};
LUMETH_RECORD(SessionMessagesQuery, limit, offset)

struct AppendMessageRequest {
    std::string role;
    std::string content;
    std::optional<std::string> model_id;
    std::optional<std::vector<std::string>> referenced_card_ids;
};
LUMETH_RECORD(AppendMessageRequest, role, content, model_id, referenced_card_ids)

struct EndSessionRequest {
    std::optional<std::string> output_summary;
};
LUMETH_RECORD(EndSessionRequest, output_summary)

struct UpdatePinnedAssumptionRequest {
    std::optional<std::string> text;
    std::optional<std::string> status;
};
LUMETH_RECORD(UpdatePinnedAssumptionRequest, text, status)

struct ExtractGraphRequest {
    std::string message;
    std::optional<std::string> role;
    std::optional<bool> message_already_persisted;
    std::optional<std::vector<std::string>> existing_node_ids;
};
LUMETH_RECORD(ExtractGraphRequest, message, role, message_already_persisted, existing_node_ids)

// The newest messages the extraction looks at (the prompt takes the last 10 of them).
inline constexpr std::int32_t kExtractGraphMessageLimit = 100;

// The extract-graph body: an object or an array in member order. The flag and the list
// may be left out but not given as null.
Result<ExtractGraphRequest, http::Rejection> extract_graph_body(const http::Request& request) {
    auto doc = http::json_document(request);
    if (!doc) return std::unexpected(std::move(doc).error());
    static constexpr std::array<std::pair<const char*, const char*>, 2> kNotNull = {
        {{"message_already_persisted", "a boolean"}, {"existing_node_ids", "a sequence"}}};
    for (std::size_t i = 0; i < kNotNull.size(); ++i) {
        const auto& [member, expected] = kNotNull[i];
        const Json& v = doc->value;
        const bool is_null = v.is_object()  ? (v.contains(member) && v.at(member).is_null())
                             : v.is_array() ? (v.size() > i + 2 && v.at(i + 2).is_null())
                                            : false;
        if (is_null)
            return std::unexpected(http::Rejection{422, std::string("Failed to deserialize the JSON body into the "
                                                                    "target type: ") +
                                                            member + ": invalid type: null, expected " + expected});
    }
    auto value = decode_json<ExtractGraphRequest>(*doc);
    if (!value)
        return std::unexpected(
            http::Rejection{422, "Failed to deserialize the JSON body into the target type: " + value.error()});
    return std::move(*value);
}

http::HandlerResult graph_view_response(const sessions::SessionGraphDelta& delta,
                                        const std::optional<std::string>& reason = std::nullopt) {
    return http::Response::json(encode_json(sessions::session_graph_view(delta.nodes, delta.edges, reason)));
}

// Brings the session's concept map up to date with one message and answers what it
// contributed. The map is stored only when the message is already one of the session's;
// a store that fails is reported, so the client shows the failure and reloads the map.
http::HandlerResult extract_session_graph(const AppState& state, http::Request& request) {
    auto body = TRY(extract_graph_body(request));
    if (is_blank(body.message)) return graph_view_response({}, "low_signal");
    const bool persisted = body.message_already_persisted.value_or(false);
    // The route may store the session's map: viewers are refused.
    auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
    const SessionId session_id = session_id_of(request);
    auto session = TRY(sessions::load_session_detail(*state.db, VaultId(vault_id), session_id,
                                                     kExtractGraphMessageLimit, 0));
    auto lines = sessions::format_recent_messages(session.messages);
    if (!persisted)
        lines.push_back(std::string(body.role == "assistant" ? "assistant" : "user") + ": " +
                        std::string(trim_white_space(body.message)));
    auto stored = sessions::load_session_graph(*state.db, VaultId(vault_id), session_id);
    if (!stored) return graph_view_response({}, "hidden_load_failed");
    const sessions::HiddenSet hidden_nodes(stored->hidden_node_ids.begin(), stored->hidden_node_ids.end());
    const sessions::HiddenSet hidden_edges(stored->hidden_edge_keys.begin(), stored->hidden_edge_keys.end());
    sessions::GraphExtractionInput input{UserId(request.user_id()),
                                         session.topic,
                                         std::move(lines),
                                         sessions::format_existing_graph_nodes(stored->nodes),
                                         body.existing_node_ids.value_or(std::vector<std::string>{}),
                                         llm::TaskType::GraphExtraction};
    auto delta = sessions::extract_concept_map(router_of(state), input, request.stop);
    if (!delta) return graph_view_response({}, "extraction_failed");
    auto visible = sessions::remove_hidden_graph_items(*delta, hidden_nodes, hidden_edges);
    if (visible.nodes.empty() && visible.edges.empty()) return graph_view_response({}, "low_signal");
    if (!persisted) return graph_view_response(visible);
    auto added = sessions::persist_session_graph(*state.db, VaultId(vault_id), session_id, visible);
    if (!added) return std::unexpected(AppError::internal("Failed to store session graph: " + added.error()));
    return graph_view_response(*added);
}

// {"<member>": value}
Json wrapped(const char* member, Json value) {
    Json j = Json::object();
    j[member] = std::move(value);
    return j;
}

// The topic of a session started without one: "Session " and the local time as "Mar 05,
// 14:07". The month names are fixed, whatever the process locale says.
std::string default_topic() {
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::snprintf(text, sizeof text, "Session %s %02d, %02d:%02d", kMonths[static_cast<std::size_t>(local.tm_mon) % 12],
                  local.tm_mday, local.tm_hour, local.tm_min);
    return text;
}

// The creation port over the session store. One per request: it holds the request's fields
// besides the topic, and keeps the created session for the handler's answer.
class SessionCreationAdapter final : public app::SessionCreationPort {
public:
    SessionCreationAdapter(db::PoolHandle pool, sessions::NewSession request)
        : pool_(std::move(pool)), request_(std::move(request)) {}

    Result<void, app::RunSessionError> create_session(const app::RunSessionInput& input) override {
        auto created = sessions::create_think_session(*pool_, VaultId(input.vault_id), input.topic, request_);
        if (!created) return std::unexpected(app::RunSessionError::from_app_error(created.error()));
        std::lock_guard lock(mutex_);
        session_cache_ = std::move(*created);
        return {};
    }

    std::optional<sessions::CreatedSession> created() const {
        std::lock_guard lock(mutex_);
        return session_cache_;
    }

private:
    db::PoolHandle pool_;
    sessions::NewSession request_;
    mutable std::mutex mutex_;
    std::optional<sessions::CreatedSession> session_cache_;
};

// The end body: an object or a one-value array; an empty array is refused like a missing
// member.
Result<EndSessionRequest, http::Rejection> end_session_body(const http::Request& request) {
    auto doc = http::json_document(request);
    if (!doc) return std::unexpected(std::move(doc).error());
    if (doc->value.is_array() && doc->value.empty())
        return std::unexpected(http::Rejection{422,
                                               "Failed to deserialize the JSON body into the target type: invalid "
                                               "length 0, expected struct EndSessionRequest with 1 element"});
    auto value = decode_json<EndSessionRequest>(*doc);
    if (!value)
        return std::unexpected(
            http::Rejection{422, "Failed to deserialize the JSON body into the target type: " + value.error()});
    return std::move(*value);
}

void bind_session_routes(http::Router& router, const AppState& state) {
    router.bind("create_think_session_handler", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<CreateSessionRequest>(request));
        TRY(max_length_error("topic", body.topic, sessions::kMaxTopicChars));
        std::string topic(trim_white_space(body.topic));
        if (topic.empty()) topic = default_topic();
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        SessionCreationAdapter adapter(
            state.db, sessions::NewSession{std::move(body.purpose), std::move(body.expected_output),
                                           std::move(body.language_code), std::move(body.scope_mode),
                                           std::move(body.scope_project_ids), std::move(body.session_mode),
                                           std::move(body.origin_context)});
        auto ran = app::run_session(adapter, app::RunSessionInput{vault_id, request.user_id(), std::move(topic)});
        if (!ran) return std::unexpected(ran.error().to_app_error());
        auto created = adapter.created();
        if (!created) return std::unexpected(AppError::internal("Session use case did not return response payload"));
        return http::Response::json(encode_json(*created), 201);
    });

    router.bind("list_think_sessions", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<ListSessionsQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        const std::int32_t limit =
            std::clamp(query.limit.value_or(sessions::kDefaultSessionPage), 1, sessions::kMaxSessionPage);
        const std::int32_t offset = std::max(query.offset.value_or(0), 0);
        sessions::SessionListFilter filter{
            std::move(query.purpose),     std::move(query.status),      std::move(query.language),
            std::move(query.origin_type), std::move(query.origin_id),   std::move(query.scope_mode),
            std::move(query.project_id),  std::move(query.project_ids), query.exclude_empty.value_or(true)};
        auto page = TRY(sessions::query_think_sessions(*state.db, VaultId(vault_id), filter, limit, offset));
        return http::Response::json(encode_json(page));
    });

    router.bind("get_think_session", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<MessagePageQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto detail = TRY(sessions::load_session_detail(*state.db, VaultId(vault_id), session_id_of(request),
                                                        query.message_limit.value_or(sessions::kDefaultMessagePage),
                                                        query.message_offset.value_or(0)));
        return http::Response::json(encode_json(detail));
    });

    router.bind("update_think_session", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<sessions::UpdateSessionRequest>(request));
        TRY(save_base::check_field_names(body));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto detail = sessions::update_think_session(*state.db, VaultId(vault_id), session_id_of(request), body);
        if (!detail)
            return refused_save(detail.error(), [&]() -> Result<Json, AppError> {
                return encode_json(TRY(sessions::load_session_detail(*state.db, VaultId(vault_id), session_id_of(request),
                                                                     sessions::kDefaultMessagePage, 0)));
            });
        return http::Response::json(encode_json(*detail));
    });

    router.bind("delete_think_session", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(sessions::delete_think_session(*state.db, VaultId(vault_id), session_id_of(request)));
        return http::success_json_response(true);
    });

    router.bind("end_think_session", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(end_session_body(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        const SessionId session_id = session_id_of(request);
        auto ended = TRY(sessions::end_think_session(*state.db, VaultId(vault_id), session_id, body.output_summary));
        // The first completed session of the user is a milestone; its outcome does not
        // change the answer.
        static_cast<void>(analytics::record_activation_event(*state.db, UserId(request.user_id()), VaultId(vault_id),
                                                             analytics::AnalyticsEventType::FirstThinkSessionCompleted,
                                                             Json{{"session_id", session_id.str()}}));
        return http::Response::json(encode_json(ended));
    });
}

void bind_message_routes(http::Router& router, const AppState& state) {
    router.bind("list_session_messages", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<SessionMessagesQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        const SessionId session_id = session_id_of(request);
        TRY(sessions::require_live_session(*state.db, VaultId(vault_id), session_id));
        auto page = TRY(sessions::list_session_messages(*state.db, VaultId(vault_id), session_id,
                                                        query.limit.value_or(sessions::kDefaultMessagePage),
                                                        query.offset.value_or(0)));
        return http::Response::json(encode_json(page));
    });

    router.bind("post_session_message", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<AppendMessageRequest>(request));
        if (is_blank(body.content)) return std::unexpected(AppError::bad_request("Content is required"));
        TRY(max_length_error("content", body.content, kMaxMessageChars));
        // Clients write their own turns and answers; standing instructions ("system") are
        // the program's alone, since the turn prompt replays them as such.
        if (body.role != "user" && body.role != "assistant")
            return std::unexpected(
                AppError::bad_request("Invalid role: " + body.role + ". Valid values are: user, assistant"));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        sessions::NewSessionMessage message{std::move(body.role),
                                            std::move(body.content),
                                            std::move(body.referenced_card_ids),
                                            std::move(body.model_id),
                                            std::nullopt,
                                            std::nullopt};
        auto appended =
            TRY(sessions::append_session_message(*state.db, VaultId(vault_id), session_id_of(request), message));
        return http::Response::json(encode_json(appended), 201);
    });
}

void bind_graph_routes(http::Router& router, const AppState& state) {
    router.bind("get_session_graph", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto view = TRY(sessions::load_session_graph_view(*state.db, VaultId(vault_id), session_id_of(request)));
        return http::Response::json(encode_json(view));
    });

    router.bind("hide_session_graph_node", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(sessions::hide_session_graph_node(*state.db, VaultId(vault_id), UserId(request.user_id()),
                                              session_id_of(request), request.param("node_id")));
        return http::Response::empty(204);
    });

    router.bind("hide_session_graph_edge", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(sessions::hide_session_graph_edge(*state.db, VaultId(vault_id), UserId(request.user_id()),
                                              session_id_of(request), request.param("edge_key")));
        return http::Response::empty(204);
    });
}

void bind_extraction_routes(http::Router& router, const AppState& state) {
    router.bind("extract_session_graph",
                [state](http::Request& request) -> http::HandlerResult { return extract_session_graph(state, request); });
}

void bind_assumption_routes(http::Router& router, const AppState& state) {
    router.bind("list_pinned_assumptions_handler", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto list = TRY(sessions::list_pinned_assumptions(*state.db, VaultId(vault_id), session_id_of(request)));
        return http::Response::json(wrapped("pinned_assumptions", encode_json(list)));
    });

    router.bind("create_pinned_assumption", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<sessions::CreatePinnedAssumptionRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto created = TRY(sessions::create_pinned_assumption(*state.db, VaultId(vault_id), session_id_of(request),
                                                              UserId(request.user_id()), body));
        return http::Response::json(wrapped("pinned_assumption", encode_json(created)));
    });

    router.bind("update_pinned_assumption", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<UpdatePinnedAssumptionRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto updated = TRY(sessions::update_pinned_assumption(*state.db, VaultId(vault_id), session_id_of(request),
                                                              request.param("assumption_id"), UserId(request.user_id()),
                                                              body.text, body.status));
        return http::Response::json(wrapped("pinned_assumption", encode_json(updated)));
    });

    router.bind("delete_pinned_assumption", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(sessions::delete_pinned_assumption(*state.db, VaultId(vault_id), session_id_of(request),
                                               request.param("assumption_id"), UserId(request.user_id())));
        return http::success_json_response(true);
    });

    router.bind("list_session_insights", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto triplet = TRY(sessions::load_session_insights(*state.db, VaultId(vault_id), session_id_of(request)));
        return http::Response::json(wrapped("insight_triplet", encode_json(triplet)));
    });
}

// The turn's events as server-sent events on the response.
class StreamSink final : public session_turn::TurnEventSink {
public:
    explicit StreamSink(http::StreamWriter& writer) : writer_(writer) {}
    bool send(std::string_view event, std::string_view data) override { return writer_.event(event, data); }
    std::stop_token stop_token() const override { return writer_.stop_token(); }

private:
    http::StreamWriter& writer_;
};

void bind_turn_routes(http::Router& router, const AppState& state,
                      std::shared_ptr<const retrieval::RetrievalService> service) {
    router.bind("generate_turn", [state, service](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<session_turn::GenerateMessageRequest>(request));
        TRY(session_turn::check_turn_message(body));
        // A turn stores the session's messages, brief and concept map: viewers are refused.
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto turn = std::make_shared<session_turn::TurnStreamState>(
            TRY(session_turn::prepare_turn(state, *service, UserId(request.user_id()), VaultId(vault_id),
                                           session_id_of(request), body, request.stop)));
        return http::Response::sse([turn](http::StreamWriter& writer) {
            http::KeepAliveWriter alive(writer, http::kStreamKeepAlive);
            StreamSink sink(alive);
            session_turn::turn_event_stream(*turn, sink);
        });
    });

    router.bind("session_cards", [state, service](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<session_turn::SessionCardsRequest>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        return retrieval::cards_response(session_turn::compute_session_cards(
            state.db, state.blocking, *service, UserId(request.user_id()), VaultId(vault_id), session_id_of(request),
            body, request.stop));
    });

    router.bind("pinned_cards", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto ids = TRY(sessions::list_pinned_card_ids(*state.db, session_id_of(request), VaultId(vault_id)));
        return http::Response::json(encode_json(ids));
    });

    router.bind("pin_card", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(sessions::pin_card(*state.db, session_id_of(request), VaultId(vault_id), request.param("doc_id")));
        return http::success_json_response(true);
    });

    router.bind("unpin_card", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(sessions::unpin_card(*state.db, session_id_of(request), VaultId(vault_id), request.param("doc_id")));
        return http::success_json_response(true);
    });

    router.bind("list_session_memories", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto memories = TRY(session_turn::list_session_memories(*state.db, UserId(request.user_id()),
                                                                VaultId(vault_id), session_id_of(request)));
        return http::Response::json(wrapped("memories", encode_json(memories)));
    });

    router.bind("dismiss_session_memory", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(session_turn::dismiss_session_memory(*state.db, VaultId(vault_id), session_id_of(request),
                                                 request.param("insight_doc_id")));
        return http::Response::empty(204);
    });
}

}  // namespace

void bind_session_turn_routes(http::Router& router, const AppState& state,
                              std::shared_ptr<const retrieval::RetrievalService> service) {
    if (!service) service = retrieval::make_retrieval_service(state);
    bind_turn_routes(router, state, std::move(service));
    bind_extraction_routes(router, state);
}

void bind_think_session_routes(http::Router& router, const AppState& state) {
    bind_session_routes(router, state);
    bind_message_routes(router, state);
    bind_graph_routes(router, state);
    bind_assumption_routes(router, state);
}

}  // namespace lumeth
