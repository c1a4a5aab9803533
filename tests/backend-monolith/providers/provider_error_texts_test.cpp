// What a person with only a local provider (or an API-compatible provider pointed at this
// machine) is told when a call cannot go through, over HTTP against the real backend: the
// answer names the cause the person can act on (no provider for the task as routing
// stands, a rule naming a provider that is not configured, the server refusing its
// credentials, an address refused for the provider kind, at a rule or at a call) instead of
// an invalid answer or a refused request when nothing was asked.
#include <gtest/gtest.h>

#include <functional>

#include "lumeth/base/cipher.h"
#include "support/api_fixture.h"
#include "backend-monolith/providers/providers_fixture.h"

namespace lumeth::provider_settings {
namespace {

using std::string;
using test::ProvidersApi;

// Runs a table of failing requests against the real backend and compares each answer's status and
// whole body with the text a person should get. Each case prepares a new account, through the
// settings routes, the environment or rows written directly, and then sends one request: a routing
// rule or a turn. The count of chat completions at the local server tells a refusal made before
// contact from one that the server itself gave. That server and the environment are shared by all
// cases, so the loop counts differences and blanks the environment after each case.
class ProviderErrorTexts : public ProvidersApi {
protected:
    // Creating the session must succeed even where no provider can answer, so that the error
    // compared is the one of the generate call.
    testing::HttpResponse turn(const testing::TestServer::Account& who) {
        auto session = server->post("/api/v1/think-sessions", Json{{"topic", "Herons"}}, who.token);
        EXPECT_EQ(session.status, 201u) << session.body;
        return server->post("/api/v1/think-sessions/" + session.json()["session_id"].get<string>() + "/generate",
                            Json{{"message", "Where do herons wait?"}}, who.token);
    }

    // The preset decides whether the configured server is reached: with "privacy_first" a turn
    // gets to it, with "balanced" it ends in 503 though the server is set up. A failed assertion
    // leaves only this helper, and the case goes on.
    void local_only(const testing::TestServer::Account& who, const string& preset) {
        ASSERT_EQ(call("PUT", "/local", Json{{"endpoint_url", local->openai_base_url()}}, who.token).status, 200u);
        ASSERT_EQ(call("PUT", "/routing/preset", Json{{"preset", preset}}, who.token).status, 200u);
    }

    // The person's own API-compatible connection, as an older version could have stored it.
    void stored_api(const testing::TestServer::Account& who, const string& endpoint) {
        // Written straight into the table because the configure route answers 400 for an endpoint
        // that resolves to a private address, as a case below shows. The key is encrypted first,
        // the settings beside it are plain JSON, and the user's id within the connection id keeps
        // the rows of different accounts apart.
        sql("INSERT INTO provider_connection (connection_id, user_id, provider_id, auth_method, scope, status, "
            "secret_encrypted_json, config_json, created_at, updated_at) VALUES ('api-" +
            who.user_id + "', '" + who.user_id + "', 'api', 'api_key', 'user', 'active', '" +
            dump_json(Json{{"api_key", *encrypt_secret("k")}}) + "', '" +
            dump_json(Json{{"embeddings_enabled", false}, {"endpoint_url", endpoint}, {"model", nullptr}}) +
            "', '2030-01-01T00:00:00+00:00', '2030-01-01T00:00:00+00:00')");
    }

