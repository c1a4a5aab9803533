// Every route of the table, served by a probe handler over real HTTP: protection, method
// checks, HEAD, literal-versus-parameter matching and the not-found fallback.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "lumeth/backend/lib/api_service.h"
#include "lumeth/backend/lib/backend.h"
#include "lumeth/backend/lib/route_table.h"
#include "lumeth/backend/middleware/auth.h"
#include "lumeth/base/time.h"
#include "support/http_client.h"

namespace lumeth {
namespace {

using testing::http_request;
using testing::HttpResponse;

// token_for signs with this and ProbeServer hands it to its ApiService. If the two differed, every
// bearer route would answer 401.
constexpr const char* kSecret = "router-test-secret";

// The token expires an hour after it is made, so one token lasts through a test that walks the
// whole table. The `sub` passed in is what identifies the user to the server.
std::string token_for(const std::string& sub) {
    Json header = Json::object();
    header["typ"] = "JWT";
    header["alg"] = "HS256";
    auto now = static_cast<std::uint64_t>(now_epoch_seconds());
    return auth::sign_hs256(header, auth::claims_json({sub, "probe@example.test", now + 3600, now}), kSecret);
}

// The real server with every table route bound to a probe that names itself.
class ProbeServer {
public:
    // When the constructor returns, the port is known and the server is bound, so a test can send
    // requests at once. Binding happens on the constructing thread, and only the serving loop
    // moves to the other thread.
    ProbeServer() {
        http::Router router(api_routes());
        for (const auto& spec : api_routes()) {
            std::string name(spec.handler);
            // The name is captured by value because the handler outlives this turn of the loop.
            router.bind(spec.handler, [name](http::Request& r) -> http::HandlerResult {
                Json body = Json::object();
                body["handler"] = name;
                Json params = Json::object();
                for (const auto& [k, v] : r.params) params[k] = v;
                body["params"] = params;
                // The probe also serves open routes called without a token, so user_id() has to
                // return there as well for the expected 200.
                body["sub"] = r.user_id();
                return http::Response::json(body);
            });
        }
        auto service = std::make_shared<ApiService>(std::move(router), kSecret, std::nullopt,
                                                    std::make_shared<BlockingPool>());
        server_ = std::make_unique<http::Server>(service);
        // Port "0" lets the system choose a free port, so tests running side by side do not
        // collide; the chosen one is read back from the result.
        auto bound = server_->bind("127.0.0.1", "0");
        port_ = bound->port;
        thread_ = std::thread([this] { (void)server_->run(); });
    }
    // stop() must come first, since run() goes on serving until told to end and join() would wait
    // for it. Without the join, destroying a running std::thread would terminate the process.
    ~ProbeServer() {
        server_->stop();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    std::unique_ptr<http::Server> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Turns a route pattern into a concrete path by replacing each `:name` with `p-name`, so
// `/api/v1/entities/:entity_id` becomes `/api/v1/entities/p-entity_id`. The prefix keeps a
// parameter's value different from a literal segment spelled like its name. The same pattern
// always gives the same text, which lets the result serve as a map key.
std::string sample_path(const http::RouteSpec& spec) {
    std::string path = http::full_path(spec);
    std::string out;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == ':') {
            // A parameter runs to the next slash or to the end of the path. The slash itself is
            // not consumed here, so the next turn copies it like any other character.
            std::size_t end = path.find('/', i);
            out += "p-" + path.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
            i = end == std::string::npos ? path.size() : end;
        } else {
            out += path[i++];
        }
    }
    return out;
}

// Any method outside the five named ones comes out as "OPTIONS", so a route added with another
// method needs its own case here before the table tests can probe it correctly.
const char* method_text(http::Method m) {
    switch (m) {
        case http::Method::Get: return "GET";
        case http::Method::Post: return "POST";
        case http::Method::Put: return "PUT";
        case http::Method::Patch: return "PATCH";
        case http::Method::Delete: return "DELETE";
        default: return "OPTIONS";
    }
}

TEST(RouteTable, HasEveryRouteOnce) {
    // An exact count: adding or removing a route means changing this number too.
    EXPECT_EQ(api_routes().size(), 207u);
    std::set<std::pair<std::string, int>> seen;
    std::set<std::string_view> names;
    for (const auto& spec : api_routes()) {
        // The key is path and method together, because one path may serve several methods.
        // insert() reports false in `second` for a pair already present, which names the repeated
        // handler in the failure.
        EXPECT_TRUE(seen.insert({http::full_path(spec), static_cast<int>(spec.method)}).second) << spec.handler;
        // Handler names must be unique as well, since the router binds by name and the probes
        // identify themselves by it.
        EXPECT_TRUE(names.insert(spec.handler).second) << spec.handler;
    }
}

TEST(RouteTable, EveryRouteAnswersWithItsProtectionAndMethods) {
    ProbeServer server;
    const std::string token = token_for("user-1");
    const testing::HeaderList auth = {{"Authorization", "Bearer " + token}};
    std::map<std::string, std::set<std::string>> methods_by_path;
    // Filled completely before the main loop, because the check of the Allow header needs every
    // method of a path, including those that come later in the table. Routes are joined by their
    // sample path, so two routes that name the same parameter differently would be kept apart.
    for (const auto& spec : api_routes()) methods_by_path[sample_path(spec)].insert(method_text(spec.method));

    for (const auto& spec : api_routes()) {
        const std::string path = sample_path(spec);
        const std::string method = method_text(spec.method);
        // GET and DELETE are sent without a body, the other methods with an empty JSON object.
        const bool body_method = method != "GET" && method != "DELETE";
        const std::string body = body_method ? "{}" : "";
        SCOPED_TRACE(method + " " + path);

        HttpResponse ok = http_request(server.port(), method, path, body, auth);
        ASSERT_EQ(ok.status, 200u);
        // The status alone would not show which route answered; the name proves that no other
        // pattern took this path.
        EXPECT_EQ(ok.json()["handler"], std::string(spec.handler));
        EXPECT_TRUE(ok.header("x-request-id"));

        // The same request without the Authorization header: only the route's protection decides
        // between 401 and 200.
        HttpResponse anonymous = http_request(server.port(), method, path, body);
        if (spec.protection == http::Protection::Bearer) {
            EXPECT_EQ(anonymous.status, 401u);
            EXPECT_EQ(anonymous.body,
                      R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Missing or invalid authorization header"}})");
        } else {
            EXPECT_EQ(anonymous.status, 200u);
        }

        if (method == "GET") {
            // No route is bound for HEAD here; it is answered through the GET route, with the same
            // status and an empty body.
            HttpResponse head = http_request(server.port(), "HEAD", path, {}, auth);
            EXPECT_EQ(head.status, 200u);
            EXPECT_TRUE(head.body.empty());
        }

        // A method the path does not serve: 401 first on protected paths, then 405 with Allow.
        const auto& served = methods_by_path[path];
        // Only the first method that the path lacks is tried, because of the break at the end. A
        // path serving GET and DELETE is probed with POST alone, and one serving all five is not
        // probed.
        for (const char* other : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
            if (served.count(other)) continue;
            HttpResponse wrong = http_request(server.port(), other, path, {}, auth);
            EXPECT_EQ(wrong.status, 405u) << other;
            EXPECT_TRUE(wrong.body.empty());
            auto allow = wrong.header("allow").value_or("");
            for (const auto& m : served) EXPECT_NE(allow.find(m), std::string::npos) << allow;
            // HEAD is not in the table, so it is missing from `served` and has to be checked
            // separately wherever GET is offered.
            if (served.count("GET")) {
                EXPECT_NE(allow.find("HEAD"), std::string::npos) << allow;
            }
            if (spec.protection == http::Protection::Bearer) {
                EXPECT_EQ(http_request(server.port(), other, path).status, 401u) << other;
            }
            break;
        }

        // One segment more, or a trailing slash, is no route: the JSON 404 without a token.
        for (const std::string& miss : {path + "/zz-extra/zz-more", path + "/"}) {
            // The first miss adds two segments rather than one: a single segment after a
            // collection path such as `/api/v1/entities` would match the route that takes an id
            // there. The second shows that a trailing slash is not ignored.
            HttpResponse nf = http_request(server.port(), method, miss);
            EXPECT_EQ(nf.status, 404u) << miss;
            EXPECT_EQ(nf.body,
                      R"({"error":{"code":"NOT_FOUND","message":"Resource not found: The requested resource was not found"}})");
        }
    }
}

TEST(RouteTable, LiteralSegmentsComeBeforeParameters) {
    ProbeServer server;
    const testing::HeaderList auth = {{"Authorization", "Bearer " + token_for("u")}};
    // These paths are written by hand, unlike the generated samples, so that they can land where a
    // literal and a parameter compete for the same segment.
    struct Case {
        const char* method;
        const char* path;
        unsigned status;
        const char* handler;             // expected handler when 200
        const char* param = nullptr;     // "name=value" expected among the params
    };
    // A literal wins before the method is looked at: GET on `/entities/merge` answers 405 and does
    // not fall back to the GET route for an entity with the id "merge". Likewise DELETE on
    // `/providers/routing` does not delete a provider named "routing". Segments are split before
    // they are decoded, so `a%20b%2Fc` is one segment that becomes "a b/c". `%FF` decodes to a
    // byte that is not valid UTF-8 and gives 400.
    const Case cases[] = {
        {"POST", "/api/v1/entities/merge", 200, "merge_entities_handler"},
        {"GET", "/api/v1/entities/merge", 405, nullptr},
        {"GET", "/api/v1/entities/e1", 200, "get_entity", "entity_id=e1"},
        {"GET", "/api/v1/skills/detect", 405, nullptr},
        {"GET", "/api/v1/jobs/events", 200, "stream_job_events"},
        {"POST", "/api/v1/jobs/events", 405, nullptr},
        {"DELETE", "/api/v1/providers/local", 200, "delete_local_provider"},
        {"DELETE", "/api/v1/providers/openai", 200, "delete_provider", "name=openai"},
        {"PUT", "/api/v1/providers/routing/preset", 200, "set_routing_preset"},
        {"PUT", "/api/v1/providers/routing/chat", 200, "set_routing_policy", "task_type=chat"},
        {"DELETE", "/api/v1/providers/routing", 405, nullptr},
        {"GET", "/api/v1/providers/api", 200, "get_api_provider_settings"},
        {"GET", "/api/v1/outputs/suggestions", 200, "writing_suggestions"},
        {"GET", "/api/v1/claims/opinion-profile", 200, "opinion_profile"},
        {"GET", "/api/v1/graph/refactor/plan-1", 404, nullptr},
        {"POST", "/api/v1/graph/refactor/auto-apply/execute", 200, "execute_refactor_handler", "plan_id=auto-apply"},
        {"GET", "/api/v1/think-sessions/s1/cards/pinned", 200, "pinned_cards"},
        {"POST", "/api/v1/think-sessions/s1/generate", 200, "generate_turn"},
        {"POST", "/api/v1/think-sessions/s1/reason", 404, nullptr},
        {"POST", "/api/v1/sessions/s1/expand", 404, nullptr},
        {"POST", "/api/v1/sessions/s1", 404, nullptr},
        {"GET", "/api/v1/local-vault", 404, nullptr},
        {"GET", "/", 404, nullptr},
        {"GET", "/api/v1/notes/a%20b%2Fc", 200, "get_note", "note_id=a b/c"},
        {"GET", "/api/v1/notes/%FF", 400, nullptr},
    };
    for (const auto& c : cases) {
        // The token goes with every request, so no expected 404 or 405 can be hidden behind a 401.
        HttpResponse r = http_request(server.port(), c.method, c.path, {}, auth);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        // Without a handler name only the status is compared, as an error answer carries no probe
        // body.
        if (c.handler) {
            EXPECT_EQ(r.json()["handler"], c.handler) << c.path;
        }
        if (c.param) {
            std::string p = c.param;
            // Splits at the first '=': "note_id=a b/c" gives the name "note_id" and the decoded
            // value "a b/c".
            auto eq = p.find('=');
            EXPECT_EQ(r.json()["params"][p.substr(0, eq)], p.substr(eq + 1)) << c.path;
        }
        // An undecodable path is answered in plain text, not with the JSON error object used for
        // unknown routes.
        if (c.status == 400) {
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.body.rfind("Invalid URL", 0), 0u) << r.body;
        }
    }
}

// Handlers land subsystem by subsystem; this list may only shrink.
TEST(RouteTable, UnboundHandlersOnlyShrink) {
    AppState state;
    // Builds the application's own router, not the probes, and asks it which table entries have no
    // handler. No server is started and no handler runs.
    auto unbound = build_router(state).unbound_handlers();
    std::set<std::string> allowed;
    // Starts from every name in the table; the loop below takes out those listed as bound. What
    // remains is the set that may still be unbound.
    for (const auto& spec : api_routes()) allowed.insert(std::string(spec.handler));
    // Every handler bound so far; a subsystem that lands adds its names here.
    const char* const bound_handlers[] = {
        "health", "get_capabilities", "sign_up", "sign_in", "sign_out", "get_current_user",
        "complete_onboarding", "restart_onboarding", "create_note_handler", "list_notes", "get_note",
        "delete_note", "create_note_version", "get_note_version", "create_project", "list_projects",
        "get_project", "get_project_overview", "update_project", "delete_project", "archive_project",
        "unarchive_project", "move_document_to_project", "create_anchor_handler", "create_annotation",
        "list_annotations", "delete_annotation", "list_providers", "provider_readiness",
        "get_api_provider_settings", "get_local_provider_settings", "configure_local_provider",
        "test_local_provider", "delete_local_provider", "configure_provider", "test_provider",
        "list_provider_models", "delete_provider", "get_routing_preset", "set_routing_preset",
        "list_routing_policies", "set_routing_policy", "delete_routing_policy", "list_jobs",
        "stream_job_events", "get_job", "cancel_job", "retrieval_search", "retrieval_answer",
        "list_claims", "create_claim", "opinion_profile", "get_claim", "update_claim", "delete_claim",
        "replace_claim_evidence", "replace_claim_entity_links",
        "upload_file", "download_file", "list_sources", "get_source", "update_source_metadata", "delete_source",
        "list_insights", "create_insight_handler", "get_insight_handler", "update_insight_handler",
        "delete_insight", "promote_insight", "dismiss_insight",
        "list_local_vault_connections", "create_local_vault_connection", "delete_local_vault_connection",
        "request_local_vault_scan", "export_session_to_vault", "export_decision_to_vault", "export_memory_to_vault",
        "replace_claim_evidence", "replace_claim_entity_links", "create_think_session_handler",
        "list_think_sessions", "get_think_session", "get_session_graph", "update_think_session",
        "delete_think_session", "list_session_messages", "post_session_message", "end_think_session",
        "hide_session_graph_node", "hide_session_graph_edge", "extract_session_graph", "list_pinned_assumptions_handler",
        "create_pinned_assumption", "update_pinned_assumption", "delete_pinned_assumption", "list_session_insights",
        "create_entity", "list_entities", "merge_entities_handler", "get_entity", "update_entity",
        "delete_entity_handler", "alias_suggestions", "add_alias", "delete_alias", "entity_relations",
        "set_entity_visibility", "set_graph_anchor", "clear_graph_anchor", "create_relation_handler",
        "list_relations", "get_relation", "delete_relation_handler", "update_relation_status_handler",
        "add_relation_evidence",
        "retrieve_evidence", "generate_outline", "generate_draft", "polish_draft", "stop_generation",
        "add_relation_evidence", "get_graph", "find_bridges", "get_graph_timeline", "get_entity_timeline",
        "list_health_issues", "knowledge_health_summary", "dismiss_health_issue", "context_snapshot",
        "generate_turn", "session_cards", "pin_card", "unpin_card", "pinned_cards", "list_session_memories",
        "dismiss_session_memory", "ingest_url", "reprocess_source", "list_templates", "create_template",
        "get_template", "update_template", "delete_template", "create_output", "list_outputs", "writing_suggestions",
        "get_output", "patch_output", "delete_output", "create_version", "list_versions", "get_version",
        "list_skills", "get_skill", "detect_skill", "execute_skill_handler", "transcribe", "create_realtime_session",
        "generate_session_insights", "update_pain_signal", "save_insights_as_note_handler", "save_session_as_decision",
        "save_session_as_note", "generate_session_summary",
        "trigger_output_review", "get_output_review", "get_review_claims", "confirm_review_claim",
        "dismiss_review_claim", "get_voice_review", "list_output_conflicts", "resolve_output_conflict",
        "dismiss_output_conflict", "reason", "expand_thought", "perspective_interview", "synthesize",
        "detect_session_conflicts_handler", "list_session_conflicts", "act_on_session_conflict",
        "create_improvement_bundle", "file_back_improvement_bundle", "latest_improvement_bundle",
        "start_graph_refactor", "latest_refactor_plan", "graph_quality_score", "graph_quality_trend",
        "entity_clusters", "get_auto_refactor", "set_auto_refactor", "execute_refactor_handler",
        "undo_refactor_handler", "get_auto_combine", "set_auto_combine",
        "chatgpt_start", "chatgpt_poll_handler", "chatgpt_disconnect", "subscription_status", "claude_max_start",
        "claude_max_exchange", "claude_max_disconnect",
        "analytics_stats", "analytics_activity", "analytics_quality", "analytics_storage", "trigger_reindex",
        "record_event", "get_preferences", "update_preferences", "export_vault"
    };
    // Erasing a name that is already gone does nothing, so names listed twice, such as
    // "add_relation_evidence", do no harm. A listed name that the table does not have also goes
    // unnoticed.
    for (const char* bound : bound_handlers) allowed.erase(bound);
    // The check works in one direction. If "health" lost its binding it would be in `unbound` but
    // no longer in `allowed`, and the test would fail. A handler that is bound but not yet listed
    // passes, and is not guarded until its name is added above.
    for (const auto& name : unbound) EXPECT_TRUE(allowed.count(name)) << name << " was bound before";
}

}  // namespace
}  // namespace lumeth
