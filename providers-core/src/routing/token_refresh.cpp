/*
 * Renews the access token of a subscription connection and builds a client from it.
 * refresh_connection_provider runs the whole sequence under a lock for that connection: read the
 * stored refresh token, exchange it at the service, store the new pair, then build the client.
 * Tokens are encrypted before they leave the exchange step and decrypted again only for the
 * client. Storing comes before building, because the service may have replaced the refresh token
 * and the old one may no longer work.
 */
#include "lumeth/providers/routing/token_refresh.h"

#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "lumeth/base/cipher.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/http_client.h"
#include "lumeth/base/percent.h"
#include "lumeth/base/time.h"
#include "lumeth/providers/lib/wire.h"
#include "lumeth/providers/routing/construction.h"

namespace lumeth::llm {
namespace {

std::string form_encode(std::string_view text) { return net::percent_encode(text, net::EncodeSet::Form); }

}  // namespace

// A token counts as due 30 seconds before it expires, so that it doesn't run out during a request.
// At 12:00:00 an expiry of 12:00:30 is due and one of 12:00:31 isn't. A missing or unreadable
// expiry gives false, so such a token is used as it is.
bool token_needs_refresh(const std::optional<std::string>& expires_at) {
    if (!expires_at) return false;
    auto instant = parse_rfc3339(*expires_at);
    if (!instant) return false;
    return to_instant(std::chrono::system_clock::now() + std::chrono::seconds(30)) >= *instant;
}

// Every caller in the process that names the same connection gets the same lock, while different
// connections can refresh in parallel. Entries stay in the map, since removing one that is in use
// would give the next caller a second lock. The map's mutex covers only the lookup, not the
// refresh.
std::shared_ptr<FairLock> connection_refresh_lock(const std::string& connection_id) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::shared_ptr<FairLock>> locks;
    std::lock_guard guard(mutex);
    auto& slot = locks[connection_id];
    if (!slot) slot = std::make_shared<FairLock>();
    return slot;
}

bool expires_in_representable(std::int64_t seconds) {
    // Beyond about 290 years either way the clock's arithmetic would overflow.
    constexpr std::int64_t kLimit = 9'000'000'000LL;
    return seconds <= kLimit && seconds >= -kLimit;
}

// 3600 gives a time one hour from now. No count, or one outside the range, gives no expiry, which
// token_needs_refresh reads as not due.
std::optional<std::string> expiry_from_expires_in(std::optional<std::int64_t> seconds) {
    if (!seconds || !expires_in_representable(*seconds)) return std::nullopt;
    return format_rfc3339(std::chrono::system_clock::now() + std::chrono::seconds(*seconds));
}

// Reads the account from the payload of a token made of parts separated by dots. A token of
// another shape, or one without the claim, gives an empty result instead of an error, and the
// caller keeps the account it had.
std::optional<std::string> account_id_from_access_token(std::string_view access_token) {
    const auto first = access_token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = access_token.find('.', first + 1);
    // For "aaa.bbb.ccc" the dots are at 3 and 7, so the part starts at 4 and has 7 - 3 - 1 = 3
    // characters: "bbb". With only one dot the rest of the text is taken.
    std::string_view payload = access_token.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    auto bytes = base64url_decode(payload);
    if (!bytes) return std::nullopt;
    auto claims = parse_json(*bytes);
    if (!claims || !claims->is_object()) return std::nullopt;
    auto auth = claims->find(std::string(kOpenAiAuthClaim));
    if (auth == claims->end() || !auth->is_object()) return std::nullopt;
    // If this name is present but isn't a string, the search ends there; accountId is tried only
    // when the first name is absent.
    if (auto id = auth->find("chatgpt_account_id"); id != auth->end()) {
        if (!id->is_string()) return std::nullopt;
        return id->get<std::string>();
    }
    if (auto id = auth->find("accountId"); id != auth->end() && id->is_string()) return id->get<std::string>();
    return std::nullopt;
}

