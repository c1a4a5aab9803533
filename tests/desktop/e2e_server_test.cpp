// lumeth-e2e-server, the real binary as the browser tests start it: it reports the fake's
// and the control server's addresses before the backend's, the backend reaches the fake
// OpenAI host through the seams (readiness, the key test, storing the key), and the
// control server's instructions change what the fake answers.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace lumeth::testing {
namespace {

using std::string;

// The directory is declared before the process, so the process object is destroyed first and the
// data directory outlives it.
struct E2eServer {
    TempDir dir;
    std::unique_ptr<ChildProcess> process;
    std::uint16_t backend = 0;
    std::uint16_t control = 0;
    std::uint16_t fake = 0;
    string token;
};

// Returns the number after the prefix on the first line that has it, or 0 if none does. Parsing
// stops at the first character that is not a digit, so "8080/" would give 8080.
std::uint16_t port_after(const std::vector<string>& lines, const string& prefix) {
    for (const string& line : lines)
        if (line.starts_with(prefix)) return static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    return 0;
}

// Starts the binary, reads the three ports from its output and signs up a user whose token the
// later calls carry. Returns null if the server does not come up, which callers must check before
// using it.
std::unique_ptr<E2eServer> start() {
    auto server = std::make_unique<E2eServer>();
    // Port 0 lets the system pick a free port, so test runs do not collide; the real number is
    // then known only from the output.
    server->process = std::make_unique<ChildProcess>(
        LUMETH_E2E_SERVER_BIN,
        std::vector<string>{"--data-dir", server->dir.path().string(), "--host", "127.0.0.1", "--port", "0"},
        std::map<string, std::optional<string>>{{"LUMETH_LOCAL_PROVIDERS_ENABLED", "true"},
                                                {"OPENAI_API_KEY", std::nullopt},
                                                {"ANTHROPIC_API_KEY", std::nullopt}});
    // The backend's address is reported last, so once this line is there the two addresses before
    // it can be read as well.
    if (!server->process->wait_for_line("listening on http://127.0.0.1:", std::chrono::seconds(60))) {
        ADD_FAILURE() << "lumeth-e2e-server did not report its address:\n" << server->process->output();
        return nullptr;
    }
    const auto lines = server->process->lines();
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(lines.size() >= 3 && lines[0].starts_with("fake-llm on https://127.0.0.1:") &&
                lines[1].starts_with("control on http://127.0.0.1:"))
        << server->process->output();
    server->fake = port_after(lines, "fake-llm on https://127.0.0.1:");
    server->control = port_after(lines, "control on http://127.0.0.1:");
    server->backend = port_after(lines, "listening on http://127.0.0.1:");
    auto signup = http_request(server->backend, "POST", "/api/v1/auth/signup",
                               dump_json(Json{{"email", "e2e@example.org"}, {"password", "password1"}}),
                               {{"Content-Type", "application/json"}});
    EXPECT_EQ(signup.status, 201u) << signup.body;
    // If the answer has no token field this stays empty, and the failed expectation above shows
    // the body.
    server->token = signup.json().value("token", string());
    return server;
}

// Calls the backend as the signed-up user. Without a body an empty text is sent, not an empty JSON
// object.
HttpResponse api(const E2eServer& s, const string& method, const string& path, const std::optional<Json>& body = {}) {
    return http_request(s.backend, method, "/api/v1" + path, body ? dump_json(*body) : string(),
                        {{"Authorization", "Bearer " + s.token}, {"Content-Type", "application/json"}});
}

// Talks to the control server on its own port, without the API prefix or a token.
HttpResponse control(const E2eServer& s, const string& method, const string& path, const Json& body = Json::object()) {
    return http_request(s.control, method, path, dump_json(body), {{"Content-Type", "application/json"}});
}

// The steps build on one server and their order counts: readiness must be read before a key is
// stored, and the log must be cleared before its requests are counted.
TEST(E2eServer, TheBackendReachesTheFakeOpenAiHostAndTheControlServerScriptsIt) {
    auto server = start();
    ASSERT_TRUE(server);
    ASSERT_NE(server->fake, 0);

    EXPECT_EQ(api(*server, "GET", "/providers/readiness").json()["core_ready"], false);

    // An instruction stays in force for the rows after it. The row with another key therefore runs
    // while "sk-refused" is still refused, which shows that the refusal is tied to the key and not
    // to the host.
    struct Case {
        const char* name;
        std::optional<Json> instruction;  // POST to the control server first
        const char* instruction_path;
        string key;
        bool success;
        string message_start;
    };
    // Makes matching chat requests fail with status 400 whatever key they carry, so its row can
    // use "sk-good", which the first row found valid.
    const Json scripted_failure = {
        {"method", "POST"},
        {"path", "/v1/chat/completions"},
        {"times", 5},
        {"reply", Json{{"status", 400},
                       {"json", Json{{"error", Json{{"message", "scripted refusal"}, {"type", "invalid_request_error"}}}}}}}};
    const Case cases[] = {
        {"a key the fake accepts", std::nullopt, "", "sk-good", true, "API key is valid"},
        {"a refused key", Json{{"refused_keys", Json::array({"sk-refused"})}}, "/knobs", "sk-refused", false,
         "API key validation failed: Authentication failed"},
        {"another key is still fine", std::nullopt, "", "sk-other", true, "API key is valid"},
        {"a scripted failure of the next calls", scripted_failure, "/script", "sk-good", false, "API key validation failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.instruction) {
            ASSERT_EQ(control(*server, "POST", c.instruction_path, *c.instruction).status, 200u);
        }
        auto answer = api(*server, "POST", "/providers/openai/test", Json{{"api_key", c.key}});
        // The test call itself succeeds even for a bad key; the verdict is in the success field of
        // the body.
        ASSERT_EQ(answer.status, 200u) << answer.body;
        EXPECT_EQ(answer.json()["success"], c.success) << answer.body;
        EXPECT_TRUE(answer.json()["message"].get<string>().starts_with(c.message_start)) << answer.body;
    }

    // The request log shows what the backend sent on the user's behalf.
    ASSERT_EQ(control(*server, "POST", "/reset").status, 200u);
    ASSERT_EQ(api(*server, "POST", "/providers/openai/test", Json{{"api_key", "sk-good"}}).json()["success"], true);
    auto seen = http_request(server->control, "GET", "/requests?path=/v1/chat/completions").json();
    ASSERT_EQ(seen.size(), 1u) << seen.dump();
    EXPECT_EQ(seen[0]["method"], "POST");

    // A stored key makes the core ready.
    ASSERT_EQ(api(*server, "POST", "/providers/openai/configure", Json{{"api_key", "sk-good"}}).status, 200u);
    // Testing a key stores nothing; configuring it is the step after which readiness is expected
    // to change.
    EXPECT_EQ(api(*server, "GET", "/providers/readiness").json()["core_ready"], true);

    // The fake also stands in for a local model server at its own address.
    auto local = api(*server, "POST", "/providers/local/test",
                     Json{{"endpoint_url", "https://127.0.0.1:" + std::to_string(server->fake) + "/v1"}});
    EXPECT_EQ(local.json()["success"], true) << local.body;
}

TEST(E2eServer, RefusesAMalformedInstruction) {
    auto server = start();
    ASSERT_TRUE(server);
    // A path with no reply to give is not a usable instruction.
    EXPECT_EQ(control(*server, "POST", "/script", Json{{"path", "/v1/chat/completions"}}).status, 400u);
    // Uses http_request directly, because control() turns its body into JSON and could not send
    // broken text.
    EXPECT_EQ(http_request(server->control, "POST", "/knobs", "not json").status, 400u);
}

}  // namespace
}  // namespace lumeth::testing
