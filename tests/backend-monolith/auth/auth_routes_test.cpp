// The /api/v1/auth routes over real HTTP against a real database file.
#include <gtest/gtest.h>

#include "support/test_server.h"

namespace lumeth {
namespace {

using testing::HttpResponse;
using testing::TestServer;

// Sign-up and sign-in take the same two members, so one builder serves both. It sends no display
// name, which is why the account later shows null for it.
Json body_of(const char* email, const char* password) {
    Json j = Json::object();
    j["email"] = email;
    j["password"] = password;
    return j;
}

// Member names of a JSON object, in order.
std::vector<std::string> members(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// The body is compared as exact text, so member order and spacing count. The message is pasted in
// without JSON escaping and therefore must not contain quotes or backslashes.
void expect_error(const HttpResponse& r, unsigned status, const char* code, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, R"({"error":{"code":")" + std::string(code) + R"(","message":")" + message + R"("}})");
    EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST(AuthRoutes, SignUpSignInMeOnboardingAndSignOut) {
    TestServer server;
    Json signup = body_of("  Someone@Example.ORG ", "password1");
    auto created = server.post("/api/v1/auth/signup", signup);
    ASSERT_EQ(created.status, 201u) << created.body;
    Json account = created.json();
    // The token is part of the sign-up answer, so a client need not sign in separately.
    EXPECT_EQ(members(account), (std::vector<std::string>{"user_id", "email", "token"}));
    EXPECT_EQ(account["email"], "someone@example.org");
    const std::string user_id = account["user_id"];

    // Another spelling of the address has to reach the same account, which the equal user_id
    // proves. The token used from here on is the one from this sign-in.
    auto signed_in = server.post("/api/v1/auth/signin", body_of("SOMEONE@example.org", "password1"));
    ASSERT_EQ(signed_in.status, 200u) << signed_in.body;
    EXPECT_EQ(members(signed_in.json()), (std::vector<std::string>{"user_id", "email", "token"}));
    EXPECT_EQ(signed_in.json()["user_id"], user_id);
    const std::string token = signed_in.json()["token"];

    auto me = server.get("/api/v1/auth/me", token);
    ASSERT_EQ(me.status, 200u) << me.body;
    // The whole body is matched, so an added field or a changed order in the answer fails here.
    EXPECT_EQ(me.body, R"({"user_id":")" + user_id +
                           R"(","email":"someone@example.org","display_name":null,"onboarding_completed":false,)"
                           R"("preferred_language":"en"})");

    // Repeating "complete" shows that the step may be sent again without an error. "restart" comes
    // last, so the flag is expected to be false afterwards.
    for (const char* step : {"complete", "complete", "restart"}) {
        auto r = server.request("POST", std::string("/api/v1/auth/onboarding/") + step, {}, {}, token);
        EXPECT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.body, R"({"success":true})");
    }
    EXPECT_EQ(server.get("/api/v1/auth/me", token).json()["onboarding_completed"], false);

    // Sign-out needs nothing and revokes nothing.
    auto out = server.request("POST", "/api/v1/auth/signout");
    EXPECT_EQ(out.status, 200u);
    EXPECT_EQ(out.body, R"({"message":"Successfully signed out"})");
    EXPECT_EQ(server.get("/api/v1/auth/me", token).status, 200u);
}

TEST(AuthRoutes, WrongPasswordAndUnknownEmailAnswerAlike) {
    TestServer server;
    auto first = server.post("/api/v1/auth/signup", body_of("known@x.org", "password1"));
    ASSERT_EQ(first.status, 201u) << first.body;
    auto wrong = server.post("/api/v1/auth/signin", body_of("known@x.org", "password2"));
    auto unknown = server.post("/api/v1/auth/signin", body_of("nobody@x.org", "password1"));
    expect_error(wrong, 401, "UNAUTHORIZED", "Unauthorized: Invalid credentials");
    // Status, body and content type are each compared with the wrong-password answer, so the
    // caller cannot learn from them whether an address is registered.
    EXPECT_EQ(unknown.status, wrong.status);
    EXPECT_EQ(unknown.body, wrong.body);
    EXPECT_EQ(unknown.header("content-type"), wrong.header("content-type"));

    // A stored hash that is not a PHC string never signs in, and is no server error.
    ASSERT_TRUE((*server.pool()->acquire())
                    ->exec("INSERT INTO user (user_id, email, password_hash) VALUES ('odd', 'odd@x.org', 'plain')"));
    // The password sent equals the stored text, so a plain string comparison would have let it in.
    auto odd = server.post("/api/v1/auth/signin", body_of("odd@x.org", "plain"));
    EXPECT_EQ(odd.status, wrong.status);
    EXPECT_EQ(odd.body, wrong.body);
}