// Exchanges the refresh token for new ones and returns them encrypted. The database isn't touched,
// so the caller must store the result or the renewed tokens are lost.
Result<RefreshedTokens, LlmError> refresh_subscription_token(const std::optional<std::string>& stored_account_id,
                                                             const std::string& secret, const std::string& provider_id,
                                                             const std::string& encrypted_refresh_token,
                                                             std::stop_token stop) {
    auto refresh_token = decrypt_secret(encrypted_refresh_token, secret);
    if (!refresh_token) return std::unexpected(LlmError::provider("Failed to decrypt refresh token: " + refresh_token.error()));

    net::http::Request request;
    // The two services take the same grant in different forms: JSON here, a form-encoded body
    // below. An unknown id is refused before any network call.
    if (provider_id == "claude_max") {
        Json body = Json::object();
        body["grant_type"] = "refresh_token";
        body["refresh_token"] = *refresh_token;
        body["client_id"] = std::string(kClaudeOAuthClientId);
        request = {"POST", std::string(kClaudeTokenUrl),
                   {{"Accept", "application/json"}, {"Content-Type", "application/json"}}, dump_json(body)};
    } else if (provider_id == "chatgpt_subscription") {
        // The values are encoded one by one, since a "+" or "&" inside a token would otherwise be
        // read as a space or as the start of the next field.
        std::string body = "client_id=" + form_encode(kChatGptOAuthClientId) + "&refresh_token=" +
                           form_encode(*refresh_token) + "&grant_type=refresh_token&scope=" +
                           form_encode("openid profile email");
        request = {"POST", std::string(kChatGptTokenUrl),
                   {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
                   std::move(body)};
    } else {
        return std::unexpected(LlmError::provider("Unknown subscription provider"));
    }

    auto client = net::http::HttpClient::create(net::http::ClientOptions{kRefreshTimeout});
    auto response = client->send(request, stop);
    if (!response) return std::unexpected(network_error(response.error()));
    if (response->status < 200 || response->status > 299) {
        // The body is the service's; only a short, printable excerpt goes into the text.
        const std::string text =
            fmt::format("Subscription token refresh failed ({}): {}", response->status, error_excerpt(response->body));
        // The kind chosen here steers the caller: a refused grant is an auth error that a retry
        // won't cure, while 429, 503 and 529 become the kinds that LlmRouter::pause treats as
        // passing.
        switch (response->status) {
            case 400:
            case 401:
            case 403:
                return std::unexpected(LlmError::auth(text));
            case 429:
                return std::unexpected(LlmError::rate_limited());
            case 503:
            case 529:
                return std::unexpected(LlmError::overloaded(text));
            default:
                return std::unexpected(LlmError::provider(text));
        }
    }
    auto value = parse_json(response->body);
    if (!value) return std::unexpected(LlmError::parse(value.error()));
    if (!value->is_object() || !value->contains("access_token") || !(*value)["access_token"].is_string())
        return std::unexpected(LlmError::parse("Missing access_token in refresh response"));
    const std::string access = (*value)["access_token"].get<std::string>();
    // The service may or may not send a new refresh token. Without one the old token is kept, so
    // the connection can still be renewed next time.
    std::string keep_refresh = *refresh_token;
    if (value->contains("refresh_token") && (*value)["refresh_token"].is_string())
        keep_refresh = (*value)["refresh_token"].get<std::string>();
    // A missing or non-integer expires_in isn't an error; the tokens are then returned without an
    // expiry.
    std::optional<std::int64_t> expires_in;
    if (value->contains("expires_in")) {
        const Json& e = (*value)["expires_in"];
        if (e.is_number_integer()) expires_in = e.get<std::int64_t>();
        if (e.is_number_unsigned() && e.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            expires_in = static_cast<std::int64_t>(e.get<std::uint64_t>());
    }
    // The stored account is the default. Only a ChatGPT token that names an account replaces it,
    // so a token without the claim doesn't erase what was known.
    std::optional<std::string> account_id = stored_account_id;
    if (provider_id == "chatgpt_subscription")
        if (auto from_token = account_id_from_access_token(access)) account_id = std::move(from_token);

    auto encrypted_access = encrypt_stored_secret(access);
    if (!encrypted_access) return std::unexpected(LlmError::provider("Failed to encrypt access token: " + encrypted_access.error()));
    auto encrypted_refresh = encrypt_stored_secret(keep_refresh);
    if (!encrypted_refresh) return std::unexpected(LlmError::provider("Failed to encrypt refresh token: " + encrypted_refresh.error()));
    return RefreshedTokens{std::move(*encrypted_access), std::move(*encrypted_refresh), expiry_from_expires_in(expires_in),
                           std::move(account_id)};
}

// One statement replaces the secrets, the expiry and the config together, so a reader never sees a
// new token with an old expiry. config_json is rebuilt with account_id as its only key; another
// setting kept there would need to be added here.
Result<void, LlmError> store_refreshed_tokens(const db::PoolHandle& db, const std::string& connection_id,
                                              const RefreshedTokens& tokens) {
    auto conn = db->acquire();
    if (!conn) return std::unexpected(LlmError::provider(conn.error().message));
    auto done = (*conn)->execute(
        "UPDATE provider_connection SET secret_encrypted_json = json_object('access_token', ?, 'refresh_token', ?), "
        "expires_at = ?, config_json = json_object('account_id', ?), status = 'active', updated_at = ? "
        "WHERE connection_id = ? AND status = 'active'",
        tokens.access_token, tokens.refresh_token, tokens.expires_at, tokens.account_id, now_rfc3339(), connection_id);
    if (!done) return std::unexpected(LlmError::provider(done.error().message));
    // A disconnect that landed while the refresh was under way wins: the row stays as the
    // user left it and the renewed token is dropped.
    if (*done == 0) return std::unexpected(LlmError::auth(std::string(kDisconnectedText)));
    return {};
}

Result<ProviderHandle, LlmError> refresh_connection_provider(const std::string& secret, const std::string& connection_id,
                                                             const std::string& provider_id,
                                                             const std::optional<std::string>& model,
                                                             const db::PoolHandle& db, std::stop_token stop) {
    // Taken before the refresh token is read. A second caller waits, then reads the token the
    // first one stored, instead of sending one the service may already have replaced.
    auto lock = connection_refresh_lock(connection_id);
    // Locking fails when the caller is stopped while waiting; nothing has been read or sent at
    // that point.
    if (!lock->lock(stop)) return std::unexpected(LlmError::network(std::string(kCancelledText)));
    FairLockGuard held(*lock);

    std::optional<std::string> encrypted_refresh, account_id;
    {
        auto conn = db->acquire();
        if (!conn) return std::unexpected(LlmError::provider(conn.error().message));
        auto stmt = (*conn)->prepare(
            "SELECT json_extract(secret_encrypted_json, '$.refresh_token'), json_extract(config_json, '$.account_id') "
            "FROM provider_connection WHERE connection_id = ? LIMIT 1");
        if (!stmt) return std::unexpected(LlmError::provider(stmt.error().message));
        stmt->bind_all(connection_id);
        auto row = stmt->step();
        if (!row) return std::unexpected(LlmError::provider(row.error().message));
        if (*row) {
            encrypted_refresh = stmt->optional_text(0);
            account_id = stmt->optional_text(1);
        }
    }  // the connection goes back before the network call
    // A missing row and a row without a refresh token end in the same auth error.
    if (!encrypted_refresh) return std::unexpected(LlmError::auth("Subscription connection has no refresh token"));
    // A refreshed token that could not be stored would be lost: check the key first.
    if (!secret_key_from_env())
        return std::unexpected(LlmError::provider("Failed to encrypt access token: LUMETH_SECRET_KEY must be set to "
                                                  "encrypt provider or subscription secrets"));
    auto tokens = TRY(refresh_subscription_token(account_id, secret, provider_id, *encrypted_refresh, stop));
    // If storing fails, no client is returned, even though the new access token itself would work.
    TRY(store_refreshed_tokens(db, connection_id, tokens));
    // The tokens come back encrypted, so the access token is opened again for the client. This
    // needs the secret passed in to match the key that encrypt_stored_secret used.
    auto access = decrypt_secret(tokens.access_token, secret);
    if (!access) return std::unexpected(LlmError::provider("Failed to decrypt access token: " + access.error()));
    return build_subscription_provider(provider_id, *access, tokens.account_id, model);
}

}  // namespace lumeth::llm
