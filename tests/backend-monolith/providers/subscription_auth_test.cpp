// The subscription logins over HTTP against the real backend, with the vendors' OAuth
// services, device login and token endpoints played by the TLS fake behind their fixed
// hosts: the Claude pasted-code login with PKCE, the ChatGPT device login, the stored and
// encrypted tokens (read back by node's crypto), status, disconnect and every error row.
#include <cstdio>

#include "backend-monolith/providers/providers_fixture.h"
#include "support/api_fixture.h"
#include "lumeth/backend/services/subscription_auth.h"
#include "lumeth/base/time.h"
#include "lumeth/providers/routing/token_refresh.h"

namespace lumeth::provider_settings::test {
namespace {

using fakes::Reply;
using std::string;
namespace sa = subscription_auth;

// Used on both sides: the fixture sets it as LUMETH_SECRET_KEY for the backend, and node_decrypt
// hands it to node, which hashes it with SHA-256 to get the AES key.
constexpr const char* kKeyText = "subscription key material";

// The stored form decrypted by another implementation (node's crypto).
string node_decrypt(const string& stored) {
    // The stored text is base64 of a 12-byte nonce, the ciphertext and a 16-byte GCM tag.
    // "refresh-1" has 9 bytes, so it is stored as 12 + 9 + 16 = 37 bytes, or 52 base64 characters.
    // With a wrong key or a changed byte final() throws before anything is written, and the caller
    // gets an empty string.
    const string script =
        "const c=require('crypto');const b=Buffer.from(process.argv[1],'base64');"
        "const k=c.createHash('sha256').update(process.argv[2]).digest();"
        "const d=c.createDecipheriv('aes-256-gcm',k,b.subarray(0,12));d.setAuthTag(b.subarray(b.length-16));"
        "process.stdout.write(Buffer.concat([d.update(b.subarray(12,b.length-16)),d.final()]).toString('utf8'))";
    // The shell sees the script in double quotes, so the script itself may use only single quotes
    // and no "$" or backtick. The stored text fits between single quotes because base64 has none.
    // Under "node -e" the first extra argument is process.argv[1].
    FILE* pipe = popen(("node -e \"" + script + "\" '" + stored + "' '" + kKeyText + "'").c_str(), "r");
    if (!pipe) return "<no node>";
    string printed;
    char buf[256];
    while (auto n = fread(buf, 1, sizeof buf, pipe)) printed.append(buf, n);
    pclose(pipe);
    return printed;
}

// The query pairs of an address, decoded.
std::vector<std::pair<string, string>> query_of(const string& url) {
    std::vector<std::pair<string, string>> out;
    // Without a "?" find gives npos, and npos + 1 wraps to 0, so the whole text is then taken as
    // the query.
    const string query = url.substr(url.find('?') + 1);
    std::size_t start = 0;
    // For "a=1&b=2", 7 characters long, the first pair ends at 3 and the next starts at 4. That
    // one ends at 7, start becomes 8 and the loop stops. The "<=" makes a trailing "&" yield one
    // last empty pair.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == string::npos) end = query.size();
        const string pair = query.substr(start, end - start);
        const auto eq = pair.find('=');
        // Cut at the first "=", so a value may contain further ones. Both halves are kept as they
        // stand in the address, percent escapes included.
        out.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        start = end + 1;
    }
    return out;
}

// Adds the two ChatGPT hosts, the encryption key and a clean set of pending logins to the base
// fixture. The helpers start a login, let the fake approve it and finish it, while column() looks
// at the row that was stored.
class SubscriptionApi : public ProvidersApi {
protected:
    void SetUp() override {
        // Has to come first: the base setup resets the seams, which would wipe the redirects added
        // below, and it creates the fake whose port they use.
        ProvidersApi::SetUp();
        for (const char* host : {"auth.openai.com", "chatgpt.com"})
            net::test_seams::add_connect_to(host, 443, "127.0.0.1", fixed->port());
        set_setting("LUMETH_SECRET_KEY", kKeyText);
        // Pending logins live in the memory of the process, not in the database, so they would
        // outlast the test's server. They are dropped before and after each test to keep the
        // counts exact.
        sa::test_seams::forget_pending_logins();
    }
    void TearDown() override {
        sa::test_seams::forget_pending_logins();
        clear_setting("LUMETH_SECRET_KEY");
        ProvidersApi::TearDown();
    }