    testing::HttpResponse api_rule(const testing::TestServer::Account& who) {
        return call("PUT", "/routing/chat", Json{{"provider", "api"}}, who.token);
    }
};

TEST_F(ProviderErrorTexts, EachFailureNamesItsCause) {
    // The expected texts are complete response bodies, so a change in the error envelope fails the
    // cases as well as a change in wording.
    const string refused_address = testing::bad_request(
        "API-Compatible providers refuse loopback and private addresses, so no request was sent. Set up a model "
        "server on this computer as the local provider instead.");
    const string auth_failed = testing::bad_request("Provider authentication failed. Check provider settings.");
    const auto not_configured = [](const string& provider) {
        return testing::bad_request("Provider '" + provider + "' not available. Configure it first in Settings.");
    };
    // Set-up: every task goes to the local server, whose chat completions answer `reply`.
    const auto local_answers = [&](fakes::Reply reply) {
        // The reply is captured by value because the returned function runs later, in the loop,
        // when the parameter of the outer lambda is gone.
        return [&, reply](const testing::TestServer::Account& who) {
            local_only(who, "privacy_first");
            local->script("POST", "/v1/chat/completions", reply);
        };
    };
    struct Case {
        string name;
        // Runs before the request and gets the case's new account; cases that work through the
        // environment ignore it.
        std::function<void(const testing::TestServer::Account&)> setup;
        std::function<testing::HttpResponse(const testing::TestServer::Account&)> request;
        unsigned status;
        // The whole answer, compared for equality and not searched for a phrase.
        string body;
        std::size_t chat_calls;  // requests that reached the local server's chat completions
    };
    const Case cases[] = {
        {"a routing rule for the API-compatible kind set up in the environment on this machine",
         [&](const auto&) {
             // These settings belong to the process and not to the account, so they would reach
             // the later cases if the loop did not blank them.
             set_setting("API_PROVIDER_API_KEY", "k");
             set_setting("API_PROVIDER_BASE_URL", local->openai_base_url());
         },
         [&](const auto& who) { return api_rule(who); }, 400, refused_address, 0},
        {"a routing rule for a stored API-compatible connection on a loopback address",
         [&](const auto& who) { stored_api(who, "https://127.0.0.1:" + std::to_string(local->port()) + "/v1"); },
         [&](const auto& who) { return api_rule(who); }, 400, refused_address, 0},
        {"a routing rule for a stored API-compatible connection whose name resolves to a private address",
         [&](const auto& who) { stored_api(who, "https://private.fake.test/v1"); },
         [&](const auto& who) { return api_rule(who); }, 400, refused_address, 0},
        {"a turn routed to a stored API-compatible connection whose name resolves to a private address by now",
         [&](const auto& who) {
             // The rule is inserted directly because the route would refuse it, as the case before
             // shows. Only so does the turn get as far as the address check made at the call,
             // which has a text of its own.
             stored_api(who, "https://private.fake.test/v1");
             sql("INSERT INTO routing_policy (policy_id, user_id, task_type, provider_name, model, priority) VALUES "
                 "('chat-" + who.user_id + "', '" + who.user_id + "', 'chat', 'api', NULL, 0)");
         },
         [&](const auto& who) { return turn(who); }, 400,
         testing::bad_request("endpoint_url cannot resolve to private or loopback addresses"), 0},
        {"a routing rule for OpenAI with no key anywhere", [&](const auto&) {},
         [&](const auto& who) { return call("PUT", "/routing/chat", Json{{"provider", "openai"}}, who.token); }, 400,
         not_configured("openai"), 0},
        {"a routing rule for the API-compatible kind after its configuration was refused",
         [&](const auto& who) {
             // A refused configuration must leave nothing behind: the rule is then told that the
             // provider is not configured, and not that its address is refused.
             auto refused = call("POST", "/api/configure",
                                 Json{{"api_key", "k"}, {"endpoint_url", "https://private.fake.test/v1"}}, who.token);
             ASSERT_EQ(refused.status, 400u) << refused.body;
         },
         [&](const auto& who) { return api_rule(who); }, 400, not_configured("api"), 0},
        {"a turn with only a local provider and the balanced preset",
         [&](const auto& who) { local_only(who, "balanced"); }, [&](const auto& who) { return turn(who); }, 503,
         testing::error_body("SERVICE_UNAVAILABLE", "Service unavailable: No provider available"), 0},
        {"a turn whose local server refuses its credentials with an error object",
         local_answers(fakes::Reply::json(401, fakes::openai_error("Invalid API Key", "authentication_error"))),
         [&](const auto& who) { return turn(who); }, 400, auth_failed, 1},
        {"a turn whose local server refuses its credentials as vLLM does",
         local_answers(fakes::Reply::json(401, Json{{"error", "Unauthorized"}})), [&](const auto& who) { return turn(who); },
         400, auth_failed, 1},
        {"a turn whose local server turns the caller away with an error object",
         local_answers(fakes::Reply::json(403, fakes::openai_error("Forbidden", "permission_error"))),
         [&](const auto& who) { return turn(who); }, 400, auth_failed, 1},
        {"a turn whose local server's proxy turns the caller away with a page",
         local_answers(fakes::Reply::text(403, "<html>403 Forbidden</html>")), [&](const auto& who) { return turn(who); },
         400, auth_failed, 1},
    };
    // The cases run in one test against the same servers; the trace puts the case's name on each
    // failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new account for each case keeps connections, presets and rules of earlier cases out of
        // this one.
        const auto who = server->create_account();
        // Taken before the set-up, so a chat request made while preparing would count too. The
        // server's total grows over the cases; the difference keeps the second refused turn at 1
        // and not 2, and also shows that a refusal of credentials is not tried again.
        const std::size_t before = local->request_count("/v1/chat/completions");
        c.setup(who);
        auto answer = c.request(who);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(local->request_count("/v1/chat/completions") - before, c.chat_calls);
        // Checked after each case without a reset, so no case may have sent a request there,
        // whichever provider it named.
        EXPECT_TRUE(fixed->requests().empty());
        // Without this the key and address set by the first case would still stand when a later
        // one expects the API-compatible kind to be unconfigured.
        testing::blank_provider_environment();
    }
}

}  // namespace
}  // namespace lumeth::provider_settings
