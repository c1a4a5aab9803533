// The provider list, readiness, configuration, tests and removal of providers, and the
// local provider routes, over HTTP against the real backend and the loopback fakes.
#include <gtest/gtest.h>

#include <vector>

#include "lumeth/backend/services/provider_models.h"
#include "lumeth/backend/services/provider_settings.h"
#include "lumeth/base/cipher.h"
#include "backend-monolith/providers/providers_fixture.h"

namespace lumeth::provider_settings {
namespace {

using std::string;
using test::ProvidersApi;

// "name:configured:embeddings:model:endpoint:embeddings_enabled" per entry, '-' for null.
string list_summary(const Json& list) {
    // Entries are joined by single spaces, so the summary of an unconfigured OpenAI entry sits in
    // the middle of the expected text as "openai:0:1:-:-:-".
    string out;
    // Null has to be tested first, because a field such as model or endpoint_url may be null and
    // get<string>() throws on anything that is not a string. Booleans become 1 or 0.
    auto text = [](const Json& v) -> string {
        if (v.is_null()) return "-";
        if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
        return v.get<string>();
    };
    for (const auto& e : list) {
        if (!out.empty()) out += " ";
        out += text(e["name"]) + ":" + text(e["is_configured"]) + ":" + text(e["supports_embeddings"]) + ":" +
               text(e["model"]) + ":" + text(e["endpoint_url"]) + ":" + text(e["embeddings_enabled"]);
    }
    return out;
}

// "id(role):cap,cap|..." and the flags as "core realtime speech embeddings chat".
string readiness_summary(const Json& r) {
    // The result is one line, for instance "openai(core):chat,speech flags:11111". With no
    // configured provider the part before " flags:" is empty.
    string out;
    for (const auto& p : r["configured_providers"]) {
        if (!out.empty()) out += "|";
        out += p["provider_id"].get<string>() + "(" + p["role"].get<string>() + "):";
        string caps;
        // The separator is chosen by whether caps already holds something, so the first capability
        // gets no leading comma. The order of the answer is kept, which makes capability order
        // part of what the steps check.
        for (const auto& c : p["capabilities"]) caps += (caps.empty() ? "" : ",") + c.get<string>();
        out += caps;
    }
    out += " flags:";
    // The position of a digit identifies its flag, so this order must match the expected strings:
    // "00001" means that chat alone is ready, and "11111" that all five are.
    for (const char* flag : {"core_ready", "realtime_ready", "speech_ready", "embeddings_ready", "chat_ready"})
        out += r[flag].get<bool>() ? "1" : "0";
    return out;
}

// Starts from an unconfigured user, then applies configuration changes one after another and
// compares both the provider list and the readiness answer after each change.
TEST_F(ProvidersApi, ListAndReadinessFollowTheConfiguration) {
    const string L = local->openai_base_url();
    // Before anything is configured.
    auto list = call("GET", "");
    ASSERT_EQ(list.status, 200u) << list.body;
    // One entry is compared as raw JSON text, so key order, explicit nulls and the default
    // endpoint are pinned here. The summary used afterwards would hide the key names and
    // supports_streaming.
    EXPECT_EQ(list.json()[0].dump(),
              R"({"name":"api","supports_embeddings":true,"supports_streaming":true,"is_configured":false,"model":null,)"
              R"("endpoint_url":"https://api.example.com/v1","embeddings_enabled":true})");
    // The full list is present even with nothing configured, in a fixed order. Kinds without an
    // endpoint show '-' for both the URL and the embeddings switch, while the four endpoint kinds
    // show their default URL and a 0 or 1.
    EXPECT_EQ(list_summary(list.json()),
              "api:0:1:-:https://api.example.com/v1:1 openrouter:0:0:-:https://openrouter.ai/api/v1:0 openai:0:1:-:-:- "
              "anthropic:0:0:-:-:- chatgpt_subscription:0:0:-:-:- claude_max:0:0:-:-:- "
              "local:0:1:-:http://localhost:11434/v1:1 ollama:0:1:-:http://localhost:11434/v1:1");
    auto ready = call("GET", "/readiness");
    ASSERT_EQ(ready.status, 200u);
    // With nothing configured there is one missing item. The first step below expects three once
    // an Ollama endpoint exists, so this list does not simply shrink as providers are added.
    EXPECT_EQ(ready.body,
              R"({"core_ready":false,"realtime_ready":false,"speech_ready":false,"embeddings_ready":false,)"
              R"("chat_ready":false,"configured_providers":[],"missing_for_full_experience":)"
              R"(["OpenAI API key for realtime sessions and speech"]})");

    // The steps are cumulative: each runs on the rows and settings left by the one before it.
    // Reordering or removing a step changes what the later ones must expect, as with the Ollama
    // row that stays in all three summaries.
    struct Step {
        string what;
        // Held as a function so that the requests are sent when the loop reaches the step, not
        // while the array is being built. An ASSERT inside leaves just the lambda, so the
        // comparisons for that step still run after a failed configuration.
        std::function<void()> act;
        string list;       // expected list summary after the step
        string readiness;  // expected readiness summary after the step
        std::vector<std::string_view> missing;
    };
    const string openai_caps = "chat,realtime,speech,embedding,structured,summary,translation,extraction,graph_extraction";
    const Step steps[] = {
        {"an Ollama endpoint without embeddings",
         [&] {
             // Turning embeddings off changes two columns of the list: the entry becomes
             // "ollama:1:0:-:" plus the URL plus ":0", so supports_embeddings follows the stored
             // switch as well as embeddings_enabled.
             ASSERT_EQ(call("POST", "/ollama/configure", Json{{"endpoint_url", L}, {"embeddings_enabled", false}}).status, 200u);
         },
         "api:0:1:-:https://api.example.com/v1:1 openrouter:0:0:-:https://openrouter.ai/api/v1:0 openai:0:1:-:-:- "
         "anthropic:0:0:-:-:- chatgpt_subscription:0:0:-:-:- claude_max:0:0:-:-:- "
         "local:0:1:-:http://localhost:11434/v1:1 ollama:1:0:-:" + L + ":0",
         // Listed, but the balanced preset never routes to Ollama: chat is not ready.
         "ollama(addon):chat,structured,summary,translation,extraction flags:00000",
         {kMissingCoreText, kMissingChatRouteText, kMissingGraphRouteText}},
        {"an OpenAI key with a model, and an API-compatible endpoint from the environment only",
         [&] {
             // The stored model appears in the list as "openai:1:1:o3:-:-". This connection alone
             // carries the core role in the readiness summary and is what raises the realtime and
             // speech flags.
             ASSERT_EQ(call("POST", "/openai/configure", Json{{"api_key", "sk-1"}, {"model", "o3"}}).status, 200u);
             // Key and base URL are both set here, and the entry counts as configured without any
             // stored row. A base URL by itself is not enough, as the last case of the settings
             // lookup test shows.
             set_setting("API_PROVIDER_API_KEY", "k");
             set_setting("API_PROVIDER_BASE_URL", "https://llm.fake.test/v1");
             set_setting("API_PROVIDER_EMBEDDINGS", "0");
         },
         "api:1:0:-:https://llm.fake.test/v1:0 openrouter:0:0:-:https://openrouter.ai/api/v1:0 openai:1:1:o3:-:- "
         "anthropic:0:0:-:-:- chatgpt_subscription:0:0:-:-:- claude_max:0:0:-:-:- "
         "local:0:1:-:http://localhost:11434/v1:1 ollama:1:0:-:" + L + ":0",
         "openai(core):" + openai_caps +
             "|api(addon):chat,structured,summary,translation,extraction,graph_extraction"
             "|ollama(addon):chat,structured,summary,translation,extraction flags:11111",
         {}},
        {"the OpenAI connection removed; an ANTHROPIC_API_KEY alone is not a connection for the list",
         [&] {
             // Removal takes the model out of the list as well as the configured flag. Embeddings
             // readiness falls too, because the remaining API and Ollama connections have
             // embeddings switched off; chat stays ready.
             ASSERT_EQ(call("DELETE", "/openai").status, 200u);
             set_setting("ANTHROPIC_API_KEY", "k");
         },
         "api:1:0:-:https://llm.fake.test/v1:0 openrouter:0:0:-:https://openrouter.ai/api/v1:0 openai:0:1:-:-:- "
         "anthropic:0:0:-:-:- chatgpt_subscription:0:0:-:-:- claude_max:0:0:-:-:- "
         "local:0:1:-:http://localhost:11434/v1:1 ollama:1:0:-:" + L + ":0",
         "anthropic(addon):chat,structured,summary,translation,extraction,graph_extraction"
         "|api(addon):chat,structured,summary,translation,extraction,graph_extraction"
         "|ollama(addon):chat,structured,summary,translation,extraction flags:00001",
         {kMissingCoreText}},
    };
    // The action has to come first, since both answers are then read from the state it leaves
    // behind.
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(list_summary(call("GET", "").json()), step.list) << step.what;
        auto r = call("GET", "/readiness").json();
        EXPECT_EQ(readiness_summary(r), step.readiness) << step.what;
        // The texts are copied into strings because the expected ones are string views. Comparing
        // whole vectors checks order and count too, so an extra or repeated text fails.
        std::vector<std::string> missing;
        for (const auto& text : r["missing_for_full_experience"]) missing.push_back(text.get<std::string>());
        EXPECT_EQ(missing, std::vector<std::string>(step.missing.begin(), step.missing.end())) << step.what;
    }
}

// Rows are written straight into the table here, which allows sharing, OAuth and disabled states
// to be set up without going through the configure route.
TEST_F(ProvidersApi, SharedAndSubscriptionConnectionsInTheList) {
    insert_shared("s-openai", "openai", "api_key", R"({"model":"gpt-5-mini"})");
    insert_shared("s-claude", "claude_max", "oauth", R"({"account_id":null})");
    // No status is given, so these rows take the column's default, and the expectations below
    // require that default to count as a live connection. The Anthropic row has an empty
    // configuration, which must read as a null model rather than an error.
    sql("INSERT INTO provider_connection (connection_id, user_id, provider_id, auth_method, config_json) VALUES "
        "('own-anthropic', '" + user.user_id + "', 'anthropic', 'api_key', '{}'), "
        "('own-chatgpt', '" + user.user_id + "', 'chatgpt_subscription', 'oauth', '{\"model\":\"gpt-5.4\"}')");
    // The caller's disabled row is of the same kind as the shared claude_max row above, so one
    // expected 0 covers both: neither the disabled row nor the sharing may make the kind
    // configured.
    sql("INSERT INTO provider_connection (connection_id, user_id, provider_id, auth_method, status) VALUES "
        "('own-disabled', '" + user.user_id + "', 'claude_max', 'oauth', 'disabled')");
    const string summary = list_summary(call("GET", "").json());
    // Substring checks leave the other entries of the list unconstrained. Here a shared API key
    // connection makes OpenAI configured for the caller and also supplies its model.
    EXPECT_NE(summary.find("openai:1:1:gpt-5-mini:-:-"), string::npos) << summary;  // another user's shared row counts
    EXPECT_NE(summary.find("anthropic:1:0:-:-:-"), string::npos) << summary;       // configured, no model stored
    EXPECT_NE(summary.find("chatgpt_subscription:1:0:gpt-5.4:-:-"), string::npos) << summary;
    EXPECT_NE(summary.find("claude_max:0:0:-:-:-"), string::npos) << summary;  // shared or disabled rows do not
}

TEST_F(ProvidersApi, EveryRouteRefusesAnUnknownUser) {
    // The token is minted for an id that has no user, so the refusal comes from looking the user
    // up, as the expected message says, and not from a missing token.
    const string stranger = server->mint_token("no-such-user", "x@example.test");
    struct Route {
        const char* method;
        const char* path;
        // An empty optional stands for a request without a body, which differs from
        // Json::object(), a body that is present but has no fields.
        std::optional<Json> body;
    };
    const Route routes[] = {
        {"GET", "", {}}, {"GET", "/readiness", {}}, {"GET", "/api", {}}, {"GET", "/local", {}},
        {"PUT", "/local", Json{{"endpoint_url", "http://localhost:1/v1"}}},
        {"POST", "/local/test", Json{{"endpoint_url", "http://localhost:1/v1"}}}, {"DELETE", "/local", {}},
        {"POST", "/openai/configure", Json::object()}, {"POST", "/openai/test", Json::object()},
        {"GET", "/openai/models", {}}, {"DELETE", "/openai", {}}, {"GET", "/routing/preset", {}},
        {"PUT", "/routing/preset", Json{{"preset", "fast"}}}, {"GET", "/routing", {}},
        {"PUT", "/routing/chat", Json{{"provider", "openai"}}}, {"DELETE", "/routing/chat", {}},
    };
    // The empty bodies for OpenAI lack the required api_key. Receiving 401 instead of a 400 about
    // the key shows that the user is checked before the content of the body.
    for (const auto& r : routes) {
        auto answer = call(r.method, r.path, r.body, stranger);
        EXPECT_EQ(answer.status, 401u) << r.method << " " << r.path;
        EXPECT_EQ(error_message(answer), "Unauthorized: User not found") << r.method << " " << r.path;
    }
}

// Covers the refusals of the configure route: unknown kinds, missing keys, endpoints outside the
// allowed range and the local provider switch. Kind names are case sensitive, so "OpenAI" is as
// unknown as a kind that cannot be configured this way.
TEST_F(ProvidersApi, ConfigureRefusals) {
    struct Case {
        string name;
        Json body;
        // Passed on as the last argument of call. With false, the Ollama case gets 403, whereas an
        // empty Ollama body with the switch on is accepted and stores the default endpoint.
        bool switch_on;
        unsigned status;
        string message;
    };
    const Case cases[] = {
        {"claude_max", Json{{"api_key", "k"}}, true, 404, "Resource not found: Unknown provider: claude_max"},
        {"OpenAI", Json{{"api_key", "k"}}, true, 404, "Resource not found: Unknown provider: OpenAI"},
        {"openai", Json{{"api_key", "   "}}, true, 400, "Bad request: api_key is required for openai"},
        {"anthropic", Json{{"api_key", nullptr}}, true, 400, "Bad request: api_key is required for anthropic"},
        {"api", Json{{"endpoint_url", "https://private.fake.test/v1"}, {"api_key", "k"}}, true, 400,
         "Bad request: endpoint_url cannot resolve to private or loopback addresses"},
        {"api", Json{{"endpoint_url", "http://llm.fake.test/v1"}, {"api_key", "k"}}, true, 400,
         "Bad request: endpoint_url must use https"},
        {"api", Json{{"endpoint_url", "https://localhost/v1"}, {"api_key", "k"}}, true, 400,
         "Bad request: endpoint_url cannot target local or internal hostnames"},
        // The endpoint is checked before the key.
        {"api", Json{{"endpoint_url", "https://10.1.1.1/v1"}}, true, 400,
         "Bad request: endpoint_url cannot target private or loopback addresses"},
        {"openrouter", Json::object(), true, 400, "Bad request: api_key is required for openrouter"},
        {"ollama", Json{{"endpoint_url", "http://192.168.1.5:11434/v1"}}, true, 400,
         "Bad request: endpoint_url must target localhost or a loopback IP"},
        {"local", Json{{"endpoint_url", "ftp://localhost"}}, true, 400, "Bad request: endpoint_url scheme must be http or https"},
        {"ollama", Json::object(), false, 403, "Forbidden: Local providers are disabled"},
    };
    for (const auto& c : cases) {
        auto answer = call("POST", "/" + c.name + "/configure", c.body, {}, c.switch_on);
        EXPECT_EQ(answer.status, c.status) << c.name << " " << c.body;
        EXPECT_EQ(error_message(answer), c.message) << c.name << " " << c.body;
    }
    // Counting the whole table once after the loop is enough, because a row left behind by any of
    // the refused requests would make the count differ from 0.
    EXPECT_EQ(query_text("SELECT count(*) FROM provider_connection"), "0");

    // Without key material nothing can be stored.
    set_setting("LUMETH_SECRET_KEY", "");
    auto no_key = call("POST", "/openai/configure", Json{{"api_key", "k"}});
    // A failure on the server's side is answered with a general text, so the cause is not told to
    // the caller, unlike the 400 messages above.
    EXPECT_EQ(no_key.status, 500u);
    EXPECT_EQ(error_message(no_key), "An internal error occurred");
    EXPECT_EQ(query_text("SELECT count(*) FROM provider_connection"), "0");
}

// Checks what each accepted body turns into in the table, then follows the OpenAI row through
// removal and a second configuration.
TEST_F(ProvidersApi, ConfigureStoresOneRowPerKind) {
    struct Case {
        string name;
        Json body;
        string auth_method;
        string config_json;
        // No value means that the secret column itself must be NULL, which holds for the two local
        // kinds even when the request carried an api_key.
        std::optional<string> key;  // the decrypted stored key
    };
    // The stored configuration is not a copy of the body: OpenAI drops the endpoint and embeddings
    // switch it was sent, and Anthropic drops the unknown field. Blank or absent endpoints become
    // the default, as for OpenRouter. Keys and models keep their surrounding spaces, although a
    // key of spaces alone is refused.
    const Case cases[] = {
        {"openai", Json{{"api_key", " sk-1 "}, {"endpoint_url", "https://x.fake.test"}, {"embeddings_enabled", true}},
         "api_key", R"({"embeddings_enabled":null,"endpoint_url":null,"model":null})", " sk-1 "},
        {"anthropic", Json{{"api_key", "ak"}, {"model", "claude-opus-4-6-20260205"}, {"unknown", 1}}, "api_key",
         R"({"embeddings_enabled":null,"endpoint_url":null,"model":"claude-opus-4-6-20260205"})", "ak"},
        {"api", Json{{"api_key", "k"}, {"endpoint_url", "https://llm.fake.test/v1"}, {"model", " m "}}, "api_key",
         R"({"embeddings_enabled":true,"endpoint_url":"https://llm.fake.test/v1","model":" m "})", "k"},
        {"openrouter", Json{{"api_key", "ok"}, {"endpoint_url", "  "}}, "api_key",
         R"({"embeddings_enabled":false,"endpoint_url":"https://openrouter.ai/api/v1","model":null})", "ok"},
        {"ollama", Json{{"api_key", "ignored"}}, "local_endpoint",
         R"({"embeddings_enabled":true,"endpoint_url":"http://localhost:11434/v1","model":null})", std::nullopt},
        {"local", Json{{"endpoint_url", "http://127.0.0.2:8080"}, {"embeddings_enabled", false}, {"model", "qwen3"}},
         "local_endpoint", R"({"embeddings_enabled":false,"endpoint_url":"http://127.0.0.2:8080","model":"qwen3"})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto answer = call("POST", "/" + c.name + "/configure", c.body);
        ASSERT_EQ(answer.status, 200u) << c.name << ": " << answer.body;
        EXPECT_EQ(answer.body, R"({"success":true})");
        // The leading space lets this clause be appended to several SELECT texts below. It filters
        // by kind alone, which suffices because the table holds one row per kind at this point.
        const string where = " FROM provider_connection WHERE provider_id = '" + c.name + "'";
        // In SQLite joining text with NULL gives NULL, so ifnull is needed for the missing expiry;
        // otherwise the whole result would be lost. For OpenAI the joined text is
        // "api_key/user/active/-".
        EXPECT_EQ(query_text("SELECT auth_method || '/' || scope || '/' || status || '/' || ifnull(expires_at, '-')" + where),
                  c.auth_method + "/user/active/-")
            << c.name;
        EXPECT_EQ(query_text("SELECT config_json" + where), c.config_json) << c.name;
        // The key is taken out of the JSON but is still encrypted at this point. For a local kind
        // the column is NULL, so the extraction yields nothing.
        auto secret = query_text("SELECT json_extract(secret_encrypted_json, '$.api_key')" + where);
        if (!c.key) {
            // Asks about the column itself, since an extracted NULL could also come from a stored
            // object that merely lacks api_key.
            EXPECT_EQ(query_text("SELECT secret_encrypted_json IS NULL" + where), "1") << c.name;
            continue;
        }
        // An ASSERT is needed because the next line dereferences the optional.
        ASSERT_TRUE(secret) << c.name;
        EXPECT_EQ(decrypt_secret(*secret, ""), *c.key) << c.name;
    }

    // Configuring again keeps the row; removal disables every scope; configuring revives it.
    const auto id = query_text("SELECT connection_id || created_at FROM provider_connection WHERE provider_id = 'openai'");
    // The id and creation time were joined into one value just before this, so a single comparison
    // at the end can show that neither changed.
    ASSERT_EQ(call("DELETE", "/openai").status, 200u);
    // Removal keeps the row and marks it, so the next configuration has something to revive.
    EXPECT_EQ(query_text("SELECT status FROM provider_connection WHERE provider_id = 'openai'"), "disabled");
    ASSERT_EQ(call("POST", "/openai/configure", Json{{"api_key", "sk-2"}, {"model", "o3"}}).status, 200u);
    // Three facts in one text: "1" row, status "active" and model "o3". A second row inserted
    // instead of the old one being updated would change the leading number.
    EXPECT_EQ(query_text("SELECT count(*) || status || json_extract(config_json, '$.model') FROM provider_connection "
                         "WHERE provider_id = 'openai'"),
              "1activeo3");
    EXPECT_EQ(query_text("SELECT connection_id || created_at FROM provider_connection WHERE provider_id = 'openai'"), id);

    // Deleting works for the eight kinds only; a kind without rows is no error.
    struct Removal {
        string name;
        unsigned status;
    };
    // claude_max and chatgpt_subscription can be deleted although the caller has no row for them,
    // and claude_max cannot even be configured through the route. A name outside the known kinds
    // gives 404.
    for (const auto& r : std::vector<Removal>{{"claude_max", 200}, {"chatgpt_subscription", 200}, {"lumeth_cloud", 404}}) {
        auto answer = call("DELETE", "/" + r.name);
        EXPECT_EQ(answer.status, r.status) << r.name << " " << answer.body;
    }
}

// Follows one route through its three sources of an answer: no row at all, another user's shared
// row, and then the caller's own row.
TEST_F(ProvidersApi, TheApiSettingsRoute) {
    auto none = call("GET", "/api");
    EXPECT_EQ(none.status, 404u);
    EXPECT_EQ(error_message(none), "Resource not found: API provider settings not found");
    insert_shared("s-api", "api", "api_key", R"({"endpoint_url":"https://shared.fake.test/v1"})");
    // The shared row stores nothing but an endpoint, so this also shows the defaults for absent
    // fields: a null model and embeddings switched on.
    EXPECT_EQ(call("GET", "/api").body,
              R"({"endpoint_url":"https://shared.fake.test/v1","model":null,"embeddings_enabled":true,"is_enabled":true})");
    ASSERT_EQ(call("POST", "/api/configure",
                   Json{{"api_key", "k"}, {"endpoint_url", "https://llm.fake.test/v1"}, {"model", "m"}, {"embeddings_enabled", false}})
                  .status,
              200u);
    // The caller's own row wins over the newer shared one.
    EXPECT_EQ(call("GET", "/api").body,
              R"({"endpoint_url":"https://llm.fake.test/v1","model":"m","embeddings_enabled":false,"is_enabled":true})");
}

// A probe that reaches the provider and fails still answers 200 with success false. The 4xx
// statuses are kept for requests that are refused before anything is probed.
TEST_F(ProvidersApi, ProbesOfTheTestRoutes) {
    // The replies are prepared before any request: the loopback server answers chats, while the
    // other fake rejects the Anthropic key and completes the OpenRouter chat.
    local->set_chat_text("test ok");
    fixed->script("POST", "/v1/messages", fakes::Reply::json(401, fakes::anthropic_error("authentication_error", "bad key")));
    fixed->script("POST", "/api/v1/chat/completions", fakes::Reply::json(200, fakes::openai_chat_completion("test ok")));
    struct Case {
        string path;
        Json body;
        unsigned status;
        // No value marks a refused request, whose body is an error and has no success field to
        // read.
        std::optional<bool> success;
        string message;  // the whole message, or its start for failures
        // Left empty when the case does not inspect the outgoing request; the answer itself is
        // still checked.
        string probe_path = {};  // where the fake saw the probe
    };
    const string L = local->openai_base_url();
    const Case cases[] = {
        {"/openai/test", Json{{"api_key", "sk"}}, 200, true, "API key is valid", "/v1/chat/completions"},
        {"/anthropic/test", Json{{"api_key", "ak"}}, 200, false, "API key validation failed: Authentication failed: "},
        {"/api/test", Json{{"endpoint_url", "https://llm.fake.test/v1"}}, 200, true, "API key is valid"},
        {"/openrouter/test", Json{{"api_key", "or"}}, 200, true, "API key is valid", "/api/v1/chat/completions"},
        {"/ollama/test", Json{{"endpoint_url", L}}, 200, true, "API key is valid", "/v1/chat/completions"},
        {"/local/test", Json{{"endpoint_url", L + "/"}}, 200, true, "Local provider test succeeded"},
        {"/local/test", Json{{"endpoint_url", "http://127.0.0.1:9/v1"}}, 200, false, "Local provider test failed: "},
        {"/openai/test", Json{{"api_key", nullptr}}, 400, {}, "Bad request: api_key is required for OpenAI"},
        {"/anthropic/test", Json::object(), 400, {}, "Bad request: api_key is required for Anthropic"},
        {"/openrouter/test", Json::object(), 400, {}, "Bad request: api_key is required for OpenRouter"},
        {"/api/test", Json{{"api_key", "k"}}, 400, {}, "Bad request: endpoint_url is required for API provider"},
        {"/api/test", Json{{"endpoint_url", "https://private.fake.test"}}, 400, {},
         "Bad request: endpoint_url cannot resolve to private or loopback addresses"},
        {"/ollama/test", Json::object(), 400, {}, "Bad request: endpoint_url is required for ollama"},
        {"/ollama/test", Json{{"endpoint_url", "http://example.com"}}, 400, {},
         "Bad request: endpoint_url must target localhost or a loopback IP"},
        {"/local/test", Json{{"endpoint_url", ""}}, 400, {}, "Bad request: Invalid endpoint_url format"},
        {"/claude_max/test", Json{{"api_key", "k"}}, 404, {}, "Resource not found: Unknown provider: claude_max"},
    };
    for (const auto& c : cases) {
        // Both logs are emptied so that the request found later belongs to this case. OpenAI and
        // Ollama probes share the path /v1/chat/completions, and an older entry could otherwise be
        // taken for the current one.
        fixed->clear_log();
        local->clear_log();
        auto answer = call("POST", c.path, c.body);
        ASSERT_EQ(answer.status, c.status) << c.path << " " << c.body << ": " << answer.body;
        if (!c.success) {
            EXPECT_EQ(error_message(answer), c.message) << c.path;
            continue;
        }
        const Json r = answer.json();
        EXPECT_EQ(r.begin().key(), "success");
        EXPECT_EQ(r["success"], *c.success) << c.path << ": " << answer.body;
        // Failure messages end in details of the refusal or the connection error, so the table
        // gives just their start. Successful messages are compared in full right after this.
        EXPECT_TRUE(r["message"].get<string>().starts_with(c.message)) << c.path << ": " << answer.body;
        if (*c.success) {
            EXPECT_EQ(c.message, r["message"].get<string>());
        }
        if (c.probe_path.empty()) continue;
        // An Ollama probe goes to the endpoint named in the body, which is the loopback server;
        // the other cases that give a probe path are hosted kinds and arrive at the fixed fake.
        auto& fake = c.path.starts_with("/ollama") ? *local : *fixed;
        auto probe = fake.last_request(c.probe_path);
        ASSERT_TRUE(probe) << c.path;
        const Json sent = probe->json();
        EXPECT_EQ(sent["messages"].back()["content"], "Say 'test ok' in exactly two words.") << c.path;
        // Either spelling of the token limit is accepted, since OpenAI's newer models take
        // max_completion_tokens where others take max_tokens.
        EXPECT_TRUE(sent.contains("max_tokens") || sent.contains("max_completion_tokens")) << sent;
        if (c.path == "/openrouter/test") {
            EXPECT_EQ(probe->header("HTTP-Referer"), "https://lumeth.app");
            EXPECT_EQ(probe->header("Authorization"), "Bearer or");
        }
    }
    // The API-compatible probe without a key sends the empty key; nothing was stored anywhere.
    EXPECT_EQ(query_text("SELECT count(*) FROM provider_connection"), "0");
    // The same endpoint passed its probe above, so the 403 can come only from the switch, given as
    // the last argument.
    EXPECT_EQ(call("POST", "/ollama/test", Json{{"endpoint_url", L}}, {}, false).status, 403u);
    EXPECT_EQ(call("POST", "/local/test", Json{{"endpoint_url", L}}, {}, false).status, 403u);
}

// Exercises the routes for the local provider in sequence on a single connection: refused and
// accepted endpoints, overwriting, the switch, removal and the fallback to a shared row.
TEST_F(ProvidersApi, LocalProviderSettings) {
    auto none = call("GET", "/local");
    EXPECT_EQ(none.status, 404u);
    EXPECT_EQ(error_message(none), "Resource not found: Local provider settings not found");

    struct Case {
        string endpoint;
        // Doubles as the expected text, to which the "Bad request: " prefix is added, and as the
        // marker that decides which branch the loop takes.
        string refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"http://192.168.1.5:11434/v1", "endpoint_url must target localhost or a loopback IP"},
        {"ftp://localhost", "endpoint_url scheme must be http or https"},
        {"", "Invalid endpoint_url format"},
        {"http://[::2]:11434", "endpoint_url must target localhost or a loopback IP"},
        {"http://LOCALHOST:11434/v1", ""},
        {"http://127.0.0.2:8080", ""},
        {"http://[::1]:11434/v1", ""},
    };
    // Each accepted endpoint replaces the one before it, and reading it back at once shows it as
    // sent: LOCALHOST keeps its capitals although the host check accepts it regardless of case.
    for (const auto& c : cases) {
        auto answer = call("PUT", "/local", Json{{"endpoint_url", c.endpoint}});
        if (!c.refusal.empty()) {
            EXPECT_EQ(answer.status, 400u) << c.endpoint;
            EXPECT_EQ(error_message(answer), "Bad request: " + c.refusal) << c.endpoint;
            continue;
        }
        ASSERT_EQ(answer.status, 200u) << c.endpoint << ": " << answer.body;
        EXPECT_EQ(call("GET", "/local").body,
                  R"({"endpoint_url":")" + c.endpoint + R"(","model":null,"embeddings_enabled":true,"is_enabled":true})");
    }
    // The count is joined in front of the JSON, so the leading 1 shows that three accepted updates
    // left one row, holding the last endpoint of the table.
    EXPECT_EQ(query_text("SELECT count(*) || config_json FROM provider_connection"),
              R"(1{"embeddings_enabled":true,"endpoint_url":"http://[::1]:11434/v1","model":null})");
    // The trailing slash must survive storage, and here all three fields are replaced together.
    ASSERT_EQ(call("PUT", "/local", Json{{"endpoint_url", "http://localhost:1/v1/"}, {"model", "m"}, {"embeddings_enabled", false}}).status,
              200u);
    EXPECT_EQ(call("GET", "/local").body,
              R"({"endpoint_url":"http://localhost:1/v1/","model":"m","embeddings_enabled":false,"is_enabled":true})");

    // With the switch off, only the removal works.
    for (const auto& [method, body] : std::vector<std::pair<string, std::optional<Json>>>{
             {"GET", std::nullopt}, {"PUT", Json{{"endpoint_url", "http://localhost:1"}}}}) {
        // A row exists at this point, so a refusal cannot be mistaken for missing settings, which
        // would be a 404.
        auto answer = call(method, "/local", body, {}, false);
        EXPECT_EQ(answer.status, 403u) << method;
        EXPECT_EQ(error_message(answer), "Forbidden: Local providers are disabled") << method;
    }
    EXPECT_EQ(call("DELETE", "/local", {}, {}, false).body, R"({"success":true})");
    // Read with the switch on again, so the 404 shows that the removal made while it was off did
    // take effect.
    EXPECT_EQ(call("GET", "/local").status, 404u);
    // Another user's shared local connection then serves the caller.
    insert_shared("s-local", "local", "local_endpoint", R"({"endpoint_url":"http://localhost:2/v1","model":"x"})");
    EXPECT_EQ(call("GET", "/local").body,
              R"({"endpoint_url":"http://localhost:2/v1","model":"x","embeddings_enabled":true,"is_enabled":true})");
}

// Checks the order in which settings are looked up, with Ollama for the stored rows and several
// kinds for the environment.
TEST_F(ProvidersApi, SettingsLookupPrefersOwnRowsThenSharedThenEnvironment) {
    // Own rows win over newer shared ones; blank stored URLs read as the default.
    insert_shared("s-ollama", "ollama", "local_endpoint", R"({"endpoint_url":"http://localhost:7/v1","model":"shared"})");
    // Fetches the list anew on each call, so it reflects rows inserted between two uses. It
    // returns a null value if the entry is absent, which makes the comparisons fail instead of
    // ending the test.
    auto ollama = [&] {
        for (const auto& e : call("GET", "").json())
            if (e["name"] == "ollama") return e;
        return Json();
    };
    EXPECT_EQ(ollama()["model"], "shared");
    // The date in 2000 makes the caller's row look older than the shared one, so ownership has to
    // outweigh recency for "own" to win. The row also stores a blank URL and the number 0 for the
    // embeddings switch, which must read as the default URL and false.
    sql("INSERT INTO provider_connection (connection_id, user_id, provider_id, auth_method, config_json, updated_at) "
        "VALUES ('own', '" + user.user_id + "', 'ollama', 'local_endpoint', '{\"endpoint_url\":\"   \",\"model\":\"own\","
        "\"embeddings_enabled\":0}', '2000-01-01')");
    EXPECT_EQ(dump_json(ollama()),
              R"({"name":"ollama","supports_embeddings":false,"supports_streaming":true,"is_configured":true,"model":"own",)"
              R"("endpoint_url":"http://localhost:11434/v1","embeddings_enabled":false})");

    // The environment decides without rows.
    sql("UPDATE provider_connection SET status = 'disabled'");
    // Reached with all rows disabled, the shared one included, so no stored connection can answer
    // for the environment.
    struct Case {
        std::vector<std::pair<string, string>> vars;
        string kind;
        bool configured;
        bool embeddings;
    };
    // "FALSE" and "0" turn embeddings off, but "no" leaves them on. A key of spaces does not
    // configure OpenRouter, whose embeddings also stay off whatever API_PROVIDER_EMBEDDINGS says.
    // A base URL configures Ollama but not the API-compatible kind.
    const Case cases[] = {
        {{{"OLLAMA_BASE_URL", "http://localhost:3/v1"}, {"OLLAMA_EMBEDDINGS", "FALSE"}}, "ollama", true, false},
        {{{"OLLAMA_EMBEDDINGS", "0"}}, "ollama", false, false},
        {{{"OLLAMA_EMBEDDINGS", "no"}}, "ollama", false, true},
        {{{"OPENROUTER_API_KEY", "  "}}, "openrouter", false, false},
        {{{"OPENROUTER_API_KEY", "k"}, {"API_PROVIDER_EMBEDDINGS", "1"}}, "openrouter", true, false},
        {{{"API_PROVIDER_BASE_URL", "https://llm.fake.test/v1"}}, "api", false, true},
    };
    for (const auto& c : cases) {
        // Clears the variables of the previous case. Without it, the OLLAMA_BASE_URL of the first
        // case would still be set in the second and make it look configured.
        testing::blank_provider_environment();
        for (const auto& [k, v] : c.vars) set_setting(k, v);
        for (const auto& e : call("GET", "").json()) {
            if (e["name"] != c.kind) continue;
            // The first variable's name is added to the message because several cases share a
            // kind.
            EXPECT_EQ(e["is_configured"], c.configured) << c.kind << " " << c.vars.front().first;
            EXPECT_EQ(e["embeddings_enabled"], c.embeddings) << c.kind << " " << c.vars.front().first;
        }
    }
}

// Covers built-in lists, kinds that answer with an empty list, and the live listing of an Ollama
// server with its cache and fallback.
TEST_F(ProvidersApi, ModelLists) {
    local->set_local_models({"nomic-embed-text:latest", "llama3.2:latest"});
    ASSERT_EQ(call("POST", "/ollama/configure", Json{{"endpoint_url", local->openai_base_url()}}).status, 200u);
    struct Case {
        string name;
        unsigned status;
        // One field serves both outcomes, and the status decides how it is read: ids joined by
        // spaces for 200, the error text otherwise.
        string ids;  // model ids, or the error message
    };
    // The subscription list equals the OpenAI list without its two embedding models. For Ollama
    // the ids come from the server, in the order it gave them.
    const Case cases[] = {
        {"openai", 200,
         "gpt-5.4 gpt-5.4-pro gpt-5-mini gpt-5-nano o3 o4-mini gpt-5.3-codex-spark text-embedding-3-small "
         "text-embedding-3-large"},
        {"chatgpt_subscription", 200, "gpt-5.4 gpt-5.4-pro gpt-5-mini gpt-5-nano o3 o4-mini gpt-5.3-codex-spark"},
        {"claude_max", 200, "claude-sonnet-4-6-20260217 claude-opus-4-6-20260205 claude-haiku-4-5-20251001"},
        {"local", 200, ""},
        {"api", 200, ""},
        {"ollama", 200, "nomic-embed-text:latest llama3.2:latest"},
        {"OpenAI", 404, "Resource not found: Unknown provider: OpenAI"},
    };
    for (const auto& c : cases) {
        auto answer = call("GET", "/" + c.name + "/models");
        ASSERT_EQ(answer.status, c.status) << c.name;
        if (c.status != 200) {
            EXPECT_EQ(error_message(answer), c.ids);
            continue;
        }
        string ids;
        // Copied into a named value first: before C++23, a loop directly over a member of a
        // temporary would outlive the object it reads from.
        const Json models = answer.json()["models"];
        for (const auto& m : models) ids += (ids.empty() ? "" : " ") + m["model_id"].get<string>();
        EXPECT_EQ(ids, c.ids) << c.name;
    }
    // The server supplies names, and the rest is derived: nomic-embed-text is marked as an
    // embedding model without streaming, llama3.2 the other way round, and the context window
    // stays null.
    EXPECT_EQ(call("GET", "/ollama/models").body,
              R"({"models":[{"model_id":"nomic-embed-text:latest","name":"nomic-embed-text:latest","context_window":null,)"
              R"("supports_streaming":false,"is_embedding":true},{"model_id":"llama3.2:latest","name":"llama3.2:latest",)"
              R"("context_window":null,"supports_streaming":true,"is_embedding":false}]})");
    // Index 7 counts from zero, so it is the eighth id in the table above, the first embedding
    // model. Inserting a chat model before it would shift this index.
    EXPECT_EQ(call("GET", "/openai/models").json()["models"][7].dump(),
              R"({"model_id":"text-embedding-3-small","name":"Embedding 3 Small","context_window":8191,)"
              R"("supports_streaming":false,"is_embedding":true})");
    // The listing was asked once; the answers above came from the cache.
    EXPECT_EQ(local->request_count("/api/tags"), 1u);
    // The switch is honoured even though a cached listing is available for this endpoint.
    EXPECT_EQ(call("GET", "/ollama/models", {}, {}, false).status, 403u);

    // A server that is down gives the catalogue, until a minute has passed.
    ASSERT_EQ(call("POST", "/ollama/configure", Json{{"endpoint_url", "http://127.0.0.1:9/v1"}}).status, 200u);
    // The endpoint has just been changed, so the listing cached for the earlier server must not be
    // used. Each id is followed by a space here, hence the trailing one in the expected text.
    string ids;
    const Json fallback = call("GET", "/ollama/models").json()["models"];
    for (const auto& m : fallback) ids += m["model_id"].get<string>() + " ";
    EXPECT_EQ(ids, "llama3.2 qwen3 nomic-embed-text ");
}

// Calls the listing functions directly, without the backend, so that the time can be passed in and
// the minute of caching checked without waiting.
TEST(ModelListing, TagUrlsCacheAndAnswers) {
    struct Url {
        string base;
        string tags;
    };
    for (const auto& u : std::vector<Url>{{"http://localhost:11434/v1", "http://localhost:11434/api/tags"},
                                          {"http://localhost:11434/v1/", "http://localhost:11434/api/tags"},
                                          {"http://localhost:11434", "http://localhost:11434/api/tags"},
                                          {"http://h/x/v1//", "http://h/x/api/tags"},
                                          {"http://h/v1/v1", "http://h/v1/api/tags"}})
        EXPECT_EQ(tags_url(u.base), u.tags) << u.base;

    fakes::FakeLlmServer server;
    // The clock is read once; all later times are offsets from this value.
    const auto t0 = std::chrono::steady_clock::now();
    const string base = server.origin() + "/v1";
    struct Answer {
        fakes::Reply reply;
        std::size_t models;
    };
    // An error status, a missing "models" field and a body that is not JSON all give an empty list
    // at this level, not the fallback catalogue that the route returns for a server that is down.
    // Extra fields such as size do no harm.
    const Answer answers[] = {
        {fakes::Reply::json(404, Json{{"error", "no"}}), 0},
        {fakes::Reply::json(200, Json{{"data", Json::array()}}), 0},
        {fakes::Reply::text(200, "not json"), 0},
        {fakes::Reply::json(200, Json{{"models", Json::array({Json{{"name", "a"}, {"size", 1}}})}}), 1},
    };
    // Also labels failures: it is incremented while the time is computed, so messages count from
    // 1.
    int step = 0;
    for (const auto& a : answers) {
        // Set before the fetch of this round. Rounds start at 0, 61, 122 and 183 seconds, each
        // past the minute of the round before, so the new reply is actually requested.
        server.script("GET", "/api/tags", a.reply);
        // Each answer is fetched once a minute has passed since the previous fetch.
        const auto now = t0 + std::chrono::seconds(61 * step++);
        EXPECT_EQ(list_ollama_models_at(base, now).size(), a.models) << step;
        // Still within the minute, so this must come from the cache. For the three failing replies
        // it shows that an empty result is cached as well.
        EXPECT_EQ(list_ollama_models_at(base, now + std::chrono::seconds(59)).size(), a.models) << step;
    }
    // Eight calls led to four requests, one per round. The sizes alone could not show this, since
    // a repeated fetch would return the same reply.
    EXPECT_EQ(server.request_count("/api/tags"), 4u);
    // The same server under another spelling of its base URL is another entry.
    list_ollama_models_at(base + "/", t0);
    // Both spellings lead to the same tags URL, so the extra request shows that the cache is keyed
    // by the base as given, not by the URL derived from it.
    EXPECT_EQ(server.request_count("/api/tags"), 5u);
}

}  // namespace
}  // namespace lumeth::provider_settings