TEST(AuthRoutes, FailuresCarryTheirStatusCodeAndText) {
    TestServer server;
    // The first case needs this account to conflict with; its own password is valid, so only the
    // address can be the cause.
    ASSERT_EQ(server.post("/api/v1/auth/signup", body_of("taken@x.org", "password1")).status, 201u);
    struct Case {
        Json body;
        unsigned status;
        const char* code;
        const char* message;
    };
    // Over HTTP the service's message gets its kind in front: "Invalid email format" arrives as
    // "Bad request: Invalid email format".
    const Case cases[] = {
        {body_of("TAKEN@x.org", "password9"), 409, "CONFLICT", "Conflict: Email already registered"},
        {body_of("plain", "password1"), 400, "BAD_REQUEST", "Bad request: Invalid email format"},
        {body_of("a@b", "short1"), 400, "BAD_REQUEST", "Bad request: Password must be at least 8 characters"},
        {body_of("a@b", "12345678"), 400, "BAD_REQUEST", "Bad request: Password must contain at least one letter"},
        {body_of("a@b", "abcdefgh"), 400, "BAD_REQUEST", "Bad request: Password must contain at least one number"},
    };
    for (const auto& k : cases)
        expect_error(server.post("/api/v1/auth/signup", k.body), k.status, k.code, k.message);

    // Bodies that do not make a request record are refused before the handler, in plain text.
    auto not_json = server.request("POST", "/api/v1/auth/signin", "{", {{"Content-Type", "application/json"}});
    EXPECT_EQ(not_json.status, 400u);
    auto missing = server.post("/api/v1/auth/signin", Json::object({{"email", "a@b"}}));
    EXPECT_EQ(missing.status, 422u);
    auto wrong_type = server.request("POST", "/api/v1/auth/signup", R"({"email":"a@b","password":"password1"})",
                                     {{"Content-Type", "text/plain"}});
    EXPECT_EQ(wrong_type.status, 415u);
}

TEST(AuthRoutes, ATokenOfARemovedUserIsRefused) {
    TestServer server;
    auto created = server.post("/api/v1/auth/signup", body_of("gone@x.org", "password1"));
    ASSERT_EQ(created.status, 201u);
    const std::string token = created.json()["token"];
    const std::string user_id = created.json()["user_id"];
    {
        // The block ends the life of this connection handle before the next request. The
        // membership row refers to the user, so it is deleted first.
        auto conn = server.pool()->acquire();
        ASSERT_TRUE((*conn)->execute("DELETE FROM user_vault WHERE user_id = ?", user_id));
        ASSERT_TRUE((*conn)->execute("DELETE FROM user WHERE user_id = ?", user_id));
    }
    // The token is still correctly signed and unexpired; it fails because the handlers look the
    // user up. The onboarding steps must refuse as well, not succeed with nothing updated.
    expect_error(server.get("/api/v1/auth/me", token), 401, "UNAUTHORIZED", "Unauthorized: User not found");
    for (const char* step : {"complete", "restart"})
        expect_error(server.request("POST", std::string("/api/v1/auth/onboarding/") + step, {}, {}, token), 401,
                     "UNAUTHORIZED", "Unauthorized: User not found");
    // Without a token the bearer check answers before the handler.
    EXPECT_EQ(server.get("/api/v1/auth/me").status, 401u);
}

}  // namespace
}  // namespace lumeth
