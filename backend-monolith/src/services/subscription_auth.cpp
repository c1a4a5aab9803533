/*
 * Connects a user's ChatGPT or Claude subscription through OAuth and stores the resulting tokens,
 * encrypted, as a provider connection. A login takes two steps that share a pending entry in
 * process memory: claude_max_start or chatgpt_start adds it, and claude_max_exchange or
 * chatgpt_poll looks it up and checks that it belongs to the caller. A restart between the steps
 * therefore loses the login. Claude uses a pasted authorization code with PKCE, ChatGPT a device
 * code that is polled for. Both paths meet in parse_token_response and store_tokens, and neither
 * holds a map's mutex during a network call.
 */
#include "lumeth/backend/services/subscription_auth.h"

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "lumeth/backend/services/provider_settings.h"
#include "lumeth/base/cipher.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/percent.h"
#include "lumeth/base/unicode.h"
#include "lumeth/base/url.h"
#include "lumeth/providers/routing/connection_store.h"
#include "lumeth/providers/routing/token_refresh.h"

namespace lumeth::subscription_auth {
namespace {

using Clock = std::chrono::steady_clock;
using llm::kChatGptOAuthBaseUrl;

// Keyed by session_id, which also travels as the OAuth state. The verifier stays here until the
// exchange, as only its hash goes into the authorize address.
struct PendingClaudeLogin {
    std::string user_id;
    std::string code_verifier;
    Clock::time_point created_at;
};
// Keyed by the device_auth_id that OpenAI returned. chatgpt_poll sends this user_code, after
// checking any code in the request against it.
struct PendingChatGptLogin {
    std::string user_id;
    std::string user_code;
    Clock::time_point created_at;
};

// The map does no locking of its own: callers hold mutex around sweep, evict_oldest and their use
// of entries, so that these form one step. Ages come from a steady clock, so setting the system
// time neither expires nor prolongs a login.
template <typename Entry>
struct PendingMap {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;

    // Called with the mutex held: drops every entry `lifetime` old or older.
    void sweep(Clock::time_point now, std::chrono::seconds lifetime) {
        // The age is cut down to whole seconds: with a lifetime of 60 s, an entry 59.9 s old
        // counts as 59 and stays, and one of exactly 60 s goes.
        std::erase_if(entries, [&](const auto& item) {
            return std::chrono::duration_cast<std::chrono::seconds>(now - item.second.created_at) >= lifetime;
        });
    }
    // Called with the mutex held: at `capacity` or more entries the oldest one goes.
    void evict_oldest(std::size_t capacity) {
        // Meant to run just before an insert. With a capacity of 3 and 3 entries, one goes and the
        // insert brings the count back to 3. A call removes at most one entry, which is enough as
        // long as inserts are preceded by a call.
        if (entries.size() < capacity) return;
        auto oldest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.second.created_at < b.second.created_at;
        });
        // Covers a capacity of zero with an empty map, where min_element returns end.
        if (oldest != entries.end()) entries.erase(oldest);
    }
};

// A function-local static gives the process one shared map, built on first use; C++ makes that
// initialisation thread-safe.
PendingMap<PendingClaudeLogin>& claude_logins() {
    static PendingMap<PendingClaudeLogin> map;
    return map;
}
PendingMap<PendingChatGptLogin>& chatgpt_logins() {
    static PendingMap<PendingChatGptLogin> map;
    return map;
}

std::string form(std::string_view text) { return net::percent_encode(text, net::EncodeSet::Form); }

std::string chatgpt_address(std::string_view path) { return std::string(kChatGptOAuthBaseUrl) + std::string(path); }

// The decoded pairs of a query, in order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    // Splitting comes before decoding, so an encoded '&' or '=' stays inside its value. "a=1&&b"
    // gives a with "1" and b with an empty value, as empty pieces are skipped. Only the first '='
    // separates, so "a=b=c" has the value "b=c".
    for (std::size_t start = 0; start <= query.size();) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            const std::string_view name = piece.substr(0, eq);
            const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            out.emplace_back(net::percent_decode(name, net::PlusSign::Space),
                             net::percent_decode(value, net::PlusSign::Space));
        }
        start = end + 1;
    }
    return out;
}

