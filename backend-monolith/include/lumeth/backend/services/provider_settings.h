// Provider settings: the user's stored provider connections (table provider_connection)
// and what the settings routes under /api/v1/providers do with them — the effective
// settings of the OpenAI-compatible endpoint kinds (stored row, else environment), the
// provider list, readiness per capability, configuring, probing and removing API-key and
// local providers, and the rebuild of the shared provider registry after each change.
// Settings belong to a user, never to a vault. Every function is thread-safe; none holds
// a database connection or a lock across a network call (endpoint checks, probes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/backend/lib/app_state.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/providers/routing/connection_store.h"
#include "lumeth/providers/lib/endpoint_validation.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::provider_settings {


// --- connections ---------------------------------------------------------------------------

// Unauthorized "User not found" without a user row; the first step of every route here.
Result<void, AppError> ensure_user_exists(db::Pool& pool, const UserId& user);
// Forbidden "Local providers are disabled" when the switch is off.
Result<void, AppError> ensure_local_providers_enabled(bool enabled);

// One row to write: scope 'user' from every writer of the application.
using llm::ConnectionWrite;
// Inserts the row, or replaces credential, settings and expiry of the row of the same
// (user, provider, scope) and makes it active again; its id and creation time stay.
Result<void, AppError> upsert_provider_connection(db::Pool& pool, const UserId& user, const ConnectionWrite& row);
// Every row of the user for that provider, in all scopes, becomes 'disabled' (none: no error).
Result<void, AppError> disable_provider_connection(db::Pool& pool, const UserId& user, std::string_view provider_id);

// The effective settings of one OpenAI-compatible endpoint kind (api, openrouter, ollama,
// local) for a user: the newest active own row, else the newest active shared row, else
// the environment. Other ids answer {none, none, false, none} without a query.
struct ProviderSettings {
    std::optional<std::string> model;
    std::optional<std::string> endpoint_url;
    bool is_configured = false;
    std::optional<bool> embeddings_enabled;
};
Result<ProviderSettings, AppError> load_provider_settings(db::Pool& pool, const UserId& user,
                                                          std::string_view provider_id);

// Rebuilds the registry from the environment and the active shared connections (with the
// resolving endpoint check) and swaps it in. A reload that started earlier than the one
// last swapped in is dropped, so concurrent reloads never leave an older registry behind.
// Failure: Internal "Failed to refresh provider registry: {}"; the current registry stays.
Result<void, AppError> reload_providers(const AppState& state);

// The router a settings route builds: the state's registry, pool and JWT secret, with the
// local-providers flag of the application (not of the environment).
llm::LlmRouter settings_router(const AppState& state);

// The public-endpoint check of a remote endpoint with its 3 s deadline: the vetted host to
// pin the transfer that follows to. BadRequest with the check's text, or
// "endpoint_url validation timed out".
Result<net::VettedHost, AppError> verify_public_endpoint(std::string_view url);

// --- provider list and readiness ---------------------------------------------------------

struct ProviderListEntry {
    std::string name;
    bool supports_embeddings = false;
    bool supports_streaming = false;
    bool is_configured = false;
    std::optional<std::string> model;
    std::optional<std::string> endpoint_url;
    std::optional<bool> embeddings_enabled;
};
LUMETH_RECORD(ProviderListEntry, name, supports_embeddings, supports_streaming, is_configured, model, endpoint_url,
              embeddings_enabled)

// The eight kinds in their fixed order, whatever is configured.
Result<std::vector<ProviderListEntry>, AppError> list_providers(const AppState& state, const UserId& user);

struct ConfiguredProvider {
    std::string provider_id;
    std::string display_name;
    std::string role;  // "core" or "addon"
    std::vector<std::string> capabilities;
};
LUMETH_RECORD(ConfiguredProvider, provider_id, display_name, role, capabilities)

struct ProviderReadiness {
    bool core_ready = false;
    bool realtime_ready = false;
    bool speech_ready = false;
    bool embeddings_ready = false;
    bool chat_ready = false;
    std::vector<ConfiguredProvider> configured_providers;
    std::vector<std::string> missing_for_full_experience;
};
LUMETH_RECORD(ProviderReadiness, core_ready, realtime_ready, speech_ready, embeddings_ready, chat_ready,
              configured_providers, missing_for_full_experience)

