// lumeth-server, the real binary over a fresh data directory: the local-vault switch it
// reads from LUMETH_LOCAL_VAULT_ENABLED, and the local-providers switch it reads from
// LUMETH_LOCAL_PROVIDERS_ENABLED, seen through every route that would reach
// a model server on this machine, with a signed-up user over HTTP. A fake local model
// server on loopback records whatever reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/process.h"
#include "support/fakes/fake_providers.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace lumeth::testing {
namespace {

using std::string;

// A started lumeth-server and the port it reported.
struct Server {
    // Declared before `process` because members are destroyed in reverse order: the child process
    // object goes first, and only then the directory its server was writing to.
    TempDir dir;
    std::unique_ptr<ChildProcess> process;
    std::uint16_t port = 0;
};

// Gives null after recording a failure, so callers check the result before using it. ADD_FAILURE
// stands here because gtest's ASSERT macros return without a value and don't compile in a function
// that returns a pointer.
std::unique_ptr<Server> start_server(const std::optional<string>& local_switch,
                                     const std::optional<string>& vault_switch = std::nullopt) {
    auto server = std::make_unique<Server>();
    // Port 0 lets the system pick a free port, which is why the real number has to be read back
    // from the output. The two base URL variables are passed as nullopt so that settings in the
    // environment of the test run don't decide the outcome.
    server->process = std::make_unique<ChildProcess>(
        LUMETH_SERVER_BIN,
        std::vector<string>{"--data-dir", server->dir.path().string(), "--host", "127.0.0.1", "--port", "0"},
        std::map<string, std::optional<string>>{{"LUMETH_LOCAL_PROVIDERS_ENABLED", local_switch},
                                                {"LUMETH_LOCAL_VAULT_ENABLED", vault_switch},
                                                {"OLLAMA_BASE_URL", std::nullopt},
                                                {"LOCAL_PROVIDER_BASE_URL", std::nullopt}});
    const string prefix = "listening on http://127.0.0.1:";
    if (!server->process->wait_for_line(prefix, std::chrono::seconds(60))) {
        ADD_FAILURE() << "lumeth-server did not report its address:\n" << server->process->output();
        return nullptr;
    }
    for (const string& line : server->process->lines())
        if (line.starts_with(prefix)) server->port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    return server;
}

// An answer without an "error" member comes back as its raw body, so a failed comparison prints
// what the server really sent.
string error_message(const HttpResponse& r) {
    const Json body = r.json();
    if (!body.is_object() || !body.contains("error")) return r.body;
    return body["error"]["message"].get<string>();
}

TEST(LumethServer, LocalVaultRoutesFollowTheEnvironmentSwitch) {
    // An absent variable and a "0" padded with spaces must both leave the switch off, while "Yes"
    // must turn it on despite its capital.
    const std::pair<std::optional<string>, bool> switches[] = {{std::nullopt, false}, {" 0 ", false}, {"Yes", true}};
    for (const auto& [value, on] : switches) {
        SCOPED_TRACE(value.value_or("<unset>"));
        // Each round has its own server and data directory, so the same email can sign up again
        // and expect 201.
        auto server = start_server(std::nullopt, value);
        ASSERT_TRUE(server);
        auto signup = http_request(server->port, "POST", "/api/v1/auth/signup",
                                   dump_json(Json{{"email", "someone@example.org"}, {"password", "password1"}}),
                                   {{"Content-Type", "application/json"}});
        ASSERT_EQ(signup.status, 201u) << signup.body;
        // The request carries a valid token, so a 403 here comes from the switch and not from a
        // missing sign-in.
        auto listed = http_request(server->port, "GET", "/api/v1/local-vault/connections", {},
                                   {{"Authorization", "Bearer " + signup.json()["token"].get<string>()}});
        if (on) {
            EXPECT_EQ(listed.status, 200u);
            // The user has just signed up and has no connections yet, hence the empty array.
            EXPECT_EQ(listed.body, "[]");
        } else {
            EXPECT_EQ(listed.status, 403u);
            EXPECT_EQ(error_message(listed), "Forbidden: Local vault connections are disabled");
        }
    }
}

TEST(LumethServer, LocalProviderRoutesFollowTheEnvironmentSwitch) {
    // Lives across all rounds, so its record of requests keeps growing and has to be compared with
    // a count taken at the start of each round.
    fakes::FakeLlmServer local;  // the model server on this machine
    const string L = local.openai_base_url();
    struct Switch {
        const char* name;
        std::optional<string> value;
        bool on;
    };
    const Switch switches[] = {
        {"unset", std::nullopt, false},
        {"false", "false", false},
        {"true", "true", true},
    };
    struct Case {
        const char* method;
        string path;  // under /api/v1/providers
        std::optional<Json> body;
        // Used only with the switch on; switched off, every case must give the same 403. The
        // realtime case expects 400 because the request then gets as far as the capability check.
        unsigned on_status;
        string on_answer;  // a piece of the answer with the switch on
    };
    // In order: the later reads find what the earlier writes stored.
    const Case cases[] = {
        {"PUT", "/local", Json{{"endpoint_url", L}}, 200, R"({"success":true})"},
        {"GET", "/local", std::nullopt, 200, R"({"endpoint_url":")" + L + R"(",)"},
        {"POST", "/local/test", Json{{"endpoint_url", L}}, 200, R"({"success":true,)"},
        {"POST", "/local/configure", Json{{"endpoint_url", L}}, 200, R"({"success":true})"},
        {"POST", "/ollama/configure", Json{{"endpoint_url", L}}, 200, R"({"success":true})"},
        {"POST", "/ollama/test", Json{{"endpoint_url", L}}, 200, R"({"success":true,)"},
        {"GET", "/ollama/models", std::nullopt, 200, R"("model_id":"llama3.2:latest")"},
        {"PUT", "/routing/realtime", Json{{"provider", "local"}}, 400,
         "Provider 'local' does not support the 'realtime' capability"},
    };
    for (const Switch& s : switches) {
        SCOPED_TRACE(s.name);
        // Counted before the server starts, so a request made during its start-up would show up as
        // well.
        const std::size_t reached_before = local.requests().size();
        auto server = start_server(s.value);
        ASSERT_TRUE(server);
        auto signup = http_request(server->port, "POST", "/api/v1/auth/signup",
                                   dump_json(Json{{"email", "someone@example.org"}, {"password", "password1"}}),
                                   {{"Content-Type", "application/json"}});
        ASSERT_EQ(signup.status, 201u) << signup.body;
        const HeaderList headers{{"Authorization", "Bearer " + signup.json()["token"].get<string>()},
                                 {"Content-Type", "application/json"}};
        for (const Case& c : cases) {
            auto answer = http_request(server->port, c.method, "/api/v1/providers" + c.path,
                                       c.body ? dump_json(*c.body) : string(), headers);
            SCOPED_TRACE(string(c.method) + " " + c.path + ": " + answer.body);
            if (s.on) {
                EXPECT_EQ(answer.status, c.on_status);
                EXPECT_NE(answer.body.find(c.on_answer), string::npos);
            } else {
                EXPECT_EQ(answer.status, 403u);
                EXPECT_EQ(error_message(answer), "Forbidden: Local providers are disabled");
            }
        }
        // Switched off, nothing reached the machine's own ports.
        if (s.on) {
            // With a count of 5 before the round, 6 or more passes. Matching answers alone would
            // not show that the server had contacted the model server.
            EXPECT_GT(local.requests().size(), reached_before);
        } else {
            EXPECT_EQ(local.requests().size(), reached_before);
        }
    }
}

}  // namespace
}  // namespace lumeth::testing