// Unlike query_pairs this keeps empty pieces: "a&&b" gives three, the middle one empty, and empty
// text gives one empty piece. The results are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(sep, start);
        out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Encrypts both tokens and stores them with their expiry.
Result<void, AppError> store_tokens(db::Pool& pool, const UserId& user, std::string_view provider_id,
                                    const OAuthTokenResponse& tokens, const std::optional<std::string>& account_id) {
    // Both tokens are encrypted before anything is stored, so a failure on either one writes
    // nothing. A missing refresh token is passed on as absent.
    const std::string access = TRY(encrypt_token(tokens.access_token));
    std::optional<std::string> refresh;
    if (tokens.refresh_token) refresh = TRY(encrypt_token(*tokens.refresh_token));
    const auto expires_at = llm::expiry_from_expires_in(tokens.expires_in);
    return store_subscription_tokens(pool, user, provider_id, access, refresh, expires_at, account_id);
}

// --- ChatGPT answers -----------------------------------------------------------------------

std::optional<std::string> first_string_field(const Json& answer, std::initializer_list<const char*> names) {
    // Names are tried in the order given, and a field of another type is passed over: with
    // {"user_code": 5, "userCode": "AB"} and both names listed, the result is "AB". A value that
    // is no object, such as the null chatgpt_poll uses for an unreadable body, gives nothing.
    if (!answer.is_object()) return std::nullopt;
    for (const char* name : names)
        if (auto it = answer.find(name); it != answer.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

// A string at the top level under "code" or "status" wins over the nested one; {"error": {"code":
// "slow_down"}} is resolved only by the last step.
std::optional<std::string> response_error_code(const Json& answer) {
    if (auto code = first_string_field(answer, {"code"})) return code;
    if (auto status = first_string_field(answer, {"status"})) return status;
    if (answer.is_object())
        if (auto it = answer.find("error"); it != answer.end() && it->is_object())
            return first_string_field(*it, {"code"});
    return std::nullopt;
}

// "status" takes precedence, and "state" is read only when "status" is missing or not a string.
std::optional<std::string> state_text(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    if (auto it = answer.find("status"); it != answer.end() && it->is_string()) return it->get<std::string>();
    return first_string_field(answer, {"state"});
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// The sign of a pending login sits in different places: an error code when the HTTP status is
// outside 2xx, the status or state field when it is within. An absent value compares unequal to
// these names, so an answer that names no state is not pending.
bool is_pending_response(long status, const Json& answer) {
    if (!is_success(status)) {
        const auto code = response_error_code(answer);
        return code == "pending" || code == "device_auth_pending" || code == "authorization_pending" ||
               code == "deviceauth_authorization_unknown";
    }
    return state_text(answer) == "pending";
}

// The body is lower-cased so that the two phrases match in any letter case. They turn into a bad
// request with a fixed text; other failures become a bad gateway error that carries the HTTP
// status but not the body.
AppError device_auth_error(long status, std::string_view body) {
    const std::string lower = to_lower_root(body);
    if (lower.find("enable device code authorization for codex") != std::string::npos ||
        lower.find("codex login --device-auth") != std::string::npos)
        return AppError::bad_request(std::string(kDeviceAuthDisabledText));
    return AppError::bad_gateway(fmt::format("OpenAI device auth failed ({})", status_text(status)));
}

}  // namespace

// --- shared ------------------------------------------------------------------------------

Result<OAuthTokenResponse, std::string> parse_token_response(std::string_view text) {
    // Only access_token is required. refresh_token and expires_in may be missing or null, which
    // both mean absent, but a wrong type in one of the three fails the whole answer. Fields with
    // other names are ignored.
    auto doc = TRY(parse_json_document(text));
    if (!doc.value.is_object()) return std::unexpected(std::string("expected a token object"));
    // The duplicates are looked up as paths with a leading slash, which name + 1 leaves out of the
    // message. A repeated field is refused because it would be unclear which of its values counts.
    for (const char* name : {"/access_token", "/refresh_token", "/expires_in"})
        if (doc.duplicates.count(name)) return std::unexpected(std::string("duplicate field `") + (name + 1) + "`");
    OAuthTokenResponse out;
    const Json& v = doc.value;
    auto access = v.find("access_token");
    if (access == v.end()) return std::unexpected(std::string("missing field `access_token`"));
    if (!access->is_string()) return std::unexpected(std::string("invalid type for `access_token`"));
    out.access_token = access->get<std::string>();
    if (auto refresh = v.find("refresh_token"); refresh != v.end() && !refresh->is_null()) {
        if (!refresh->is_string()) return std::unexpected(std::string("invalid type for `refresh_token`"));
        out.refresh_token = refresh->get<std::string>();
    }
    if (auto expires = v.find("expires_in"); expires != v.end() && !expires->is_null()) {
        // Unsigned is tested first because is_number_integer also holds for unsigned values, and
        // 9223372036854775808 does not fit an int64_t. Negative integers take the second branch
        // and still face the range check below; a fraction such as 3600.5 is refused.
        if (expires->is_number_unsigned()) {
            if (expires->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                return std::unexpected(std::string("`expires_in` out of range"));
            out.expires_in = static_cast<std::int64_t>(expires->get<std::uint64_t>());
        } else if (expires->is_number_integer()) {
            out.expires_in = expires->get<std::int64_t>();
        } else {
            return std::unexpected(std::string("invalid type for `expires_in`"));
        }
        // An expiry no timestamp can hold would be stored as none: refuse the answer.
        if (!llm::expires_in_representable(*out.expires_in))
            return std::unexpected(std::string("`expires_in` out of range"));
    }
    return out;
}

std::shared_ptr<net::http::HttpClient> build_oauth_client() {
    // A new client is built on each call, with the shared timeout; chatgpt_poll keeps one for both
    // of its requests.
    return net::http::HttpClient::create(net::http::ClientOptions{std::chrono::milliseconds(kOAuthTimeout)});
}

Result<std::string, AppError> encrypt_token(std::string_view token) {
    auto sealed = encrypt_stored_secret(token);
    if (!sealed) return std::unexpected(AppError::internal("Encryption failed: " + sealed.error()));
    return std::move(*sealed);
}

std::string status_text(long status) {
    // The registered reason phrases; other codes have none.
    static const std::unordered_map<long, std::string_view> kPhrases = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    // The number stands in front either way: 404 gives "404 Not Found", and 599 gives "599
    // <unknown status code>".
    auto it = kPhrases.find(status);
    return fmt::format("{} {}", status, it == kPhrases.end() ? std::string_view("<unknown status code>") : it->second);
}

// Both tokens must arrive already encrypted, as store_tokens passes them, because the JSON built
// around them here is written as it is.
Result<void, AppError> store_subscription_tokens(db::Pool& pool, const UserId& user, std::string_view provider_id,
                                                 const std::string& access_token,
                                                 const std::optional<std::string>& refresh_token,
                                                 const std::optional<std::string>& expires_at,
                                                 const std::optional<std::string>& account_id) {
    Json secret = Json::object();
    secret["access_token"] = access_token;
    // An absent refresh token is stored as an explicit null, like an absent account_id below, so
    // the keys exist in each row written here.
    secret["refresh_token"] = refresh_token ? Json(*refresh_token) : Json(nullptr);
    Json config = Json::object();
    config["account_id"] = account_id ? Json(*account_id) : Json(nullptr);
    provider_settings::ConnectionWrite row;
    row.provider_id = std::string(provider_id);
    row.auth_method = "oauth";
    row.scope = "user";
    row.secret_encrypted_json = dump_json(secret);
    row.config_json = dump_json(config);
    row.expires_at = expires_at;
    return provider_settings::upsert_provider_connection(pool, user, row);
}

Result<Json, AppError> subscription_status(db::Pool& pool, const UserId& user) {
    TRY(provider_settings::ensure_user_exists(pool, user));
    auto rows = llm::active_connection_accounts(pool, user, kChatGptSubscription, kClaudeMax);
    if (!rows)
        return std::unexpected(AppError::internal("Failed to query subscription status: " + rows.error().message));
    bool chatgpt = false, claude = false;
    std::optional<std::string> account_id;
    // A provider counts as connected if the query returned a row for it. An account is reported
    // for ChatGPT only, and if there were several such rows the last would supply it.
    for (auto& row : *rows) {
        if (row.provider_id == kClaudeMax) {
            claude = true;
        } else if (row.provider_id == kChatGptSubscription) {
            chatgpt = true;
            account_id = std::move(row.account_id);
        }
    }
    Json chatgpt_entry = Json::object();
    chatgpt_entry["connected"] = chatgpt;
    // The key is left out when no account is known, whereas chatgpt_poll sends null.
    if (account_id) chatgpt_entry["account_id"] = *account_id;
    Json out = Json::object();
    out["chatgpt_subscription"] = std::move(chatgpt_entry);
    out["claude_max"] = Json{{"connected", claude}};
    return out;
}

Result<void, AppError> disconnect(db::Pool& pool, const UserId& user, std::string_view provider_id) {
    TRY(provider_settings::ensure_user_exists(pool, user));
    if (auto done = llm::disable_connection_clearing_secret(pool, user, provider_id); !done)
        return std::unexpected(AppError::internal("Failed to disable provider connection: " + done.error().message));
    return {};
}

// --- Claude ------------------------------------------------------------------------------

PastedCode parse_pasted_code(std::string_view pasted) {
    // Tries three forms in turn: a whole redirect address, then pairs such as
    // "code=abc&state=xyz", then "abc#xyz". There is no failure result: trimmed text that fits
    // none of them comes back whole as the code.
    const std::string_view text = trim_white_space(pasted);
    if (auto url = net::parse_url(text)) {
        PastedCode found;
        std::optional<std::string> code;
        // Query values arrive decoded, and the last of a repeated name wins.
        if (url->query)
            for (auto& [name, value] : query_pairs(*url->query)) {
                if (name == "code") code = value;
                if (name == "state") found.state = value;
            }
        // The fragment only fills gaps that the query left. A piece with no '=' is taken as the
        // state, so an address ending in "?code=abc#xyz" gives code "abc" and state "xyz".
        if (url->fragment)
            for (std::string_view piece : split(*url->fragment, '&')) {
                const std::size_t eq = piece.find('=');
                if (eq == std::string_view::npos) {
                    if (!piece.empty() && !found.state) found.state = std::string(piece);
                    continue;
                }
                const std::string_view name = piece.substr(0, eq), value = piece.substr(eq + 1);
                if (name == "code" && !code) code = std::string(value);
                if (name == "state" && !found.state) found.state = std::string(value);
            }
        // An address without a code is not accepted in this form: any state found is dropped, and
        // the whole text goes on to the forms below.
        if (code) {
            found.code = std::move(*code);
            return found;
        }
    }
    // A space anywhere rules this form out. Values are trimmed here but not percent-decoded,
    // unlike those of an address query.
    if (text.find('=') != std::string_view::npos && text.find(' ') == std::string_view::npos) {
        std::optional<std::string> code, state;
        for (std::string_view piece : split(text, '&')) {
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) continue;
            const std::string_view name = trim_white_space(piece.substr(0, eq));
            const std::string_view value = trim_white_space(piece.substr(eq + 1));
            if (name == "code") code = std::string(value);
            if (name == "state") state = std::string(value);
        }
        if (code) return PastedCode{std::move(*code), std::move(state)};
    }
    const std::size_t hash = text.find('#');
    if (hash == std::string_view::npos) return PastedCode{std::string(text), std::nullopt};
    PastedCode out{std::string(text.substr(0, hash)), std::nullopt};
    // With "abc#" nothing follows the mark, so the state stays unset and claude_max_exchange falls
    // back to the session_id.
    if (hash + 1 < text.size()) out.state = std::string(text.substr(hash + 1));
    return out;
}

Result<ClaudeStartResponse, AppError> claude_max_start(db::Pool& pool, const UserId& user) {
    TRY(provider_settings::ensure_user_exists(pool, user));
    // 64 random bytes need 86 base64url characters, inside the 43 to 128 that PKCE allows for a
    // verifier. The challenge is the hash of that text and not of the raw bytes, since the text is
    // what the exchange sends.
    const std::string verifier = base64url_encode(random_bytes(64));
    const std::string challenge = base64url_encode(sha256_raw(verifier));
    const std::string session_id = new_uuid_v4();
    {
        auto& map = claude_logins();
        std::lock_guard lock(map.mutex);
        const auto now = Clock::now();
        // Expired logins go first, so that a live one is evicted only if the map is still full.
        map.sweep(now, kClaudePendingLifetime);
        map.evict_oldest(kClaudePendingCapacity);
        map.entries[session_id] = PendingClaudeLogin{user.str(), verifier, now};
    }
    auto base = net::parse_url(llm::kClaudeAuthorizeUrl);
    if (!base) return std::unexpected(AppError::internal(base.error()));
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {"code", "true"},
        {"client_id", llm::kClaudeOAuthClientId},
        {"response_type", "code"},
        {"redirect_uri", llm::kClaudeRedirectUrl},
        {"scope", llm::kClaudeOAuthScope},
        {"code_challenge", challenge},
        {"code_challenge_method", "S256"},
        {"state", session_id},
    };
    std::string query;
    // Names and values are encoded one by one, so the '&' and '=' put between them remain
    // separators.
    for (const auto& [name, value] : pairs) query += (query.empty() ? "" : "&") + form(name) + "=" + form(value);
    base->query = std::move(query);
    return ClaudeStartResponse{base->href(), session_id};
}

Result<void, AppError> claude_max_exchange(db::Pool& pool, const UserId& user, const ClaudeExchangeRequest& request,
                                           std::stop_token stop) {
    TRY(provider_settings::ensure_user_exists(pool, user));
    std::string verifier;
    {
        auto& map = claude_logins();
        std::lock_guard lock(map.mutex);
        auto it = map.entries.find(request.session_id);
        if (it == map.entries.end()) return std::unexpected(AppError::bad_request("Invalid or expired session_id"));
        // Another user's exchange leaves the owner's login in place.
        if (it->second.user_id != user.str())
            return std::unexpected(AppError::unauthorized("Session does not belong to user"));
        // No sweep runs here, so the age is tested directly. The entry is removed in either case,
        // which makes a session good for one attempt: after a failure past this point the user has
        // to start again.
        const bool expired = Clock::now() - it->second.created_at >= kClaudePendingLifetime;
        verifier = std::move(it->second.code_verifier);
        map.entries.erase(it);
        if (expired) return std::unexpected(AppError::bad_request("Invalid or expired session_id"));
    }
    // The lock is released by now, so a slow token endpoint holds up no other login.
    auto pasted = parse_pasted_code(request.code);
    // A pasted state must equal the session_id, which was sent out as the state. A bare code
    // carries none; it is let through, and the session_id is sent in its place.
    if (pasted.state && *pasted.state != request.session_id)
        return std::unexpected(AppError::bad_request("OAuth state mismatch: pasted code is from a different session"));

    Json body = Json::object();
    body["client_id"] = llm::kClaudeOAuthClientId;
    body["code"] = pasted.code;
    body["code_verifier"] = verifier;
    body["grant_type"] = "authorization_code";
    body["redirect_uri"] = llm::kClaudeRedirectUrl;
    body["state"] = pasted.state.value_or(request.session_id);
    net::http::Request call{"POST",
                            std::string(llm::kClaudeTokenUrl),
                            {{"accept", "application/json"}, {"content-type", "application/json"}},
                            dump_json(body)};
    auto answer = build_oauth_client()->send(call, stop);
    if (!answer)
        return std::unexpected(AppError::bad_gateway("Claude OAuth exchange failed: " + answer.error().message));
    if (!is_success(answer->status))
        return std::unexpected(
            AppError::bad_gateway(fmt::format("Claude OAuth exchange failed ({})", status_text(answer->status))));
    auto tokens = parse_token_response(answer->body);
    if (!tokens) return std::unexpected(AppError::bad_gateway("Invalid Claude token response format"));
    // No account ID is read from the Claude answer, so the stored config holds null for it.
    return store_tokens(pool, user, kClaudeMax, *tokens, std::nullopt);
}

// --- ChatGPT -----------------------------------------------------------------------------

Result<ChatGptStartResponse, AppError> chatgpt_start(db::Pool& pool, const UserId& user, std::stop_token stop) {
    TRY(provider_settings::ensure_user_exists(pool, user));
    net::http::Request call{"POST",
                            chatgpt_address(llm::kChatGptUserCodePath),
                            {{"accept", "application/json"}, {"content-type", "application/json"}},
                            dump_json(Json{{"client_id", llm::kChatGptOAuthClientId}})};
    auto answer = build_oauth_client()->send(call, stop);
    if (!answer)
        return std::unexpected(AppError::bad_gateway("OpenAI device auth request failed: " + answer.error().message));
    if (!is_success(answer->status)) return std::unexpected(device_auth_error(answer->status, answer->body));
    auto parsed = parse_json(answer->body);
    if (!parsed) return std::unexpected(AppError::bad_gateway("Invalid OpenAI response format: " + parsed.error()));
    // Several spellings of each field are accepted; the first listed one that holds a string wins.
    auto user_code = first_string_field(*parsed, {"user_code", "usercode", "userCode"});
    if (!user_code) return std::unexpected(AppError::bad_gateway("Missing user_code in OpenAI response"));
    auto device_auth_id = first_string_field(*parsed, {"device_auth_id", "deviceAuthId", "id"});
    if (!device_auth_id) return std::unexpected(AppError::bad_gateway("Missing device_auth_id in OpenAI response"));
    // Anything but a non-negative integer in the answer leaves this default in place.
    std::uint32_t interval = kDefaultPollInterval;
    if (parsed->is_object())
        if (auto it = parsed->find("interval"); it != parsed->end()) {
            if (it->is_number_unsigned())
                interval = static_cast<std::uint32_t>(it->get<std::uint64_t>());
            else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
                interval = static_cast<std::uint32_t>(it->get<std::int64_t>());
        }
    {
        // The login is recorded only after the answer has given both the code and the ID, so a
        // failed start takes up no slot.
        auto& map = chatgpt_logins();
        std::lock_guard lock(map.mutex);
        const auto now = Clock::now();
        map.sweep(now, kChatGptPendingLifetime);
        map.evict_oldest(kChatGptPendingCapacity);
        map.entries[*device_auth_id] = PendingChatGptLogin{user.str(), *user_code, now};
    }
    return ChatGptStartResponse{*user_code, chatgpt_address(llm::kChatGptVerificationPath), *device_auth_id, interval};
}

Result<Json, AppError> chatgpt_poll(db::Pool& pool, const UserId& user, const ChatGptPollRequest& request,
                                    std::stop_token stop) {
    TRY(provider_settings::ensure_user_exists(pool, user));
    std::optional<std::string> given;
    // A blank code counts as not given, and a given one is compared without its surrounding white
    // space.
    if (request.user_code && !is_blank(*request.user_code)) given = std::string(trim_white_space(*request.user_code));
    // The caller's own pending login decides, also when the request names a code: an id
    // and a code alone must not let another user store a subscription.
    std::string user_code;
    {
        auto& map = chatgpt_logins();
        std::lock_guard lock(map.mutex);
        // Sweeping before the lookup makes an expired login the same as an unknown one: both get
        // the expired text.
        map.sweep(Clock::now(), kChatGptPendingLifetime);
        auto it = map.entries.find(request.device_auth_id);
        if (it == map.entries.end()) return std::unexpected(AppError::bad_request(std::string(kDeviceAuthExpiredText)));
        if (it->second.user_id != user.str())
            return std::unexpected(AppError::unauthorized("Device authorization session does not belong to this user"));
        if (given && *given != it->second.user_code)
            return std::unexpected(AppError::bad_request("Invalid device code"));
        // Copied and not moved, because the entry stays for the next poll: a pending answer leads
        // to another call with the same device_auth_id.
        user_code = it->second.user_code;
    }

    const auto client = build_oauth_client();
    Json poll_body = Json::object();
    poll_body["device_auth_id"] = request.device_auth_id;
    poll_body["user_code"] = user_code;
    net::http::Request call{"POST",
                            chatgpt_address(llm::kChatGptDeviceTokenPath),
                            {{"accept", "application/json"}, {"content-type", "application/json"}},
                            dump_json(poll_body)};
    auto answer = client->send(call, stop);
    if (!answer)
        return std::unexpected(AppError::bad_gateway("OpenAI device token poll failed: " + answer.error().message));
    // An unreadable body becomes null and not an error, because the HTTP status alone may still
    // decide. The helpers below find no field in a null.
    const Json parsed = parse_json(answer->body).value_or(Json(nullptr));
    const long status = answer->status;
    // Asked before pending, with the same split as is_pending_response: error code outside 2xx,
    // state inside. Status 400 with {"error": {"code": "slow_down"}} is thus reported as slow_down
    // and not as a failure.
    if (!is_success(status) ? response_error_code(parsed) == "slow_down" : state_text(parsed) == "slow_down")
        return Json{{"status", "slow_down"}};
    if (is_pending_response(status, parsed)) return Json{{"status", "pending"}};
    // Once slow_down is ruled out, these two statuses count as not approved yet, whatever the body
    // says.
    if (status == 403 || status == 404) return Json{{"status", "pending"}};
    if (!is_success(status)) return std::unexpected(device_auth_error(status, answer->body));

    std::string exchange_body;
    // An approval comes in two kinds. An authorization code needs the verifier from the same
    // answer, since chatgpt_start makes none; a device code is exchanged without one.
    if (auto code = first_string_field(parsed, {"authorization_code", "authorizationCode"})) {
        auto verifier = first_string_field(parsed, {"code_verifier", "codeVerifier"});
        if (!verifier)
            return std::unexpected(AppError::bad_gateway("Missing code_verifier in OpenAI device poll response"));
        // Values are encoded because a raw '+' in a code would be read as a space in a form body,
        // and a raw '&' would end the field.
        exchange_body = "grant_type=authorization_code&code=" + form(*code) + "&code_verifier=" + form(*verifier) +
                        "&client_id=" + form(llm::kChatGptOAuthClientId) +
                        "&redirect_uri=" + form(chatgpt_address(llm::kChatGptDeviceCallbackPath));
    } else if (auto device_code = first_string_field(parsed, {"device_code", "deviceCode"})) {
        exchange_body = "grant_type=" + form("urn:ietf:params:oauth:grant-type:device_code") +
                        "&device_code=" + form(*device_code) + "&client_id=" + form(llm::kChatGptOAuthClientId);
    } else {
        return std::unexpected(
            AppError::bad_gateway("Missing authorization_code/device_code in OpenAI device poll response"));
    }
    net::http::Request exchange{"POST",
                                std::string(llm::kChatGptTokenUrl),
                                {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}},
                                std::move(exchange_body)};
    auto exchanged = client->send(exchange, stop);
    if (!exchanged)
        return std::unexpected(AppError::bad_gateway("OpenAI OAuth exchange failed: " + exchanged.error().message));
    if (!is_success(exchanged->status))
        return std::unexpected(
            AppError::bad_gateway(fmt::format("OpenAI OAuth exchange failed ({})", status_text(exchanged->status))));
    auto tokens = parse_token_response(exchanged->body);
    if (!tokens) return std::unexpected(AppError::bad_gateway("Invalid OpenAI token response format"));
    // A token that yields no account ID still connects; the ID is then stored and returned as
    // null.
    const auto account_id = llm::account_id_from_access_token(tokens->access_token);
    // TRY returns on a storage error, so "connected" is reported only after the tokens are saved.
    TRY(store_tokens(pool, user, kChatGptSubscription, *tokens, account_id));
    Json out = Json::object();
    out["account_id"] = account_id ? Json(*account_id) : Json(nullptr);
    out["status"] = "connected";
    return out;
}