// What missing_for_full_experience may list, in this order.
inline constexpr std::string_view kMissingCoreText = "OpenAI API key for realtime sessions and speech";
inline constexpr std::string_view kMissingChatRouteText =
    "A routing rule or the privacy-first (local-only) preset so that chat uses a configured provider";
inline constexpr std::string_view kMissingEmbeddingRouteText =
    "A routing rule or the privacy-first (local-only) preset so that meaning search (embeddings) uses a configured "
    "provider";
inline constexpr std::string_view kMissingGraphRouteText =
    "A routing rule or the privacy-first (local-only) preset so that graph extraction uses a configured provider";

// Reads only; after the user check it always answers. embeddings_ready and chat_ready
// follow the routing layer's own choice (the provider the vault's indexing would embed
// with; the provider a turn would stream from): a configured provider that routing never
// picks does not make them ready, and missing_for_full_experience then names the rule or
// preset that is missing, as it does for graph extraction.
Result<ProviderReadiness, AppError> provider_readiness(const AppState& state, const UserId& user);

// --- API-key providers -------------------------------------------------------------------

struct ConfigureProviderRequest {
    std::optional<std::string> api_key;
    std::optional<std::string> model;
    std::optional<std::string> endpoint_url;
    std::optional<bool> embeddings_enabled;
};
LUMETH_RECORD(ConfigureProviderRequest, api_key, model, endpoint_url, embeddings_enabled)

struct TestProviderRequest {
    std::optional<std::string> api_key;
    std::optional<std::string> endpoint_url;
};
LUMETH_RECORD(TestProviderRequest, api_key, endpoint_url)

struct TestProviderResponse {
    bool success = false;
    std::string message;
};
LUMETH_RECORD(TestProviderResponse, success, message)

struct ApiProviderSettingsResponse {
    std::string endpoint_url;
    std::optional<std::string> model;
    bool embeddings_enabled = true;
    bool is_enabled = true;
};
LUMETH_RECORD(ApiProviderSettingsResponse, endpoint_url, model, embeddings_enabled, is_enabled)

// Stores the user's connection of kind `name` (openai, anthropic, api, openrouter, ollama,
// local) after its checks, then reloads the registry.
Result<void, AppError> configure_provider(const AppState& state, const UserId& user, std::string_view name,
                                          const ConfigureProviderRequest& request);
// One probe completion with a throw-away client; a refused probe is an answer, not an error.
Result<TestProviderResponse, AppError> test_provider(const AppState& state, const UserId& user, std::string_view name,
                                                     const TestProviderRequest& request);
// Disables the user's rows of any of the eight kinds, then reloads the registry.
Result<void, AppError> delete_provider(const AppState& state, const UserId& user, std::string_view name);
// The newest active 'api' row of the user, else a shared one; NotFound without one.
Result<ApiProviderSettingsResponse, AppError> get_api_provider_settings(const AppState& state, const UserId& user);

// --- the local provider --------------------------------------------------------------------

struct ConfigureLocalProviderRequest {
    std::string endpoint_url;
    std::optional<std::string> model;
    std::optional<bool> embeddings_enabled;
};
LUMETH_RECORD(ConfigureLocalProviderRequest, endpoint_url, model, embeddings_enabled)

struct TestLocalProviderRequest {
    std::string endpoint_url;
};
LUMETH_RECORD(TestLocalProviderRequest, endpoint_url)

struct LocalProviderSettingsResponse {
    std::string endpoint_url;
    std::optional<std::string> model;
    bool embeddings_enabled = true;
    bool is_enabled = true;
};
LUMETH_RECORD(LocalProviderSettingsResponse, endpoint_url, model, embeddings_enabled, is_enabled)

Result<LocalProviderSettingsResponse, AppError> get_local_provider_settings(const AppState& state, const UserId& user);
Result<void, AppError> configure_local_provider(const AppState& state, const UserId& user,
                                                const ConfigureLocalProviderRequest& request);
Result<void, AppError> delete_local_provider(const AppState& state, const UserId& user);
Result<TestProviderResponse, AppError> test_local_provider(const AppState& state, const UserId& user,
                                                           const TestLocalProviderRequest& request);

// The fixed probe of both test routes.
inline constexpr std::string_view kProbePrompt = "Say 'test ok' in exactly two words.";
inline constexpr std::uint32_t kProbeMaxTokens = 10;

}  // namespace lumeth::provider_settings
