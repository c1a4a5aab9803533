// Subscription logins: token refresh (proactive and on demand), the auto-refresh wrapper
// and the rotating wrapper with its cooldowns.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "lumeth/base/time.h"
#include "lumeth/providers/auto_refresh/auto_refresh_provider.h"
#include "lumeth/providers/routing/connection_store.h"
#include "lumeth/providers/routing/token_refresh.h"
#include "providers-core/routing_fixture.h"
#include "providers-core/test_providers.h"

namespace lumeth::llm {
namespace {

using fakes::Reply;
using std::string;
using namespace std::chrono_literals;

using test::prompt;

// Drives subscription logins on three levels: the token grant and its storage, the clients routing
// builds from stored logins, and the two wrappers fed by scripted providers. Fixture tests insert
// an encrypted login row, refresh or resolve it, then compare what the fake servers received with
// what the row now holds. Wrapper tests use no login row; they queue failures and count calls.
// Replies and failures have to be queued before the call meant to consume them. Expiry times are
// built as offsets in seconds from the current wall clock, negative ones lying in the past.
string in_seconds(int seconds) { return format_rfc3339(std::chrono::system_clock::now() + std::chrono::seconds(seconds)); }

TEST(TokenRefresh, NeedsRefresh) {
    struct Case {
        std::optional<string> expires_at;
        bool needs;
    };
    // A token 20 seconds from expiry already counts as due and one with 120 seconds left does not,
    // so the margin lies between the two. An absent expiry, or text such as "soon" that is no time
    // at all, means no refresh instead of a refresh on every call.
    const Case cases[] = {
        {"2030-01-01T00:00:00Z", false}, {in_seconds(20), true},  {in_seconds(-60), true},
        {in_seconds(120), false},        {"2030-01-01 00:00:00", false}, {"soon", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(token_needs_refresh(c.expires_at), c.needs) << c.expires_at.value_or("<none>");
}

TEST(TokenRefresh, AccountIdFromAccessToken) {
    const string claim(kOpenAiAuthClaim);
    struct Case {
        string token;
        std::optional<string> account;
    };
    // The id is looked up under two names inside the claim. The row with the number 7 shows that a
    // first name of the wrong type ends the lookup: the string under the second name is not used.
    // Tokens without dots or with an undecodable middle part give no account, not an error.
    const Case cases[] = {
        {fakes::fake_jwt(Json{{claim, Json{{"chatgpt_account_id", "acc-1"}}}}), "acc-1"},
        {fakes::fake_jwt(Json{{claim, Json{{"accountId", "acc-2"}}}}), "acc-2"},
        {fakes::fake_jwt(Json{{claim, Json{{"chatgpt_account_id", 7}, {"accountId", "x"}}}}), std::nullopt},
        {fakes::fake_jwt(Json{{"sub", "x"}}), std::nullopt},
        {"no-dots", std::nullopt},
        {"a.!!!.c", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(account_id_from_access_token(c.token), c.account) << c.token;
    EXPECT_FALSE(expiry_from_expires_in(std::nullopt));
    // Adding this many seconds to the current time would overflow the clock, so the result is no
    // expiry at all instead of a wrapped date.
    EXPECT_FALSE(expiry_from_expires_in(INT64_MAX));
    EXPECT_TRUE(expiry_from_expires_in(3600));
}

// Adds login rows to the routing fixture. Two fake servers take part: one serves the token
// endpoints and counts grants, the other answers chat completions for the subscription fake.
// Stored tokens are decrypted with the same secret string that the tests pass to the refresh
// functions; a different one would make every stored token unreadable.
class Subscriptions : public test::RoutingFixture {
protected:
    // Each token is encrypted on its own inside the secret object. A login without a refresh token
    // lacks that key entirely, while the account id is written in every case, as JSON null when
    // there is none.
    void add_login(const string& id, const string& provider, const string& access, std::optional<string> refresh,
                   std::optional<string> expires_at, const string& created = "2025-01-01 00:00:00",
                   std::optional<string> account = std::nullopt, const string& scope = "user") {
        Json secret = {{"access_token", enc(access)}};
        if (refresh) secret["refresh_token"] = enc(*refresh);
        insert({.id = id, .provider = provider, .auth = "oauth", .scope = scope, .secret_json = dump_json(secret),
                .config_json = dump_json(Json{{"account_id", account ? Json(*account) : Json(nullptr)}}),
                .expires_at = expires_at, .created = created, .updated = created});
    }
    // The column goes into the SQL as text so that it can also be an expression, such as the
    // json_extract call below; only the id is bound. A NULL column comes back as an empty
    // optional, which is how the disconnect test sees cleared fields.
    std::optional<string> stored(const string& id, const string& column) {
        auto conn = pool->acquire();
        return *(*conn)->query_text("SELECT " + column + " FROM provider_connection WHERE connection_id = ?", id);
    }
    // The row must still hold an access token, because both the column and the decrypted value are
    // dereferenced unchecked.
    string stored_access(const string& id) {
        auto text = stored(id, "json_extract(secret_encrypted_json, '$.access_token')");
        return *decrypt_secret(*text, "jwt-secret");
    }
    // The subscription fake accepts only the tokens in `valid`.
    void accept_tokens(std::vector<string> valid) {
        // The handler keeps its own copy of the list, since the route is used long after this call
        // has returned. Success names the accepted token, so a test can tell which token served:
        // "served by access-1" after a refresh, "served by expired" without one.
        plain->route("POST", "/v1/chat/completions", [valid](const fakes::RecordedRequest& r) {
            const auto auth = r.header("Authorization").value_or("");
            for (const auto& token : valid)
                if (auth == "Bearer " + token) return Reply::json(200, fakes::openai_chat_completion("served by " + token));
            // This 401 is what reaches the auto-refresh wrapper as an auth error and starts a
            // refresh on demand.
            return Reply::json(401, fakes::openai_error("token expired", "invalid_request_error"));
        });
    }
};

TEST_F(Subscriptions, RefreshGrantRequests) {
    // The refresh token goes in encrypted, as it is stored, and is decrypted for the request: the
    // body below carries the plain "r-old". Raw bodies are compared, so field order counts as
    // well.
    auto tokens = refresh_subscription_token(std::nullopt, "jwt-secret", "claude_max", enc("r-old"));
    // The text after << is evaluated only when the assertion fails, so error() is not touched on a
    // successful result.
    ASSERT_TRUE(tokens) << tokens.error().display();
    auto sent = fixed->last_request("/v1/oauth/token");
    EXPECT_EQ(sent->body, R"({"grant_type":"refresh_token","refresh_token":"r-old","client_id":"9d1c250a-e61b-44d9-88ed-5944d1962f5e"})");
    EXPECT_EQ(sent->header("Accept"), "application/json");
    // New tokens are returned already encrypted, ready to be stored, and have to be decrypted
    // before they can be compared.
    EXPECT_EQ(*decrypt_secret(tokens->access_token, "jwt-secret"), "access-1");
    EXPECT_TRUE(tokens->expires_at);

    // This answer leaves out the refresh token and gives a fractional lifetime. Neither makes the
    // grant fail: the old refresh token stays in use, and 3600.5 yields no expiry.
    fixed->script("POST", "/oauth/token",
                  Reply::json(200, Json{{"access_token", fakes::fake_jwt(Json{{string(kOpenAiAuthClaim), Json{{"accountId", "acc-9"}}}})},
                                        {"expires_in", 3600.5}}));
    tokens = refresh_subscription_token("acc-old", "jwt-secret", "chatgpt_subscription", enc("r/+ x"));
    ASSERT_TRUE(tokens) << tokens.error().display();
    sent = fixed->last_request("/oauth/token");
    // This provider takes a form body instead of JSON, so the token is escaped: in "r/+ x" the
    // slash becomes %2F, the plus %2B and the blank a plus.
    EXPECT_EQ(sent->body, "client_id=app_EMoamEEZ73f0CkXaXp7hrann&refresh_token=r%2F%2B+x&grant_type=refresh_token&scope=openid+profile+email");
    EXPECT_EQ(sent->header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(*decrypt_secret(tokens->refresh_token, "jwt-secret"), "r/+ x");  // kept, encrypted again
    EXPECT_FALSE(tokens->expires_at);
    // The account named in the new access token wins over "acc-old", which the caller passed in.
    EXPECT_EQ(tokens->account_id, "acc-9");

    EXPECT_EQ(refresh_subscription_token(std::nullopt, "jwt-secret", "openai", enc("r")).error(),
              LlmError::provider("Unknown subscription provider"));
}

TEST_F(Subscriptions, RefreshGrantFailures) {
    struct Case {
        Reply reply;
        LlmError expected;
    };
    // Longer than the 500 characters of vendor text an error carries, so the expected message
    // lacks the last 200.
    const string long_body(700, 'x');
    // The status picks the kind of error: 400 and 401 are auth errors, 529 is overloaded, 429 is
    // rate limited and drops the body, 500 is a general provider error. A 200 without an access
    // token is a parse error. The newline after "denied" is trimmed.
    const Case cases[] = {
        {Reply::text(401, "denied\n"), LlmError::auth("Subscription token refresh failed (401): denied")},
        {Reply::text(400, long_body), LlmError::auth("Subscription token refresh failed (400): " + string(500, 'x'))},
        {Reply::text(529, "busy"), LlmError::overloaded("Subscription token refresh failed (529): busy")},
        {Reply::text(429, "slow"), LlmError::rate_limited()},
        {Reply::text(500, "oops"), LlmError::provider("Subscription token refresh failed (500): oops")},
        {Reply::json(200, Json::object()), LlmError::parse("Missing access_token in refresh response")},
    };
    // Each pass queues one reply and makes one refresh, so every case meets its own answer.
    for (const auto& c : cases) {
        fixed->script("POST", "/v1/oauth/token", c.reply);
        EXPECT_EQ(refresh_subscription_token(std::nullopt, "jwt-secret", "claude_max", enc("r")).error(), c.expected);
    }
    // Only the start of the message is compared, because the rest is the wording of the decryption
    // error.
    EXPECT_TRUE(refresh_subscription_token(std::nullopt, "jwt-secret", "claude_max", "garbage")
                    .error()
                    .text()
                    .starts_with("Failed to decrypt refresh token: "));
}

TEST_F(Subscriptions, OnDemandRefresh) {
    add_login("l1", "claude_max", "old", std::nullopt, std::nullopt);
    // Grants are compared with this baseline to prove that a refused refresh never reached the
    // token endpoint.
    const auto before = fixed->oauth_grants();
    EXPECT_EQ(refresh_connection_provider("jwt-secret", "l1", "claude_max", std::nullopt, pool).error(),
              LlmError::auth("Subscription connection has no refresh token"));
    EXPECT_EQ(fixed->oauth_grants(), before);

    add_login("l2", "chatgpt_subscription", "old", "r", std::nullopt, "2025-01-01 00:00:00", "acc-1");
    // Without the key to store the new tokens, nothing is exchanged.
    clear_setting("LUMETH_SECRET_KEY");
    set_setting("LUMETH_SECRET_KEY", "");
    // A vendor may replace the refresh token during the exchange. Spending the old one with no way
    // to store its successor could lose the login, so the key has to be there before the grant is
    // sent.
    EXPECT_FALSE(refresh_connection_provider("jwt-secret", "l2", "chatgpt_subscription", std::nullopt, pool));
    EXPECT_EQ(fixed->oauth_grants(), before);
    set_setting("LUMETH_SECRET_KEY", "test-secret-key");

    // The same login refreshes once the key is back, which shows that the refused attempt left the
    // row usable.
    auto client = refresh_connection_provider("jwt-secret", "l2", "chatgpt_subscription", "gpt-5-mini", pool);
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_EQ((*client)->model(), "gpt-5-mini");
    // The refresh writes the new token to the row as well as building a client from it, so later
    // resolves start with the renewed token.
    EXPECT_EQ(stored_access("l2"), "access-1");
    // The new access token names no account here, so the stored one has to survive the update.
    EXPECT_EQ(stored("l2", "config_json"), R"({"account_id":"acc-1"})");
    EXPECT_EQ(stored("l2", "status"), "active");
}

TEST_F(Subscriptions, LoginsBecomeWrappedClients) {
    add_login("a", "claude_max", "tok-a", "r", std::nullopt, "2025-01-01 00:00:00");
    auto one = router->resolve_provider_connection(user, "claude_max", std::nullopt);
    ASSERT_TRUE(one && *one);
    // A single login is wrapped for refresh only. The cast checks the concrete wrapper, since its
    // name is that of the provider kind and would not reveal it.
    EXPECT_TRUE(std::dynamic_pointer_cast<AutoRefreshProvider>(*one));
    EXPECT_EQ((*one)->name(), "claude_max");

    // The second login has system scope and still joins the user's own login, so two usable logins
    // now give a rotation.
    add_login("b", "claude_max", "tok-b", "r", std::nullopt, "2025-02-01 00:00:00", std::nullopt, "system");
    auto two = router->resolve_provider_connection(user, "claude_max", "claude-haiku-4-5-20251001");
    ASSERT_TRUE(two && *two);
    auto rotating = std::dynamic_pointer_cast<RotatingProvider>(*two);
    ASSERT_TRUE(rotating);
    EXPECT_EQ(rotating->name(), "claude_max");
    EXPECT_EQ(rotating->model(), "claude-haiku-4-5-20251001");

    // A login that cannot be decrypted is passed over; the other still serves.
    sql("UPDATE provider_connection SET secret_encrypted_json = '{\"access_token\":\"garbage\"}' WHERE connection_id = 'a'");
    auto remaining = router->resolve_provider_connection(user, "claude_max", std::nullopt);
    ASSERT_TRUE(remaining && *remaining);
    // With one usable login left there is nothing to rotate, and the result is again the plain
    // refresh wrapper.
    EXPECT_TRUE(std::dynamic_pointer_cast<AutoRefreshProvider>(*remaining));
}

TEST_F(Subscriptions, NearExpiryRefreshesOnceUnderConcurrentCalls) {
    // Ten seconds lie inside the refresh margin, so the refresh happens while the provider is
    // being resolved, before any call is made.
    add_login("l", "claude_max", "old", "r", in_seconds(10));
    accept_tokens({"access-1"});
    std::vector<std::thread> threads;
    std::atomic<int> served{0};
    // Every thread resolves its own provider, so the single grant has to be coordinated across
    // resolves; a lock inside one wrapper would not be enough. Threads only count successes, and
    // the checks follow after the joins.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            auto provider = router->resolve_provider_connection(user, "claude_max", std::nullopt);
            if (provider && *provider && (*provider)->complete(prompt("Hi"))) ++served;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(served, 4);
    // One thread exchanges the token and the others go on with its result. A second grant would
    // spend a refresh token that may already have been replaced.
    EXPECT_EQ(fixed->oauth_grants(), 1u);
    EXPECT_EQ(stored_access("l"), "access-1");
    // The new expiry has to be stored along with the token, or the next resolve would find the
    // login due again.
    EXPECT_FALSE(token_needs_refresh(stored("l", "expires_at")));
}

TEST_F(Subscriptions, FailedOrImpossibleRefreshKeepsTheStoredToken) {
    add_login("l", "claude_max", "expired", "r", in_seconds(-5));
    // This refusal is consumed by the refresh that resolving starts for the expired login.
    fixed->script("POST", "/v1/oauth/token", Reply::text(400, "invalid_grant"));
    // The fake still accepts the expired token. A stored expiry is only a hint, and the server has
    // the last word, so a failed early refresh must not block the call.
    accept_tokens({"expired"});
    auto provider = router->resolve_provider_connection(user, "claude_max", std::nullopt);
    ASSERT_TRUE(provider && *provider);
    auto answer = (*provider)->complete(prompt("Hi"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->content, "served by expired");
    EXPECT_EQ(stored_access("l"), "expired");

    add_login("n", "chatgpt_subscription", "no-refresh", std::nullopt, in_seconds(-5));
    // Counted afresh here, because the first half of the test has already used the token endpoint.
    const auto grants = fixed->oauth_grants();
    ASSERT_TRUE(router->resolve_provider_connection(user, "chatgpt_subscription", std::nullopt));
    EXPECT_EQ(fixed->oauth_grants(), grants);
}

TEST_F(Subscriptions, AuthErrorHealsThroughTheRefreshCallback) {
    // Without an expiry nothing marks this token as due, so only the 401 on the first call can
    // reveal that it is no longer accepted.
    add_login("l", "claude_max", "revoked", "r", std::nullopt);
    accept_tokens({"access-1"});
    auto provider = router->resolve_provider_connection(user, "claude_max", std::nullopt);
    ASSERT_TRUE(provider && *provider);
    // One call covers the whole path: "revoked" gets a 401, the callback fetches and stores
    // "access-1", and the request is repeated with it.
    auto answer = (*provider)->complete(prompt("Hi"));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->content, "served by access-1");
    EXPECT_EQ(stored_access("l"), "access-1");
    // The wrapper keeps the renewed client, so this call goes straight through and the grant count
    // stays at one.
    ASSERT_TRUE((*provider)->complete(prompt("again")));
    EXPECT_EQ(fixed->oauth_grants(), 1u);
}

// The real subscription clients behind routing: an AuthError heals through the refresh,
// and plain, structured and streamed calls are served with the renewed token.
TEST_F(Subscriptions, RealClientsServeThroughRoutingAndHealOnAuthErrors) {
    // An empty factory makes routing build the real subscription clients in place of the fakes.
    test_seams::set_subscription_factory({});
    const string old_claude = fakes::claude_oauth_token("old");
    // Both old tokens are refused, so the first call of each client has to pass through a refresh.
    fixed->set_refused_keys({old_claude, "chatgpt-old"});
    // The fake appends the number of the grant to the prefix, and the count runs on across
    // providers: the first grant gives "new-1", the second, for the other login, "chatgpt-new-2".
    fixed->set_oauth_tokens(fakes::claude_oauth_token("new-"), "refresh-");
    add_login("c", "claude_max", old_claude, "r", std::nullopt);
    auto claude = router->resolve_provider_connection(user, "claude_max", std::nullopt);
    ASSERT_TRUE(claude && *claude);
    auto answer = (*claude)->complete(prompt("Hi"));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(fixed->oauth_grants(), 1u);
    EXPECT_EQ(stored_access("c"), fakes::claude_oauth_token("new-1"));
    EXPECT_EQ(fixed->last_request("/v1/messages")->header("Authorization"), "Bearer " + fakes::claude_oauth_token("new-1"));
    ASSERT_TRUE((*claude)->complete_structured(prompt("Hi"), "{}"));
    auto pieces = (*claude)->stream(prompt("Hi"));
    ASSERT_TRUE(pieces);
    EXPECT_EQ(pieces->collect(), "Hello");

    fixed->set_oauth_tokens("chatgpt-new-", "refresh-");
    add_login("g", "chatgpt_subscription", "chatgpt-old", "r", std::nullopt, "2025-01-01 00:00:00", "acc-1");
    auto chatgpt = router->resolve_provider_connection(user, "chatgpt_subscription", "gpt-5.4-mini");
    ASSERT_TRUE(chatgpt && *chatgpt);
    answer = (*chatgpt)->complete(prompt("Hi"));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->content, "Hello");
    auto sent = fixed->last_request("/backend-api/codex/responses");
    EXPECT_EQ(sent->header("Authorization"), "Bearer chatgpt-new-2");
    // The account id comes from the row's config and has to be passed on to the client built after
    // the refresh, not only to the first one.
    EXPECT_EQ(sent->header("Chatgpt-Account-Id"), "acc-1");
    EXPECT_EQ(sent->json()["model"], "gpt-5.4-mini");
    auto value = (*chatgpt)->complete_structured(prompt("Hi"), R"({"type":"object"})");
    ASSERT_TRUE(value) << value.error().display();
    pieces = (*chatgpt)->stream(prompt("Hi"));
    ASSERT_TRUE(pieces);
    EXPECT_EQ(pieces->collect(), "Hello");
    // One grant for each login in total, so the structured and streamed calls caused no further
    // refresh.
    EXPECT_EQ(fixed->oauth_grants(), 2u);
}

// A disconnect that lands while a refresh waits for the vendor wins: the renewed tokens are
// dropped and the connection stays disconnected, without its tokens.
TEST_F(Subscriptions, RefreshRacingADisconnectLeavesItDisconnected) {
    add_login("l", "claude_max", "old", "r", std::nullopt);
    Reply slow = Reply::json(200, Json{{"access_token", "late"}, {"refresh_token", "late-r"}, {"expires_in", 3600}});
    // Holding back the head of the answer keeps the refresh waiting for 400 ms, the window in
    // which the disconnect has to land.
    slow.delay_before_head = std::chrono::milliseconds(400);
    fixed->script("POST", "/v1/oauth/token", slow);
    // Starts as an error different from the expected one, so the final comparison cannot pass
    // unless the refresh has assigned its own result.
    Result<ProviderHandle, LlmError> refreshed = std::unexpected(LlmError::provider("not run"));
    std::thread refresh([&] { refreshed = refresh_connection_provider("jwt-secret", "l", "claude_max", std::nullopt, pool); });
    // Once the request has arrived, the refresh has read the login and is waiting for the answer.
    // Disconnecting earlier would only test a refresh of a login that is already disconnected.
    ASSERT_TRUE(fixed->wait_for_requests("/v1/oauth/token", 1));
    ASSERT_TRUE(disable_connection_clearing_secret(*pool, user, "claude_max"));
    // The thread writes its result through a reference, so it may be read only after the join.
    refresh.join();
    EXPECT_EQ(refreshed.error(), LlmError::auth(string(kDisconnectedText)));
    EXPECT_EQ(stored("l", "status"), "disabled");
    // Storing the late tokens without looking at the status again would bring the cleared secret
    // back.
    EXPECT_FALSE(stored("l", "secret_encrypted_json"));
    EXPECT_FALSE(stored("l", "expires_at"));
}

// --- the auto-refresh wrapper --------------------------------------------------------------

TEST(AutoRefresh, RefreshesOnceAndRepeatsOnce) {
    // A row lists the failures queued on the old and the new client. The outcome is either the
    // name of the client that answered or the error that reached the caller.
    struct Case {
        string name;
        std::vector<LlmError> old_failures;
        std::optional<LlmError> callback_error;
        std::vector<LlmError> new_failures;
        std::variant<string, LlmError> outcome;
        int callback_runs;
    };
    // Only an auth error starts the callback, and the request is repeated at most once: when the
    // new client fails with "y", that error is returned and no second refresh follows. If the
    // callback itself fails, its error replaces the original one.
    const Case cases[] = {
        {"success needs no refresh", {}, std::nullopt, {}, string("old"), 0},
        {"auth error, new client answers", {LlmError::auth("x")}, std::nullopt, {}, string("new"), 1},
        {"refresh fails", {LlmError::auth("x")}, LlmError::provider("refresh broke"), {}, LlmError::provider("refresh broke"), 1},
        {"new client rejects too", {LlmError::auth("x")}, std::nullopt, {LlmError::auth("y")}, LlmError::auth("y"), 1},
        {"other errors pass through", {LlmError::rate_limited()}, std::nullopt, {}, LlmError::rate_limited(), 0},
    };
    for (const auto& c : cases) {
        auto old_client = test::scripted("claude_max");
        old_client->model_name = "m-old";
        for (const auto& e : c.old_failures) old_client->fail_next(e);
        auto new_client = test::scripted("claude_max");
        new_client->model_name = "m-new";
        new_client->provider_name = "new";
        for (const auto& e : c.new_failures) new_client->fail_next(e);
        // Scripted clients answer with their provider name, so giving the two different names
        // shows which one served the call.
        old_client->provider_name = "old";
        int runs = 0;
        AutoRefreshProvider wrapper(old_client, "claude_max", string("m-old"),
                                    [&](std::stop_token) -> Result<ProviderHandle, LlmError> {
                                        ++runs;
                                        if (c.callback_error) return std::unexpected(*c.callback_error);
                                        return ProviderHandle(new_client);
                                    }, true, false);
        auto result = wrapper.complete(prompt("x"));
        if (std::holds_alternative<string>(c.outcome)) {
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(result->content, std::get<string>(c.outcome)) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), std::get<LlmError>(c.outcome)) << c.name;
        }
        EXPECT_EQ(runs, c.callback_runs) << c.name;
        // Name and model are those given to the constructor, even after the swap to a client
        // called "new" with model "m-new".
        EXPECT_EQ(wrapper.name(), "claude_max");
        EXPECT_EQ(wrapper.model(), "m-old");
        // Both scripted clients would answer true, so this value is not taken from them.
        EXPECT_FALSE(wrapper.supports_embeddings());
    }
}

TEST(AutoRefresh, ConcurrentFailuresRefreshOnce) {
    auto old_client = test::scripted("claude_max");
    // Both calls must be inside the old client before either one fails; otherwise the first could
    // finish its refresh before the second starts, and nothing would race. The barrier counts to
    // two, so a further call to the old client would block here.
    std::barrier both_inside(2);
    old_client->before_call = [&] { both_inside.arrive_and_wait(); };
    // One failure for each of the two calls, so both come back with an auth error from the same
    // old client.
    old_client->fail_next(LlmError::auth("expired"));
    old_client->fail_next(LlmError::auth("expired"));
    auto new_client = test::scripted("claude_max");
    std::atomic<int> runs{0};
    AutoRefreshProvider wrapper(old_client, [&](std::stop_token) -> Result<ProviderHandle, LlmError> {
        ++runs;
        return ProviderHandle(new_client);
    });
    std::atomic<int> ok{0};
    std::thread a([&] { ok += wrapper.complete(prompt("a")).has_value(); });
    std::thread b([&] { ok += wrapper.complete(prompt("b")).has_value(); });
    a.join();
    b.join();
    EXPECT_EQ(ok, 2);
    // The call that comes second finds the client already replaced and repeats on the new one
    // without running the callback again.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(new_client->complete_calls, 2);
    EXPECT_EQ(wrapper.current_inner(), new_client);
}

// --- the rotating wrapper ---------------------------------------------------------------------

TEST(Rotation, CooldownGrowth) {
    struct Case {
        LlmError error;
        std::vector<std::chrono::seconds> by_failure;  // failures 1..6
    };
    // The first three kinds start at 60 seconds and double up to a cap of 900: the fifth failure
    // would give 960 and is cut. Network errors start at 5 seconds and reach 5 * 32 = 160 at the
    // sixth.
    const Case cases[] = {
        {LlmError::auth("x"), {60s, 120s, 240s, 480s, 900s, 900s}},
        {LlmError::rate_limited(), {60s, 120s, 240s, 480s, 900s, 900s}},
        {LlmError::overloaded("x"), {60s, 120s, 240s, 480s, 900s, 900s}},
        {LlmError::network("x"), {5s, 10s, 20s, 40s, 80s, 160s}},
    };
    for (const auto& c : cases)
        for (std::uint32_t k = 1; k <= 6; ++k)
            EXPECT_EQ(RotatingProvider::cooldown_for(c.error, k), c.by_failure[k - 1]) << c.error.debug() << " " << k;
    // A wait named by the server replaces the ladder, which would give 240 seconds for a third
    // failure.
    EXPECT_EQ(RotatingProvider::cooldown_for(LlmError::rate_limited(1500), 3), 1500ms);
    // No value means that the error puts no member on cooldown, and such errors are not passed on
    // to another account either.
    EXPECT_FALSE(RotatingProvider::cooldown_for(LlmError::timeout(1), 1));
    EXPECT_FALSE(RotatingProvider::cooldown_for(LlmError::invalid_request("x"), 1));
}

// Runs the rotation on a clock that moves only when a test adds to it, so cooldowns end at exact
// moments and without sleeping.
class RotationTest : public ::testing::Test {
protected:
    // Rotation state is shared by the whole process, so cooldowns and counters left by another
    // test have to go first.
    void SetUp() override { RotationStateStore::process().clear(); }
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
    // The clock reads the fixture's time on each call, so a later change reaches wrappers that
    // already exist. They must not outlive the fixture.
    SteadyClock clock() {
        return [this] { return now; };
    }
    // With a prefix, members get state keys by position, such as "conn-0" and "conn-1", and the
    // counter gets "conn-counter". Two wrappers share state only if they are given the same prefix
    // and the same member order. Without a prefix there are no keys.
    std::shared_ptr<RotatingProvider> make(std::vector<std::shared_ptr<test::ScriptedProvider>> members,
                                           std::optional<string> prefix = std::nullopt) {
        std::vector<RotationMember> list;
        for (std::size_t i = 0; i < members.size(); ++i)
            list.push_back({members[i], prefix ? std::optional<string>(*prefix + std::to_string(i)) : std::nullopt});
        return std::make_shared<RotatingProvider>("claude_max", std::move(list),
                                                  prefix ? std::optional<string>(*prefix + "counter") : std::nullopt, clock());
    }
    // Folds answer and error into one string; a scripted member's answer is its own name.
    static string served(RotatingProvider& p) {
        auto r = p.complete(prompt("x"));
        return r ? r->content : r.error().display();
    }
};

TEST_F(RotationTest, RoundRobinAndCooldowns) {
    auto a = test::scripted("A"), b = test::scripted("B");
    auto rotating = make({a, b});
    EXPECT_EQ(served(*rotating), "A");
    EXPECT_EQ(served(*rotating), "B");
    EXPECT_EQ(served(*rotating), "A");
    EXPECT_EQ(served(*rotating), "B");

    // Four selections are done, so number 4 picks A, which fails, and 5 picks B. Number 6 falls on
    // A, still cooling, and goes to B. After the wait, 7 is B's turn and 8 is A's.
    a->fail_next(LlmError::rate_limited(1500));
    EXPECT_EQ(served(*rotating), "B");  // A was asked first, then B served the call
    EXPECT_EQ(served(*rotating), "B");  // A cools down
    now += 1500ms;
    EXPECT_EQ(served(*rotating), "B");  // the counter advanced once per selection
    EXPECT_EQ(served(*rotating), "A");  // and A is usable again
}

TEST_F(RotationTest, OtherFailuresReturnAtOnce) {
    auto a = test::scripted("A"), b = test::scripted("B");
    auto rotating = make({a, b});
    // Another account would get the same bad request, so the error goes straight to the caller.
    a->fail_next(LlmError::invalid_request("bad"));
    EXPECT_EQ(served(*rotating), "Invalid request: bad");
    EXPECT_EQ(b->complete_calls, 0);
    EXPECT_EQ(served(*rotating), "B");  // the next call starts at B
    EXPECT_EQ(served(*rotating), "A");  // A got no cooldown
}

TEST_F(RotationTest, ExhaustionAndLastError) {
    auto a = test::scripted("A"), b = test::scripted("B");
    auto rotating = make({a, b});
    // Both members are asked in turn and both fail, so the caller gets the error of the last one
    // tried.
    a->fail_next(LlmError::network("a down"));
    b->fail_next(LlmError::network("b down"));
    EXPECT_EQ(served(*rotating), "Network error: b down");
    const int calls = a->calls() + b->calls();
    // Both members are cooling down now, so the wrapper answers with its own error and, as the
    // unchanged call count shows, asks neither.
    EXPECT_EQ(served(*rotating), "Provider error: all rotated accounts are exhausted");
    EXPECT_EQ(a->calls() + b->calls(), calls);
    // Five seconds is the first step for network errors, so both members become usable at once.
    now += 5s;
    EXPECT_NE(served(*rotating), "Provider error: all rotated accounts are exhausted");
    // Both members get a timeout, so the check holds whichever one is next in turn.
    a->fail_next(LlmError::timeout(10));
    b->fail_next(LlmError::timeout(10));
    auto r = rotating->complete(prompt("x"));
    EXPECT_EQ(r.error(), LlmError::timeout(10));  // not rotated

    // With no members there is nothing to select, and a call has to end in an error instead of
    // indexing an empty list.
    RotatingProvider empty("claude_max", std::vector<ProviderHandle>{});
    EXPECT_FALSE(empty.supports_embeddings());
    EXPECT_TRUE(empty.supports_streaming());
    EXPECT_EQ(empty.complete(prompt("x")).error(), LlmError::provider("no accounts available for rotation"));
}

TEST_F(RotationTest, StateOutlivesTheWrapper) {
    auto a = test::scripted("A"), b = test::scripted("B");
    a->fail_next(LlmError::auth("expired"));
    {
        // A fails and starts a 60 second cooldown, then B serves: two selections, kept under the
        // "conn-" keys after this wrapper is gone.
        auto first = make({a, b}, "conn-");
        EXPECT_EQ(served(*first), "B");
    }
    // A wrapper built for the next call sees A still cooling and continues the rotation.
    auto second = make({a, b}, "conn-");
    EXPECT_EQ(served(*second), "B");
    EXPECT_EQ(served(*second), "B");
    // The second wrapper's two calls were selections 2 and 3, so selection 4 falls on A just as
    // its cooldown ends.
    now += 60s;
    EXPECT_EQ(served(*second), "A");
}

}  // namespace
}  // namespace lumeth::llm