    // Like call() in the base fixture but for the subscription routes, and always sent to the
    // first backend.
    testing::HttpResponse sub(const string& method, const string& path, const std::optional<Json>& body = {},
                              const string& token = {}) {
        testing::HeaderList headers{{"Authorization", "Bearer " + (token.empty() ? user.token : token)}};
        string text;
        if (body) {
            headers.emplace_back("Content-Type", "application/json");
            text = dump_json(*body);
        }
        return testing::http_request(server->port(), method, "/api/v1/subscription-auth" + path, text, headers);
    }
    Json claude_start(const string& token = {}) {
        auto r = sub("POST", "/claude-max/start", std::nullopt, token);
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json();
    }
    testing::HttpResponse exchange(const string& code, const string& session, const string& token = {}) {
        return sub("POST", "/claude-max/exchange", Json{{"code", code}, {"session_id", session}}, token);
    }
    // A started Claude login and the code the vendor's page shows for it.
    std::pair<string, string> claude_code() {
        // The fake gets the complete login address, because the code it issues is tied to what
        // that address carries; the later exchange must fit it.
        const Json started = claude_start();
        return {fixed->issue_claude_code(started["auth_url"]), started["session_id"]};
    }
    Json chatgpt_start(const string& token = {}) {
        auto r = sub("POST", "/chatgpt/start", std::nullopt, token);
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json();
    }
    // There are three ways to send the code: an absent argument leaves "user_code" out,
    // Json(nullptr) sends an explicit null, and a string is sent as given.
    testing::HttpResponse poll(const string& id, std::optional<Json> code = std::nullopt, const string& token = {}) {
        Json body{{"device_auth_id", id}};
        if (code) body["user_code"] = *code;
        return sub("POST", "/chatgpt/poll", body, token);
    }
    // The expression is pasted into the SELECT, so count(*) or a joined text works as well as a
    // column name. A NULL comes back as nullopt.
    std::optional<string> column(const string& provider, const string& expr) {
        return query_text("SELECT " + expr + " FROM provider_connection WHERE user_id = '" + user.user_id +
                          "' AND provider_id = '" + provider + "'");
    }
    string status_body() { return sub("GET", "/status").body; }
};

TEST_F(SubscriptionApi, ClaudeLoginEndToEnd) {
    EXPECT_EQ(status_body(), R"({"chatgpt_subscription":{"connected":false},"claude_max":{"connected":false}})");
    const Json started = claude_start();
    EXPECT_EQ(testing::members(started), (std::vector<string>{"auth_url", "session_id"}));
    const string session = started["session_id"];
    const string url = started["auth_url"];
    // 36 characters is the length of a UUID in text form. The same value serves as the OAuth
    // state, as the end of the address shows below.
    EXPECT_EQ(session.size(), 36u);
    EXPECT_TRUE(url.starts_with(
        "https://claude.ai/oauth/"
        "authorize?code=true&client_id=9d1c250a-e61b-44d9-88ed-5944d1962f5e&response_type=code&redirect_uri=https%3A%"
        "2F%2Fconsole.anthropic.com%2Foauth%2Fcode%2Fcallback&scope=user%3Aprofile+user%3Ainference+"))
        << url;
    EXPECT_TRUE(url.ends_with("&code_challenge_method=S256&state=" + session)) << url;
    const auto pairs = query_of(url);
    // The order is code, client_id, response_type, redirect_uri, scope, code_challenge,
    // code_challenge_method, state, which puts the challenge at index 5.
    ASSERT_EQ(pairs.size(), 8u);
    EXPECT_EQ(pairs[5].first, "code_challenge");
    // An S256 challenge is a 32-byte SHA-256 digest in unpadded base64url: 256 bits at 6 bits a
    // character need 43 characters.
    EXPECT_EQ(pairs[5].second.size(), 43u);

    // The callback page's code with "#" and the state, pasted with blanks around it.
    const string code = fixed->issue_claude_code(url);
    auto done = exchange("  " + code + "#" + session + "\n", session);
    ASSERT_EQ(done.status, 200u) << done.body;
    EXPECT_EQ(done.body, R"({"status":"connected"})");
    const auto sent = fixed->last_request("/v1/oauth/token");
    EXPECT_EQ(testing::members(sent->json()),
              (std::vector<string>{"client_id", "code", "code_verifier", "grant_type", "redirect_uri", "state"}));
    EXPECT_EQ(sent->json()["state"], session);
    // 86 characters is what 64 bytes take in unpadded base64url, within the 43 to 128 that PKCE
    // allows.
    EXPECT_EQ(sent->json()["code_verifier"].get<string>().size(), 86u);
    EXPECT_EQ(sent->header("content-type"), "application/json");

    // Only the token values are encrypted, each by itself. The JSON around them stays readable, so
    // the member names can be checked without a key.
    const Json secret = parse_json(*column("claude_max", "secret_encrypted_json")).value();
    EXPECT_EQ(testing::members(secret), (std::vector<string>{"access_token", "refresh_token"}));
    EXPECT_EQ(node_decrypt(secret["access_token"]), fakes::claude_oauth_token("access-1"));
    EXPECT_EQ(node_decrypt(secret["refresh_token"]), "refresh-1");
    EXPECT_EQ(column("claude_max", "config_json"), R"({"account_id":null})");
    EXPECT_EQ(column("claude_max", "auth_method || '/' || scope || '/' || status"), "oauth/user/active");
    EXPECT_TRUE(parse_rfc3339(column("claude_max", "expires_at").value_or("")));
    EXPECT_EQ(status_body(), R"({"chatgpt_subscription":{"connected":false},"claude_max":{"connected":true}})");

    // The pending login is used up.
    EXPECT_EQ(exchange(code, session).body, testing::bad_request("Invalid or expired session_id"));

    // Disconnect drops the tokens; a new login makes the same row active again.
    const auto id = column("claude_max", "connection_id");
    // Remembered with the id, to compare after the next login. The disconnect below keeps the row
    // and only disables it.
    const auto created = column("claude_max", "created_at");
    // The second round finds the connection already disabled and must answer the same.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(sub("DELETE", "/claude-max").body, R"({"success":true})");
    EXPECT_EQ(column("claude_max", "status"), "disabled");
    EXPECT_EQ(column("claude_max", "secret_encrypted_json"), std::nullopt);
    EXPECT_EQ(column("claude_max", "expires_at"), std::nullopt);
    EXPECT_EQ(status_body(), R"({"chatgpt_subscription":{"connected":false},"claude_max":{"connected":false}})");
    // Takes the place of the fake's own answer to the next exchange. It has neither a refresh
    // token nor an expiry, so the checks below can show that the new login stores both as NULL
    // instead of keeping old values.
    fixed->script("POST", "/v1/oauth/token", Reply::json(200, Json{{"access_token", "bare"}}));
    auto [again, session2] = claude_code();
    ASSERT_EQ(exchange(again, session2).status, 200u);
    EXPECT_EQ(column("claude_max", "connection_id"), id);
    EXPECT_EQ(column("claude_max", "created_at"), created);
    EXPECT_EQ(column("claude_max", "count(*)"), "1");
    // json_extract gives NULL for a missing member as well as for a JSON null, so this holds for
    // either way of storing it.
    EXPECT_EQ(column("claude_max", "json_extract(secret_encrypted_json, '$.refresh_token') IS NULL"), "1");
    EXPECT_EQ(column("claude_max", "expires_at"), std::nullopt);
    // ChatGPT was never connected here; disconnecting it still succeeds.
    EXPECT_EQ(sub("DELETE", "/chatgpt").body, R"({"success":true})");
}

TEST_F(SubscriptionApi, PastedCodeForms) {
    struct Case {
        string pasted;
        string code;
        std::optional<string> state;
    };
    // In a pasted address or query the last "code" wins and escapes are decoded, so "state=s%201"
    // gives "s 1". Without a "code" pair the text is not taken as a query: "state=s1&x=1" is
    // itself the code. Otherwise the part after "#" is the state, and "abc#" has none. Blanks
    // around the text or a value are dropped, but one inside, as in "code=a b", makes the whole
    // text a plain code.
    const Case cases[] = {
        {"abc#s1", "abc", "s1"},
        {"abc", "abc", std::nullopt},
        {"abc#", "abc", std::nullopt},
        {"#s1", "", "s1"},
        {" \n abc#s1 \t", "abc", "s1"},
        {"https://console.anthropic.com/oauth/code/callback?code=a%2Bb+c&state=s%201&code=late", "late", "s 1"},
        {"https://x.test/cb#code=frag&s2", "frag", "s2"},
        {"https://x.test/cb?state=q#nocode", "https://x.test/cb?state=q", "nocode"},
        {"code=\tabc\n&state=\ts1\r\n&other=1", "abc", "s1"},
        {"code=a&state=b&code=c", "c", "b"},
        {"state=s1&x=1", "state=s1&x=1", std::nullopt},
        {"code=a b#s", "code=a b", "s"},
        {"code=a b", "code=a b", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = sa::parse_pasted_code(c.pasted);
        EXPECT_EQ(got.code, c.code) << c.pasted;
        EXPECT_EQ(got.state, c.state) << c.pasted;
    }
}

TEST_F(SubscriptionApi, ClaudeExchangeFailures) {
    // Another user's exchange fails and leaves the owner's login in place.
    auto other = server->create_account();
    auto [code, session] = claude_code();
    // The owner's exchange a few lines on gets the mismatch error rather than the expired one,
    // which proves that this foreign attempt did not use up the login.
    auto stolen = exchange(code, session, other.token);
    EXPECT_EQ(stolen.status, 401u);
    EXPECT_EQ(error_message(stolen), "Unauthorized: Session does not belong to user");
    // A state from another session is refused, and the login is gone.
    EXPECT_EQ(exchange(code + "#other-session", session).body,
              testing::bad_request("OAuth state mismatch: pasted code is from a different session"));
    // The correct code comes too late here: the mismatch has already consumed the session.
    EXPECT_EQ(exchange(code, session).body, testing::bad_request("Invalid or expired session_id"));

    // A login aged 600 s is refused at the exchange even before the next start prunes it.
    auto [late_code, late_session] = claude_code();
    sa::test_seams::age_pending_logins(std::chrono::seconds(600));
    EXPECT_EQ(exchange(late_code, late_session).body, testing::bad_request("Invalid or expired session_id"));

    struct Case {
        string name;
        std::optional<Reply> reply;  // none: the fake's own answer
        string code_suffix;          // spoils the code
        unsigned status;
        string message;
    };
    // The fake closes the connection before it sends any response head, so the backend has no
    // status to report. The message then ends in a transport error, which is why the table
    // compares only the start.
    Reply dropped;
    dropped.drop_before_head = true;
    // Replies with a repeated member or an unusual number are given as raw text, since a Json
    // object holds one value per name. 9223372036854775807 is the largest 64-bit signed value, so
    // adding it to the present time cannot give a valid expiry. "PKCE or code refused" has no
    // scripted reply: the suffix spoils the code and the fake refuses it by itself.
    const Case cases[] = {
        {"token 401", Reply::json(401, Json{{"error", "invalid"}}), "", 502,
         "Bad gateway: Claude OAuth exchange failed (401 Unauthorized)"},
        {"PKCE or code refused", std::nullopt, "x", 502, "Bad gateway: Claude OAuth exchange failed (400 Bad Request)"},
        {"unknown status", Reply::json(599, Json::object()), "", 502,
         "Bad gateway: Claude OAuth exchange failed (599 <unknown status code>)"},
        {"no access token", Reply::json(200, Json{{"refresh_token", "r"}}), "", 502,
         "Bad gateway: Invalid Claude token response format"},
        {"fractional expiry", Reply::text(200, R"({"access_token":"a","expires_in":3600.5})", "application/json"), "",
         502, "Bad gateway: Invalid Claude token response format"},
        {"expiry out of range",
         Reply::text(200, R"({"access_token":"a","expires_in":9223372036854775807})", "application/json"), "", 502,
         "Bad gateway: Invalid Claude token response format"},
        {"repeated member", Reply::text(200, R"({"access_token":"a","access_token":"b"})", "application/json"), "", 502,
         "Bad gateway: Invalid Claude token response format"},
        {"dropped", dropped, "", 502, "Bad gateway: Claude OAuth exchange failed: "},
    };
    for (const auto& c : cases) {
        if (c.reply) fixed->script("POST", "/v1/oauth/token", *c.reply);
        // Every row starts a login of its own, so none depends on what the failure before it did
        // to the session. The scripted reply is still waiting when the exchange asks for it.
        auto [fresh, id] = claude_code();
        auto r = exchange(fresh + c.code_suffix, id);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(error_message(r).starts_with(c.message)) << c.name << ": " << r.body;
    }
    // Not one of the failures above may leave a row behind, not even a disabled one.
    EXPECT_EQ(column("claude_max", "count(*)"), "0");

    // No key material: nothing is stored.
    set_setting("LUMETH_SECRET_KEY", "");
    auto [keyless, keyless_session] = claude_code();
    auto r = exchange(keyless, keyless_session);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(column("claude_max", "count(*)"), "0");
}

TEST_F(SubscriptionApi, ClaudePendingLoginsAreCapped) {
    const string first = claude_start()["session_id"];
    // Makes 101 starts together with the first. The cap is 100, so the oldest login has to give
    // way, and the exchange below finds it gone.
    for (int i = 0; i < 100; ++i) claude_start();
    EXPECT_EQ(sa::test_seams::pending_claude_logins(), 100u);
    EXPECT_EQ(exchange("c", first).body, testing::bad_request("Invalid or expired session_id"));
    // All 100 logins reach the age limit at once. The next start prunes them before adding its
    // own, which leaves exactly 1.
    sa::test_seams::age_pending_logins(std::chrono::seconds(600));
    claude_start();
    EXPECT_EQ(sa::test_seams::pending_claude_logins(), 1u);
}

TEST_F(SubscriptionApi, ChatGptDeviceLoginEndToEnd) {
    const Json started = chatgpt_start();
    EXPECT_EQ(testing::members(started),
              (std::vector<string>{"user_code", "verification_url", "device_auth_id", "interval"}));
    EXPECT_EQ(started["verification_url"], "https://auth.openai.com/codex/device");
    EXPECT_EQ(started["interval"], 5);
    EXPECT_EQ(fixed->last_request("/api/accounts/deviceauth/usercode")->body,
              R"({"client_id":"app_EMoamEEZ73f0CkXaXp7hrann"})");
    // Both values go back to the poll, but only the id is required: the backend remembers the code
    // that belongs to it.
    const string id = started["device_auth_id"];
    const string code = started["user_code"];

    // Sent without a user code, yet the request that reaches the vendor, checked next, carries the
    // remembered one.
    EXPECT_EQ(poll(id).body, R"({"status":"pending"})");
    EXPECT_EQ(fixed->last_request("/api/accounts/deviceauth/token")->json(),
              (Json{{"device_auth_id", id}, {"user_code", code}}));
    ASSERT_TRUE(fixed->approve_device(code));
    // The blanks around the code are trimmed before it is compared with the remembered one.
    auto done = poll(id, Json(" " + code + " "));
    ASSERT_EQ(done.status, 200u) << done.body;
    EXPECT_EQ(done.body, R"({"account_id":"acc-fake","status":"connected"})");
    // This exchange is form-encoded, unlike the Claude one, which sends JSON. The fake's
    // authorization code is different on each run, so only the text before and after it is
    // compared.
    const string form = fixed->last_request("/oauth/token")->body;
    EXPECT_TRUE(form.starts_with("grant_type=authorization_code&code=chatgpt-code-")) << form;
    EXPECT_TRUE(form.ends_with(
        "&client_id=app_EMoamEEZ73f0CkXaXp7hrann&redirect_uri=https%3A%2F%2Fauth.openai.com%2Fdeviceauth%2Fcallback"))
        << form;
    // The account id is not a separate field of the vendor's answer here: it can be read out of
    // the decrypted access token, and the same id must stand in config_json.
    const Json secret = parse_json(*column("chatgpt_subscription", "secret_encrypted_json")).value();
    EXPECT_EQ(llm::account_id_from_access_token(node_decrypt(secret["access_token"])), "acc-fake");
    EXPECT_EQ(column("chatgpt_subscription", "config_json"), R"({"account_id":"acc-fake"})");
    EXPECT_EQ(
        status_body(),
        R"({"chatgpt_subscription":{"connected":true,"account_id":"acc-fake"},"claude_max":{"connected":false}})");
    // The entry stays: a later poll reaches the vendor again with the remembered code.
    const auto polls = fixed->request_count("/api/accounts/deviceauth/token");
    EXPECT_EQ(poll(id).body, R"({"status":"pending"})");
    EXPECT_EQ(fixed->request_count("/api/accounts/deviceauth/token"), polls + 1);

    // The device-code road, with tokens that carry no account.
    EXPECT_EQ(sub("DELETE", "/chatgpt").body, R"({"success":true})");
    EXPECT_EQ(column("chatgpt_subscription", "secret_encrypted_json"), std::nullopt);
    // Makes the fake issue tokens without an account for the second login.
    fixed->set_chatgpt_account("");
    const Json second = chatgpt_start();
    // With true the fake approves by handing out a device code instead of an authorization code,
    // so the backend has to use the other grant type.
    ASSERT_TRUE(fixed->approve_device(second["user_code"], true));
    // An explicit null counts as no code given, the same as leaving the member out.
    EXPECT_EQ(poll(second["device_auth_id"], Json(nullptr)).body, R"({"account_id":null,"status":"connected"})");
    EXPECT_EQ(fixed->last_request("/oauth/token")->body,
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=devcode-" +
                  second["device_auth_id"].get<string>() + "&client_id=app_EMoamEEZ73f0CkXaXp7hrann");
    // A missing account is left out of the status altogether, while the poll answer above writes
    // it as null.
    EXPECT_EQ(status_body(), R"({"chatgpt_subscription":{"connected":true},"claude_max":{"connected":false}})");
}

TEST_F(SubscriptionApi, ChatGptPollAnswers) {
    // One login serves the whole test. No pending answer or vendor error may drop it, or the rows
    // after it would get the expired text instead of their own.
    const Json started = chatgpt_start();
    const string id = started["device_auth_id"];
    // Mixed case on purpose: the hint has to be recognised whatever its case.
    const string kDisabledHint = "Please ENABLE DEVICE CODE AUTHORIZATION FOR CODEX first";
    struct Case {
        string name;
        Reply reply;
        unsigned status;
        string body;  // the whole answer, or the error message
    };
    // The reason is read from "code" inside an "error" object, from a top-level "code" or from
    // "status", but not from a plain string under "error", hence the 502 in that row. In a 200
    // answer "status" goes before "state", so "authorized" is not overruled by "pending". In "no
    // verifier" the authorization code goes before the device code: the lack of a verifier is an
    // error even though the device code is there.
    const Case cases[] = {
        {"unknown", Reply::json(400, Json{{"error", Json{{"code", "deviceauth_authorization_unknown"}}}}), 200,
         R"({"status":"pending"})"},
        {"slow", Reply::json(400, Json{{"code", "slow_down"}}), 200, R"({"status":"slow_down"})"},
        {"428", Reply::json(428, Json{{"status", "authorization_pending"}}), 200, R"({"status":"pending"})"},
        {"403 hint", Reply::text(403, "run codex login --device-auth"), 200, R"({"status":"pending"})"},
        {"404", Reply::json(404, Json::object()), 200, R"({"status":"pending"})"},
        {"error string", Reply::json(400, Json{{"error", "authorization_pending"}}), 502,
         "Bad gateway: OpenAI device auth failed (400 Bad Request)"},
        {"disabled", Reply::text(400, kDisabledHint), 400, "Bad request: " + string(sa::kDeviceAuthDisabledText)},
        {"200 pending", Reply::json(200, Json{{"status", "pending"}}), 200, R"({"status":"pending"})"},
        {"200 slow", Reply::json(200, Json{{"state", "slow_down"}}), 200, R"({"status":"slow_down"})"},
        {"status wins", Reply::json(200, Json{{"status", "authorized"}, {"state", "pending"}}), 502,
         "Bad gateway: Missing authorization_code/device_code in OpenAI device poll response"},
        {"not json", Reply::text(200, "ok"), 502,
         "Bad gateway: Missing authorization_code/device_code in OpenAI device poll response"},
        {"no verifier", Reply::json(200, Json{{"authorization_code", "a"}, {"device_code", "d"}}), 502,
         "Bad gateway: Missing code_verifier in OpenAI device poll response"},
    };
    // The scripted reply is used up by the one poll that follows, so the rows do not mix.
    for (const auto& c : cases) {
        fixed->script("POST", "/api/accounts/deviceauth/token", c.reply);
        auto r = poll(id);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(c.status == 200 ? r.body : error_message(r), c.body) << c.name;
    }

    // Vendor calls that get no answer.
    Reply dropped;
    dropped.drop_before_head = true;
    fixed->script("POST", "/api/accounts/deviceauth/token", dropped);
    auto lost = poll(id);
    EXPECT_EQ(lost.status, 502u);
    EXPECT_TRUE(error_message(lost).starts_with("Bad gateway: OpenAI device token poll failed: ")) << lost.body;
    // A bare device code is enough to send the backend on to the token exchange, which is the call
    // that is to be dropped next.
    fixed->script("POST", "/api/accounts/deviceauth/token", Reply::json(200, Json{{"device_code", "d"}}));
    // (twice: the poll's connection is reused, and a reused connection that closes unanswered
    // is tried once more on a new one)
    fixed->script("POST", "/oauth/token", dropped);
    fixed->script("POST", "/oauth/token", dropped);
    lost = poll(id);
    EXPECT_TRUE(error_message(lost).starts_with("Bad gateway: OpenAI OAuth exchange failed: ")) << lost.body;
    fixed->script("POST", "/api/accounts/deviceauth/usercode", dropped);
    lost = sub("POST", "/chatgpt/start");
    EXPECT_TRUE(error_message(lost).starts_with("Bad gateway: OpenAI device auth request failed: ")) << lost.body;

    struct Exchange {
        string name;
        Reply reply;
        string message;
        // Only its presence counts: when set, the row is expected to connect and the message is
        // not looked at.
        std::optional<string> stored_account = std::nullopt;
    };
    // A token from which no account can be read is no error. "opaque" connects with a null account
    // and, as the reply has no "expires_in", without an expiry.
    const Exchange exchanges[] = {
        {"500", Reply::text(500, "x"), "Bad gateway: OpenAI OAuth exchange failed (500 Internal Server Error)"},
        {"no token", Reply::json(200, Json{{"id_token", "x"}}), "Bad gateway: Invalid OpenAI token response format"},
        {"opaque token", Reply::json(200, Json{{"access_token", "opaque"}}), "", "null"},
    };
    for (const auto& e : exchanges) {
        // These member names are in camel case, so each row also shows that this spelling is
        // accepted beside the one with underscores.
        fixed->script("POST", "/api/accounts/deviceauth/token",
                      Reply::json(200, Json{{"authorizationCode", "a"}, {"codeVerifier", "v"}}));
        fixed->script("POST", "/oauth/token", e.reply);
        auto r = poll(id);
        if (e.stored_account) {
            EXPECT_EQ(r.body, R"({"account_id":null,"status":"connected"})") << e.name;
            EXPECT_EQ(column("chatgpt_subscription", "config_json"), R"({"account_id":null})");
            EXPECT_EQ(column("chatgpt_subscription", "expires_at"), std::nullopt);
        } else {
            EXPECT_EQ(error_message(r), e.message) << e.name;
        }
    }
}

TEST_F(SubscriptionApi, ChatGptPendingLoginsBelongToTheirUser) {
    const Json started = chatgpt_start();
    const string id = started["device_auth_id"];
    const string code = started["user_code"];
    auto other = server->create_account();
    // A poll with the id and the right code by another user stores nothing.
    for (const std::optional<Json>& given : {std::optional<Json>(), std::optional<Json>(Json(code))}) {
        // The owner is checked before the code: the right code and no code get the same 401, so
        // the answer does not tell another user whether a code was correct.
        auto r = poll(id, given, other.token);
        EXPECT_EQ(r.status, 401u);
        EXPECT_EQ(error_message(r), "Unauthorized: Device authorization session does not belong to this user");
    }
    // A wrong code is refused without ending the login, as the pending answer to the next poll
    // shows.
    EXPECT_EQ(poll(id, Json("WRONG-CODE")).body, testing::bad_request("Invalid device code"));
    // A code of blanks only is empty once trimmed and counts as not given, not as wrong.
    EXPECT_EQ(poll(id, Json("   ")).body, R"({"status":"pending"})");
    // Ageing adds up: 1799 s still leaves the login valid, and one more second brings it to 1800,
    // where it is refused. The limit itself is thus already too old.
    sa::test_seams::age_pending_logins(std::chrono::seconds(1799));
    EXPECT_EQ(poll(id).body, R"({"status":"pending"})");
    sa::test_seams::age_pending_logins(std::chrono::seconds(1));
    EXPECT_EQ(poll(id, Json(code)).body, testing::bad_request(string(sa::kDeviceAuthExpiredText)));
    // An id that was never started gets the same text as one that ran out.
    EXPECT_EQ(poll("never-started", Json(code)).body, testing::bad_request(string(sa::kDeviceAuthExpiredText)));
    const string again = chatgpt_start()["device_auth_id"];
    sa::test_seams::forget_pending_logins();  // a restart
    EXPECT_EQ(poll(again).body, testing::bad_request(string(sa::kDeviceAuthExpiredText)));
    EXPECT_EQ(column("chatgpt_subscription", "count(*)"), "0");
}

TEST_F(SubscriptionApi, ChatGptStartAnswers) {
    struct Case {
        string name;
        Reply reply;
        unsigned status;
        string expected;  // user_code/device_auth_id/interval, or the error message
    };
    // Each field has several accepted names, and a value of the wrong type is passed over: the
    // number 7 under "user_code" gives way to "userCode". An interval of 4.5 or -1 is answered as
    // 5, while 9 is kept. A 403 without the hint is a 502 from the vendor, but a 400 with it, in
    // any case of letters, becomes the advice to enable device login.
    const Case cases[] = {
        {"alternatives", Reply::json(200, Json{{"usercode", "U1"}, {"id", "D1"}, {"interval", 4.5}}), 200, "U1/D1/5"},
        {"typed",
         Reply::json(200, Json{{"user_code", 7}, {"userCode", "U2"}, {"deviceAuthId", "D2"}, {"interval", -1}}), 200,
         "U2/D2/5"},
        {"interval",
         Reply::json(200, Json{{"user_code", "U3"},
                               {"device_auth_id", "D3"},
                               {"interval", 9},
                               {"verification_url", "https://evil.test"}}),
         200, "U3/D3/9"},
        {"403", Reply::json(403, Json::object()), 502, "Bad gateway: OpenAI device auth failed (403 Forbidden)"},
        {"hint", Reply::text(400, "Codex Login --Device-Auth is off"), 400,
         "Bad request: " + string(sa::kDeviceAuthDisabledText)},
        {"not json", Reply::text(200, "nope"), 502, "Bad gateway: Invalid OpenAI response format: "},
        {"no code", Reply::json(200, Json{{"device_auth_id", "D"}}), 502,
         "Bad gateway: Missing user_code in OpenAI response"},
        {"no id", Reply::json(200, Json{{"user_code", "U"}}), 502,
         "Bad gateway: Missing device_auth_id in OpenAI response"},
    };
    for (const auto& c : cases) {
        fixed->script("POST", "/api/accounts/deviceauth/usercode", c.reply);
        auto r = sub("POST", "/chatgpt/start");
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == 200) {
            const Json j = r.json();
            // Joins the three values so that one text covers them, for example "U3/D3/9".
            EXPECT_EQ(j["user_code"].get<string>() + "/" + j["device_auth_id"].get<string>() + "/" +
                          std::to_string(j["interval"].get<int>()),
                      c.expected)
                << c.name;
            // The "interval" row has the vendor send another address. The answer must still give
            // the fixed one, so a reply cannot send the user elsewhere.
            EXPECT_EQ(j["verification_url"], "https://auth.openai.com/codex/device");
        } else {
            EXPECT_TRUE(error_message(r).starts_with(c.expected)) << c.name << ": " << r.body;
        }
    }
}

TEST_F(SubscriptionApi, ARemovedUserIsRefusedEverywhere) {
    // The rows in user_vault name the user, so they go before the user itself.
    sql("DELETE FROM user_vault WHERE user_id = '" + user.user_id + "'");
    sql("DELETE FROM user WHERE user_id = '" + user.user_id + "'");
    // The token is still correctly signed, so the refusal has to come from looking up the user.
    // These five routes take no body; the two that do are checked after the loop.
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/status"},         {"DELETE", "/claude-max"}, {"DELETE", "/chatgpt"}, {"POST", "/claude-max/start"},
        {"POST", "/chatgpt/start"},
    };
    for (const auto& [method, path] : routes) {
        auto r = sub(method, path);
        EXPECT_EQ(r.status, 401u) << path;
        EXPECT_EQ(error_message(r), "Unauthorized: User not found") << path;
    }
    // Neither "s" nor "d" below names a pending login. Getting the user error rather than the
    // session or expiry text shows that the user is checked first.
    EXPECT_EQ(error_message(exchange("c", "s")), "Unauthorized: User not found");
    EXPECT_EQ(error_message(poll("d")), "Unauthorized: User not found");
}

}  // namespace
}  // namespace lumeth::provider_settings::test