#if LUMETH_TEST_SEAMS
// A steady clock cannot be set forward, so the start times are moved back instead: with 60 s, each
// entry looks 60 s older to sweep. The inner scope frees the first mutex before the second is
// taken, so the two are not held together.
void test_seams::age_pending_logins(std::chrono::seconds by) {
    {
        auto& map = claude_logins();
        std::lock_guard lock(map.mutex);
        for (auto& [id, entry] : map.entries) entry.created_at -= by;
    }
    auto& map = chatgpt_logins();
    std::lock_guard lock(map.mutex);
    for (auto& [id, entry] : map.entries) entry.created_at -= by;
}
void test_seams::forget_pending_logins() {
    {
        auto& map = claude_logins();
        std::lock_guard lock(map.mutex);
        map.entries.clear();
    }
    auto& map = chatgpt_logins();
    std::lock_guard lock(map.mutex);
    map.entries.clear();
}
// Counts the entries as they lie, including expired ones that no sweep has removed yet.
std::size_t test_seams::pending_claude_logins() {
    std::lock_guard lock(claude_logins().mutex);
    return claude_logins().entries.size();
}
std::size_t test_seams::pending_chatgpt_logins() {
    std::lock_guard lock(chatgpt_logins().mutex);
    return chatgpt_logins().entries.size();
}
#endif

}  // namespace lumeth::subscription_auth
