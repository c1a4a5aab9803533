// Subscription logins: the Claude pasted-code login with PKCE and the ChatGPT device-code
// login, the encrypted storing of their tokens as the user's provider connection
// (provider_connection through the provider settings service), the status of both
// subscriptions and their disconnects. Pending logins live only in process memory, one
// map per login kind behind a mutex that is never held across a network call; a restart
// forgets them. Every function is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lumeth/base/app_error.h"
#include "lumeth/base/http_client.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::subscription_auth {

inline constexpr std::string_view kClaudeMax = "claude_max";
inline constexpr std::string_view kChatGptSubscription = "chatgpt_subscription";
inline constexpr std::chrono::seconds kOAuthTimeout{30};
inline constexpr std::chrono::seconds kClaudePendingLifetime{600};
inline constexpr std::size_t kClaudePendingCapacity = 100;
inline constexpr std::chrono::seconds kChatGptPendingLifetime{1800};
inline constexpr std::size_t kChatGptPendingCapacity = 500;
inline constexpr std::uint32_t kDefaultPollInterval = 5;

// --- shared ------------------------------------------------------------------------------

struct OAuthTokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_in;
};
// One JSON object; a repeated member, a missing access token, or an expires_in that is no
// signed 64-bit integer (or lies beyond what a timestamp can hold) makes it unreadable.
Result<OAuthTokenResponse, std::string> parse_token_response(std::string_view text);
// The HTTP client of the vendors' OAuth calls: 30 seconds per exchange.
std::shared_ptr<net::http::HttpClient> build_oauth_client();
// Internal "Encryption failed: {}" when the token cannot be encrypted.
Result<std::string, AppError> encrypt_token(std::string_view token);
// The status number and its reason phrase ("400 Bad Request"; "<unknown status code>").
std::string status_text(long status);
// The one storing step of both logins (access and refresh token already encrypted).
Result<void, AppError> store_subscription_tokens(db::Pool& pool, const UserId& user, std::string_view provider_id,
                                                 const std::string& access_token,
                                                 const std::optional<std::string>& refresh_token,
                                                 const std::optional<std::string>& expires_at,
                                                 const std::optional<std::string>& account_id);

// {"chatgpt_subscription":{"connected":..,"account_id"?},"claude_max":{"connected":..}}
Result<Json, AppError> subscription_status(db::Pool& pool, const UserId& user);
// Every row of the user for that subscription becomes 'disabled'; its tokens are dropped.
Result<void, AppError> disconnect(db::Pool& pool, const UserId& user, std::string_view provider_id);

// --- Claude ------------------------------------------------------------------------------

struct PastedCode {
    std::string code;
    std::optional<std::string> state;
};
// A code with "#state", the whole callback address, a query string, or the bare code.
PastedCode parse_pasted_code(std::string_view pasted);

struct ClaudeStartResponse {
    std::string auth_url;
    std::string session_id;
};
LUMETH_RECORD(ClaudeStartResponse, auth_url, session_id)

struct ClaudeExchangeRequest {
    std::string code;
    std::string session_id;
};
LUMETH_RECORD(ClaudeExchangeRequest, code, session_id)

Result<ClaudeStartResponse, AppError> claude_max_start(db::Pool& pool, const UserId& user);
Result<void, AppError> claude_max_exchange(db::Pool& pool, const UserId& user, const ClaudeExchangeRequest& request,
                                           std::stop_token stop);

// --- ChatGPT -----------------------------------------------------------------------------

struct ChatGptStartResponse {
    std::string user_code;
    std::string verification_url;
    std::string device_auth_id;
    std::uint32_t interval = kDefaultPollInterval;
};
LUMETH_RECORD(ChatGptStartResponse, user_code, verification_url, device_auth_id, interval)

struct ChatGptPollRequest {
    std::string device_auth_id;
    std::optional<std::string> user_code;
};
LUMETH_RECORD(ChatGptPollRequest, device_auth_id, user_code)

inline constexpr std::string_view kDeviceAuthDisabledText =
    "CHATGPT_DEVICE_AUTH_DISABLED: Your ChatGPT account is rejecting device authorization for this flow. In ChatGPT "
    "Settings > Security, enable device code authorization for Codex, then start a new connection in Lumeth. You do "
    "not need to run the codex CLI for Lumeth.";
inline constexpr std::string_view kDeviceAuthExpiredText =
    "ChatGPT device authorization expired. Please restart the connection from Lumeth Settings.";

Result<ChatGptStartResponse, AppError> chatgpt_start(db::Pool& pool, const UserId& user, std::stop_token stop);
// {"status":"pending"}, {"status":"slow_down"} or {"account_id":..,"status":"connected"}.
Result<Json, AppError> chatgpt_poll(db::Pool& pool, const UserId& user, const ChatGptPollRequest& request,
                                    std::stop_token stop);

#if LUMETH_TEST_SEAMS
namespace test_seams {
// Makes every pending login of both kinds older by `by` (the monotonic clock cannot be set).
void age_pending_logins(std::chrono::seconds by);
// Empties both maps, as a restart does.
void forget_pending_logins();
std::size_t pending_claude_logins();
std::size_t pending_chatgpt_logins();
}  // namespace test_seams
#endif

}  // namespace lumeth::subscription_auth
