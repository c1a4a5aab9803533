// Renewing subscription logins (provider_connection rows with auth_method "oauth") with
// the OAuth refresh-token grant, and writing the new tokens back. Refreshes of one
// connection are serialised by a process-wide map of per-connection locks. Blocking
// calls honour their stop token. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"
#include "lumeth/providers/lib/fair_lock.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth::llm {

// The OAuth token endpoints and client identifiers the subscription logins use too.
inline constexpr std::string_view kClaudeTokenUrl = "https://api.anthropic.com/v1/oauth/token";
inline constexpr std::string_view kClaudeOAuthClientId = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";
inline constexpr std::string_view kChatGptTokenUrl = "https://auth.openai.com/oauth/token";
inline constexpr std::string_view kChatGptOAuthClientId = "app_EMoamEEZ73f0CkXaXp7hrann";
inline constexpr std::string_view kOpenAiAuthClaim = "https://api.openai.com/auth";

// The rest of the two logins' vendor addresses and values.
inline constexpr std::string_view kClaudeAuthorizeUrl = "https://claude.ai/oauth/authorize";
inline constexpr std::string_view kClaudeRedirectUrl = "https://console.anthropic.com/oauth/code/callback";
inline constexpr std::string_view kClaudeOAuthScope =
    "user:profile user:inference user:sessions:claude_code user:mcp_servers user:file_upload";
// The ten characters every Claude subscription access token begins with.
inline constexpr std::string_view kClaudeOAuthTokenPrefix = "sk-ant-oat";
inline constexpr std::string_view kChatGptOAuthBaseUrl = "https://auth.openai.com";
inline constexpr std::string_view kChatGptUserCodePath = "/api/accounts/deviceauth/usercode";
inline constexpr std::string_view kChatGptDeviceTokenPath = "/api/accounts/deviceauth/token";
inline constexpr std::string_view kChatGptDeviceCallbackPath = "/deviceauth/callback";
inline constexpr std::string_view kChatGptVerificationPath = "/codex/device";
inline constexpr std::string_view kChatGptResponsesUrl = "https://chatgpt.com/backend-api/codex/responses";

// The refresh of a connection that was disconnected meanwhile.
inline constexpr std::string_view kDisconnectedText = "Subscription connection was disconnected";
inline constexpr std::chrono::milliseconds kRefreshTimeout{30'000};

struct RefreshedTokens {
    std::string access_token;   // encrypted
    std::string refresh_token;  // encrypted
    std::optional<std::string> expires_at;
    std::optional<std::string> account_id;
};

// True when the expiry (RFC 3339) is at most 30 seconds away or past; false when absent or unreadable.
bool token_needs_refresh(const std::optional<std::string>& expires_at);
std::shared_ptr<FairLock> connection_refresh_lock(const std::string& connection_id);
// now + seconds as RFC 3339 UTC; absent for an absent or unrepresentable value (callers
// that must tell the two apart check expires_in_representable first).
std::optional<std::string> expiry_from_expires_in(std::optional<std::int64_t> seconds);
bool expires_in_representable(std::int64_t seconds);
// The ChatGPT account id inside an access token's claims.
std::optional<std::string> account_id_from_access_token(std::string_view access_token);

Result<RefreshedTokens, LlmError> refresh_subscription_token(const std::optional<std::string>& stored_account_id,
                                                             const std::string& secret, const std::string& provider_id,
                                                             const std::string& encrypted_refresh_token,
                                                             std::stop_token stop = {});
// Writes the renewed tokens into the row while it is active; AuthError kDisconnectedText
// when the row was disconnected meanwhile (nothing is written then).
Result<void, LlmError> store_refreshed_tokens(const db::PoolHandle& db, const std::string& connection_id,
                                              const RefreshedTokens& tokens);
// The on-demand refresh of an AutoRefreshProvider: renew, store, and build a new client.
Result<ProviderHandle, LlmError> refresh_connection_provider(const std::string& secret, const std::string& connection_id,
                                                             const std::string& provider_id,
                                                             const std::optional<std::string>& model,
                                                             const db::PoolHandle& db, std::stop_token stop = {});

}  // namespace lumeth::llm
