/*
 * Stores, reads, tests and lists connections to model providers, and keeps the running provider
 * registry in step with them. Configuring and deleting calls check the user and request, write the
 * connection row, then call reload_providers, which builds a new registry and swaps it into the
 * shared cell. Settings reads prefer the user's own active row, then a shared one, and
 * load_provider_settings falls back to environment variables. Test calls send one probe through a
 * temporary client and store nothing. ReloadOrder is the process-wide state that stops an older
 * reload from replacing a newer registry.
 */
#include "lumeth/backend/services/provider_settings.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "lumeth/backend/providers/lumeth_cloud.h"
#include "lumeth/base/cipher.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/anthropic/anthropic_provider.h"
#include "lumeth/providers/lib/catalogue.h"
#include "lumeth/providers/local/local_provider.h"
#include "lumeth/providers/openai/openai_provider.h"
#include "lumeth/providers/routing/construction.h"

namespace lumeth::provider_settings {
namespace {

// Each reads the newest active row of a provider (bound: provider id, user id, user id):
// the user's own rows first, then rows that any user shared.
constexpr std::string_view kStoredSettingsQuery =
    "SELECT json_extract(config_json, '$.endpoint_url') AS endpoint_url, json_extract(config_json, '$.model') AS model, "
    "json_extract(config_json, '$.embeddings_enabled') AS embeddings_enabled FROM provider_connection WHERE "
    "provider_id = ? AND status = 'active' AND (user_id = ? OR scope = 'shared') ORDER BY CASE WHEN user_id = ? THEN 0 "
    "ELSE 1 END, updated_at DESC, created_at DESC LIMIT 1";
// Shares its filter and ordering with kStoredSettingsQuery and kStoredModelQuery. Keep the three
// alike, or a provider could be listed as configured while its model is read from a different row.
constexpr std::string_view kConnectionExistsQuery =
    "SELECT 1 FROM provider_connection WHERE provider_id = ? AND status = 'active' AND (user_id = ? OR scope = "
    "'shared') ORDER BY CASE WHEN user_id = ? THEN 0 ELSE 1 END, updated_at DESC, created_at DESC LIMIT 1";
constexpr std::string_view kStoredModelQuery =
    "SELECT json_extract(config_json, '$.model') FROM provider_connection WHERE provider_id = ? AND status = 'active' "
    "AND (user_id = ? OR scope = 'shared') ORDER BY CASE WHEN user_id = ? THEN 0 ELSE 1 END, updated_at DESC, "
    "created_at DESC LIMIT 1";

// A kind counts as an endpoint kind when environment variables are defined for it. Callers then
// dereference endpoint_preset(id) without a check, so a kind that has such variables must also
// have a preset.
bool is_endpoint_kind(std::string_view id) { return llm::endpoint_env_variables(id).has_value(); }

// The three settings members in name order, written compactly.
std::string settings_json(std::optional<bool> embeddings_enabled, const std::optional<std::string>& endpoint_url,
                          const std::optional<std::string>& model) {
    Json config = Json::object();
    // Absent values are written as JSON null, so the three members are present in each row.
    // json_extract returns SQL NULL for them, and the reader turns that back into an absent value.
    config["embeddings_enabled"] = embeddings_enabled ? Json(*embeddings_enabled) : Json(nullptr);
    config["endpoint_url"] = endpoint_url ? Json(*endpoint_url) : Json(nullptr);
    config["model"] = model ? Json(*model) : Json(nullptr);
    return dump_json(config);
}

// The stored form of an API key (encrypted exactly as received).
Result<std::string, AppError> secret_json(std::string_view api_key) {
    auto encrypted = encrypt_secret(api_key);
    if (!encrypted) return std::unexpected(AppError::internal(encrypted.error()));
    Json secret = Json::object();
    secret["api_key"] = *encrypted;
    return dump_json(secret);
}

// An absent text and one made only of blanks are treated alike, as not given.
bool present_and_not_blank(const std::optional<std::string>& text) { return text && !is_blank(*text); }

// The one request used by both test calls. The token limit keeps the cost of a test low, since
// only success or failure matters and the reply text is dropped.
llm::LlmRequest probe_request() {
    llm::LlmRequest request;
    request.prompt = std::string(kProbePrompt);
    request.max_tokens = kProbeMaxTokens;
    return request;
}

// The settings columns of the newest active own-or-shared row of `provider_id`.
struct StoredSettings {
    std::optional<std::string> endpoint_url;
    std::optional<std::string> model;
    // Has three states: absent means the row does not say, which callers resolve with their own
    // default and must not read as false.
    std::optional<bool> embeddings_enabled;
};

// The outer Result carries a database failure, the inner optional a missing row, so callers need
// two checks before they reach the columns. The user id is bound twice, once for the filter and
// once for the ordering that puts own rows first.
Result<std::optional<StoredSettings>, db::DbError> read_stored_settings(db::Pool& pool, const UserId& user,
                                                                        std::string_view provider_id) {
    auto conn = TRY(pool.acquire());
    auto stmt = TRY(conn->prepare(kStoredSettingsQuery));
    stmt.bind_all(provider_id, user.str(), user.str());
    if (!TRY(stmt.step())) return std::optional<StoredSettings>{};
    StoredSettings row;
    row.endpoint_url = stmt.optional_text(0);
    row.model = stmt.optional_text(1);
    // The null test comes first so that an unset value stays absent and does not turn into false.
    // SQLite's json_extract gives 1 or 0 for JSON true or false.
    if (!stmt.is_null(2)) row.embeddings_enabled = stmt.int64(2) != 0;
    return std::optional<StoredSettings>(std::move(row));
}

// Whether the query (bound with the given values) finds a row.
template <typename... Args>
Result<bool, db::DbError> row_exists(db::Pool& pool, std::string_view sql, const Args&... args) {
    auto conn = TRY(pool.acquire());
    return conn->exists(sql, args...);
}

Result<std::optional<std::string>, db::DbError> stored_model(db::Pool& pool, const UserId& user,
                                                             std::string_view provider_id) {
    auto conn = TRY(pool.acquire());
    return conn->query_text(kStoredModelQuery, provider_id, user.str(), user.str());
}

// Reload order: every reload takes a ticket before it builds; a registry is swapped in
// only when no later-ticketed reload has already swapped one into the same cell.
struct ReloadOrder {
    // Guards the two members below. It is held only for short bookkeeping, never while a registry
    // is being built.
    std::mutex mutex;
    // The last ticket handed out. The first reload gets 1, so the 0 that a new cell gets in
    // `stored` is below every real ticket.
    std::uint64_t issued = 0;
    // For each registry cell, the ticket of the newest reload allowed to swap into it. Cells are
    // told apart by address, so separate application states in one process do not block each
    // other.
    std::unordered_map<const llm::RegistryCell*, std::uint64_t> stored;
};

ReloadOrder& reload_order() {
    static ReloadOrder order;
    return order;
}

}  // namespace

// --- connections -----------------------------------------------------------------------------

Result<void, AppError> ensure_user_exists(db::Pool& pool, const UserId& user) {
    // A failed query and a missing user are kept apart: the first is an internal error, the second
    // means the caller is not authorised. Public calls run this before they touch any provider
    // data.
    auto found = row_exists(pool, "SELECT 1 FROM user WHERE user_id = ?", user.str());
    if (!found) return std::unexpected(AppError::internal("Failed to verify user: " + found.error().message));
    if (!*found) return std::unexpected(AppError::unauthorized("User not found"));
    return {};
}

Result<void, AppError> ensure_local_providers_enabled(bool enabled) {
    if (!enabled) return std::unexpected(AppError::forbidden("Local providers are disabled"));
    return {};
}

Result<void, AppError> upsert_provider_connection(db::Pool& pool, const UserId& user, const ConnectionWrite& row) {
    if (auto done = llm::upsert_connection(pool, user, row); !done)
        return std::unexpected(AppError::internal("Failed to save provider connection: " + done.error().message));
    return {};
}

// The row is switched off through the provider library and the registry is left alone; callers
// must follow with reload_providers for the change to reach running requests.
Result<void, AppError> disable_provider_connection(db::Pool& pool, const UserId& user, std::string_view provider_id) {
    if (auto done = llm::disable_connection(pool, user, provider_id); !done)
        return std::unexpected(AppError::internal("Failed to disable provider connection: " + done.error().message));
    return {};
}

// Settings come either from a stored row or from the environment, never from a mix: a row without
// a model does not pick up the model variable. A provider id that is not an endpoint kind yields
// empty, unconfigured settings and no error.
Result<ProviderSettings, AppError> load_provider_settings(db::Pool& pool, const UserId& user,
                                                          std::string_view provider_id) {
    const auto vars = llm::endpoint_env_variables(provider_id);
    if (!vars) return ProviderSettings{};
    const llm::EndpointPreset& preset = *llm::endpoint_preset(provider_id);

    auto stored = read_stored_settings(pool, user, provider_id);
    if (!stored)
        return std::unexpected(
            AppError::internal(fmt::format("Failed to load {} settings: {}", provider_id, stored.error().message)));
    ProviderSettings settings;
    if (*stored) {
        const StoredSettings& row = **stored;
        // A missing or blank stored address is replaced by the preset's default, so a configured
        // result always carries an address.
        settings.endpoint_url = row.endpoint_url && !is_blank(*row.endpoint_url) ? *row.endpoint_url
                                                                                  : std::string(preset.default_base_url);
        settings.model = row.model;
        settings.embeddings_enabled = llm::embeddings_enabled_for(provider_id, row.embeddings_enabled);
        settings.is_configured = true;
        return settings;
    }
    const auto base_url = llm::env_non_empty(vars->base_url);
    // A kind that needs a key is configured by its key variable, even with no address set. A kind
    // without a key is configured only by its address variable; the default address alone does not
    // count, or such a kind would look configured on every machine.
    settings.is_configured = preset.requires_api_key ? llm::env_non_empty(vars->key).has_value() : base_url.has_value();
    // Filled in even when is_configured is false, so an address here does not show that the
    // provider was set up.
    settings.endpoint_url = base_url.value_or(std::string(preset.default_base_url));
    settings.model = llm::env_non_empty(vars->model);
    settings.embeddings_enabled = llm::env_embeddings_enabled(preset, *vars);
    return settings;
}

// Concurrent reloads may finish out of order. Say reload A takes ticket 1 and B takes 2, and B
// finishes first: the cell's entry becomes 2, and A then finds 2 > 1 and drops its registry. That
// counts as success, because B began building later and its registry is already in place. Callers
// must write their row before calling, so that the build can see it.
Result<void, AppError> reload_providers(const AppState& state) {
    ReloadOrder& order = reload_order();
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(order.mutex);
        // Taken before the build and not after, so that ticket order follows the order in which
        // builds start.
        ticket = ++order.issued;
    }
    // Built with no lock held: the endpoint checks may resolve host names.
    auto built = llm::build_provider_registry(state.db, state.jwt_secret,
                                              llm::BootstrapOptions{llm::EndpointCheck::Resolving});
    // On failure the old registry stays in use and no entry is recorded, so an earlier reload
    // still in progress can store its result.
    if (!built) return std::unexpected(AppError::internal("Failed to refresh provider registry: " + built.error().display()));
    // Held from the ticket check to the end of the store. If it covered less, a newer reload could
    // pass the check and store in between, and this older registry would then overwrite it. Where
    // both locks are held this one is taken first; keep that order to avoid a deadlock.
    std::lock_guard reload(state.providers->reload_mutex());
    {
        std::lock_guard lock(order.mutex);
        auto& last = order.stored[state.providers.get()];
        if (last > ticket) return {};
        last = ticket;
    }
    // The registry is moved into the cell, so `built` must not be used after this.
    state.providers->store(std::move(*built));
    return {};
}

llm::LlmRouter settings_router(const AppState& state) {
    llm::LlmRouter router(state.providers, state.db, state.jwt_secret);
    // Copied from the state by hand because the constructor does not receive it; a router made
    // without this line would not follow the application's switch.
    router.local_providers_enabled = state.local_providers_enabled;
    return router;
}

// Returns the vetted host and not just success, so that test_provider can hand it to the client it
// builds. The check is bounded by a deadline, and a refusal's text goes to the caller unchanged.
Result<net::VettedHost, AppError> verify_public_endpoint(std::string_view url) {
    auto vetted = llm::validate_endpoint_url_async(url, llm::kEndpointCheckDeadline);
    if (!vetted) return std::unexpected(AppError::bad_request(vetted.error()));
    return std::move(*vetted);
}

// --- provider list and readiness -------------------------------------------------------------

Result<std::vector<ProviderListEntry>, AppError> list_providers(const AppState& state, const UserId& user) {
    db::Pool& pool = *state.db;
    TRY(ensure_user_exists(pool, user));

    struct Kind {
        std::string_view name;
        bool supports_embeddings;
        bool supports_streaming;
        // Selects how a kind's status is found: Settings uses a stored row or the environment,
        // Connection any active own or shared row, and OwnConnection only an active row of this
        // user, so a subscription shared by someone else does not count.
        enum class Source { Settings, Connection, OwnConnection } source;
    };
    using S = Kind::Source;
    // The table's order is the order of the answer. The size is written out, so it must change
    // with the rows: with too large a number the rest would become entries with an empty name.
    static constexpr std::array<Kind, 8> kKinds = {{
        {"api", true, true, S::Settings},
        {"openrouter", false, true, S::Settings},
        {"openai", true, true, S::Connection},
        {"anthropic", false, true, S::Connection},
        {"chatgpt_subscription", false, false, S::OwnConnection},
        {"claude_max", false, true, S::OwnConnection},
        {"local", true, true, S::Settings},
        {"ollama", true, true, S::Settings},
    }};

    std::vector<ProviderListEntry> entries;
    for (const Kind& kind : kKinds) {
        ProviderListEntry entry;
        entry.name = std::string(kind.name);
        entry.supports_streaming = kind.supports_streaming;
        entry.supports_embeddings = kind.supports_embeddings;
        if (kind.source == S::Settings) {
            auto settings = TRY(load_provider_settings(pool, user, kind.name));
            entry.is_configured = settings.is_configured;
            entry.model = std::move(settings.model);
            entry.endpoint_url = std::move(settings.endpoint_url);
            entry.embeddings_enabled = settings.embeddings_enabled;
            // The table holds what the kind can do; a setting, where there is one, overrides it.
            // "openrouter" is false in the table but is listed as true when its settings enable
            // embeddings.
            if (settings.embeddings_enabled) entry.supports_embeddings = *settings.embeddings_enabled;
        } else {
            // The starting value only gives the variable a state; both branches below assign it
            // before it is read.
            Result<bool, db::DbError> configured = false;
            if (kind.source == S::Connection) {
                configured = row_exists(pool, kConnectionExistsQuery, kind.name, user.str(), user.str());
                if (!configured)
                    return std::unexpected(AppError::internal("Failed to check provider status: " + configured.error().message));
            } else {
                configured = row_exists(
                    pool, "SELECT 1 FROM provider_connection WHERE user_id = ? AND provider_id = ? AND status = 'active'",
                    user.str(), kind.name);
                if (!configured)
                    return std::unexpected(
                        AppError::internal("Failed to check subscription provider status: " + configured.error().message));
            }
            entry.is_configured = *configured;
            if (entry.is_configured) {
                // For OwnConnection kinds this query also admits shared rows, but own rows sort
                // first and one was just found, so the user's own model is the one read.
                auto model = stored_model(pool, user, kind.name);
                if (!model) return std::unexpected(AppError::internal("Failed to read provider model: " + model.error().message));
                entry.model = std::move(*model);
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

Result<ProviderReadiness, AppError> provider_readiness(const AppState& state, const UserId& user) {
    db::Pool& pool = *state.db;
    TRY(ensure_user_exists(pool, user));
    const llm::LlmRouter router = settings_router(state);
    // An error from the router counts as not available, so one failing lookup does not fail the
    // whole readiness answer.
    auto available = [&](std::string_view id) {
        auto answer = router.provider_available(user, id);
        return answer && *answer;
    };

    ProviderReadiness readiness;
    bool core = false;
    bool chat = false;
    for (const llm::ProviderKindInfo& kind : llm::provider_kinds()) {
        bool configured = false;
        // Stays true for kinds that are not endpoint kinds, whose task list alone decides;
        // endpoint kinds replace it with their setting.
        bool with_embedding = true;
        if (is_endpoint_kind(kind.id)) {
            auto settings = load_provider_settings(pool, user, kind.id);
            // A kind whose settings cannot be read is left out and the others are still reported,
            // unlike list_providers, which returns the error.
            if (!settings) continue;
            // Either source is enough: stored or environment settings, or a provider the router
            // already reports as available to this user.
            configured = settings->is_configured || available(kind.id);
            // An unset value counts as no embeddings here, so the capability is listed only when
            // it is known to be on.
            with_embedding = settings->embeddings_enabled.value_or(false);
        } else {
            configured = available(kind.id);
        }
        if (!configured) continue;
        ConfiguredProvider entry;
        entry.provider_id = std::string(kind.id);
        entry.display_name = std::string(kind.display_name);
        entry.role = std::string(llm::tier_name(kind.tier));
        for (llm::TaskType task : kind.tasks())
            if (task != llm::TaskType::Embedding || with_embedding) entry.capabilities.emplace_back(llm::task_name(task));
        readiness.configured_providers.push_back(std::move(entry));
        // One configured provider of the tier is enough. The flags are only ever raised, so the
        // order of the kinds does not matter.
        if (kind.tier == llm::ProviderTier::Core) core = true;
        if (kind.serves(llm::TaskType::Chat)) chat = true;
    }
    // What routing would pick (no call is made): the provider the vault's indexing and
    // searches would embed with, and those of chat and of structured work (graph
    // extraction). A configured provider that routing does not reach (the preset names
    // other kinds and no rule points at it) leaves its capability not ready, and the answer
    // says what is missing.
    auto routed = [&](llm::TaskType task) {
        if (task == llm::TaskType::Embedding) {
            // Embedding has its own route call, whose result can succeed without holding a
            // provider; both are tested, and an error counts as not routed.
            auto embedding = router.route_embedding_provider(user);
            return embedding && embedding->provider;
        }
        auto provider = router.resolve_task_provider(user, task);
        return provider && *provider;
    };
    // Looks at the capabilities collected above, so it tells whether a configured provider offers
    // the capability, whatever routing would choose.
    auto listed = [&](std::string_view capability) {
        for (const auto& entry : readiness.configured_providers)
            if (std::find(entry.capabilities.begin(), entry.capabilities.end(), capability) != entry.capabilities.end())
                return true;
        return false;
    };
    readiness.embeddings_ready = routed(llm::TaskType::Embedding);
    // Core, realtime and speech readiness have one shared condition: a configured provider of the
    // core tier.
    readiness.core_ready = readiness.realtime_ready = readiness.speech_ready = core;
    // Needs both a configured provider that serves chat and a route that reaches one. The first
    // test also spares the routing call when no such provider exists.
    readiness.chat_ready = chat && routed(llm::TaskType::Chat);
    auto& missing = readiness.missing_for_full_experience;
    if (!core) missing.emplace_back(kMissingCoreText);
    // The route texts appear only when a capability is configured but not reached. With no chat
    // provider at all `chat` is false and this text is left out, since changing a route would not
    // help.
    if (chat && !readiness.chat_ready) missing.emplace_back(kMissingChatRouteText);
    if (listed("embedding") && !readiness.embeddings_ready) missing.emplace_back(kMissingEmbeddingRouteText);
    if (listed("structured") && !routed(llm::TaskType::Structured)) missing.emplace_back(kMissingGraphRouteText);
    return readiness;
}

// --- API-key providers -----------------------------------------------------------------------

Result<void, AppError> configure_provider(const AppState& state, const UserId& user, std::string_view name,
                                          const ConfigureProviderRequest& request) {
    // The checks come first, then the write, then the reload, so a refused request leaves the
    // stored row as it was. If the reload fails, its error is returned although the row has
    // already been saved.
    db::Pool& pool = *state.db;
    TRY(ensure_user_exists(pool, user));
    const std::string key_required = fmt::format("api_key is required for {}", name);

    ConnectionWrite row;
    row.provider_id = std::string(name);
    std::optional<std::string> api_key;
    if (name == "openai" || name == "anthropic") {
        if (!present_and_not_blank(request.api_key)) return std::unexpected(AppError::bad_request(key_required));
        api_key = request.api_key;
        row.auth_method = "api_key";
        // These two kinds store neither an address nor an embeddings choice; both members are
        // written as null.
        row.config_json = settings_json(std::nullopt, std::nullopt, request.model);
    } else if (is_endpoint_kind(name)) {
        const llm::EndpointPreset& preset = *llm::endpoint_preset(name);
        // A blank address means the preset's default. The chosen one goes through the same check
        // below and is written to the row, so a later change of the default does not alter this
        // connection.
        const std::string endpoint = present_and_not_blank(request.endpoint_url) ? *request.endpoint_url
                                                                                 : std::string(preset.default_base_url);
        if (preset.remote) {
            // The vetted host is not kept: the row stores the address text, and reload_providers
            // asks for a resolving check when it builds the registry.
            TRY(verify_public_endpoint(endpoint));
        } else {
            TRY(ensure_local_providers_enabled(state.local_providers_enabled));
            // The returned value is the refusal text, so a value means failure and an empty
            // optional means the address is accepted, the reverse of verify_public_endpoint.
            if (auto refused = llm::validate_endpoint_url(endpoint)) return std::unexpected(AppError::bad_request(*refused));
        }
        if (preset.requires_api_key) {
            if (!present_and_not_blank(request.api_key)) return std::unexpected(AppError::bad_request(key_required));
            api_key = request.api_key;
            row.auth_method = "api_key";
        } else {
            // A key sent for a kind that needs none is not copied to api_key, and so is not
            // stored.
            row.auth_method = "local_endpoint";
        }
        row.config_json =
            settings_json(request.embeddings_enabled.value_or(preset.embeddings_default), endpoint, request.model);
    } else {
        return std::unexpected(AppError::not_found(fmt::format("Unknown provider: {}", name)));
    }
    // Encrypted only once the other checks have passed. Kinds without a key leave this member at
    // its default.
    if (api_key) row.secret_encrypted_json = TRY(secret_json(*api_key));
    TRY(upsert_provider_connection(pool, user, row));
    return reload_providers(state);
}

Result<TestProviderResponse, AppError> test_provider(const AppState& state, const UserId& user, std::string_view name,
                                                     const TestProviderRequest& request) {
    // Tries the values from the request and not the stored ones, so a user can test a key before
    // saving it. Neither the database nor the registry is changed.
    TRY(ensure_user_exists(*state.db, user));
    llm::ProviderHandle client;
    if (name == "openai") {
        if (!request.api_key) return std::unexpected(AppError::bad_request("api_key is required for OpenAI"));
        client = std::make_shared<llm::OpenAiCompatibleProvider>(*request.api_key);
    } else if (name == "anthropic") {
        if (!request.api_key) return std::unexpected(AppError::bad_request("api_key is required for Anthropic"));
        client = std::make_shared<llm::AnthropicProvider>(*request.api_key);
    } else if (name == "api") {
        if (!request.endpoint_url) return std::unexpected(AppError::bad_request("endpoint_url is required for API provider"));
        auto vetted = TRY(verify_public_endpoint(*request.endpoint_url));
        // The key is passed on as received, even when absent, because an "api" endpoint may work
        // without one. The vetted host is moved in, so `vetted` is spent after this call.
        client = llm::build_endpoint_provider(*llm::endpoint_preset(name), *request.endpoint_url, request.api_key,
                                              std::nullopt, true, std::move(vetted));
    } else if (name == "openrouter") {
        // An absent address falls back to the public OpenRouter one, which then passes the same
        // check as an address from the request.
        const std::string endpoint = request.endpoint_url.value_or(std::string(llm::kOpenRouterBaseUrl));
        auto vetted = TRY(verify_public_endpoint(endpoint));
        if (!request.api_key) return std::unexpected(AppError::bad_request("api_key is required for OpenRouter"));
        client = llm::build_endpoint_provider(*llm::endpoint_preset(name), endpoint, request.api_key, std::nullopt, true,
                                              std::move(vetted));
    } else if (name == "ollama" || name == "local") {
        TRY(ensure_local_providers_enabled(state.local_providers_enabled));
        if (!request.endpoint_url)
            return std::unexpected(AppError::bad_request(fmt::format("endpoint_url is required for {}", name)));
        if (auto refused = llm::validate_endpoint_url(*request.endpoint_url))
            return std::unexpected(AppError::bad_request(*refused));
        client = llm::build_endpoint_provider(*llm::endpoint_preset(name), *request.endpoint_url, std::nullopt, std::nullopt,
                                              true);
    } else {
        return std::unexpected(AppError::not_found(fmt::format("Unknown provider: {}", name)));
    }
    auto answer = client->complete(probe_request());
    // A failed probe is a completed test, so it is returned as an ordinary answer with false. The
    // error side of the Result is for requests that could not be tried at all.
    if (!answer) return TestProviderResponse{false, "API key validation failed: " + answer.error().display()};
    return TestProviderResponse{true, "API key is valid"};
}

Result<void, AppError> delete_provider(const AppState& state, const UserId& user, std::string_view name) {
    TRY(ensure_user_exists(*state.db, user));
    // The name is checked against the known kinds first, so a misspelt name is reported as not
    // found and does not look like a successful delete.
    if (!llm::provider_kind_info(name)) return std::unexpected(AppError::not_found(fmt::format("Unknown provider: {}", name)));
    TRY(disable_provider_connection(*state.db, user, name));
    return reload_providers(state);
}

Result<ApiProviderSettingsResponse, AppError> get_api_provider_settings(const AppState& state, const UserId& user) {
    TRY(ensure_user_exists(*state.db, user));
    // Reads stored rows only. A provider configured through environment variables is reported as
    // not found here, although load_provider_settings would call it configured.
    auto stored = read_stored_settings(*state.db, user, "api");
    if (!stored) return std::unexpected(AppError::internal("Failed to get API provider settings: " + stored.error().message));
    if (!*stored) return std::unexpected(AppError::not_found("API provider settings not found"));
    // A row without an address gives an empty text and not the preset's default, and an unset
    // embeddings value is shown as true.
    return ApiProviderSettingsResponse{(*stored)->endpoint_url.value_or(""), (*stored)->model,
                                       (*stored)->embeddings_enabled.value_or(true), true};
}

// --- the local provider ----------------------------------------------------------------------

Result<LocalProviderSettingsResponse, AppError> get_local_provider_settings(const AppState& state, const UserId& user) {
    TRY(ensure_user_exists(*state.db, user));
    // With local providers switched off the answer is forbidden, even when a row is stored, so the
    // caller learns the reason before any lookup.
    TRY(ensure_local_providers_enabled(state.local_providers_enabled));
    auto stored = read_stored_settings(*state.db, user, "local");
    if (!stored)
        return std::unexpected(AppError::internal("Failed to get local provider settings: " + stored.error().message));
    if (!*stored) return std::unexpected(AppError::not_found("Local provider settings not found"));
    return LocalProviderSettingsResponse{(*stored)->endpoint_url.value_or(""), (*stored)->model,
                                         (*stored)->embeddings_enabled.value_or(true), true};
}

Result<void, AppError> configure_local_provider(const AppState& state, const UserId& user,
                                                const ConfigureLocalProviderRequest& request) {
    TRY(ensure_user_exists(*state.db, user));
    TRY(ensure_local_providers_enabled(state.local_providers_enabled));
    // The address is required and has no default, unlike in configure_provider, where a blank one
    // is replaced. It is checked before the row is built, so a refused address is never saved.
    if (auto refused = llm::validate_endpoint_url(request.endpoint_url))
        return std::unexpected(AppError::bad_request(*refused));
    ConnectionWrite row;
    row.provider_id = "local";
    row.auth_method = "local_endpoint";
    // An unset embeddings choice is stored as true, the same value get_local_provider_settings
    // shows for a row that does not say.
    row.config_json = settings_json(request.embeddings_enabled.value_or(true), request.endpoint_url, request.model);
    TRY(upsert_provider_connection(*state.db, user, row));
    return reload_providers(state);
}

// The local-provider switch is not consulted, so a user can still remove these settings after
// local providers were disabled.
Result<void, AppError> delete_local_provider(const AppState& state, const UserId& user) {
    TRY(ensure_user_exists(*state.db, user));
    TRY(disable_provider_connection(*state.db, user, "local"));
    return reload_providers(state);
}

Result<TestProviderResponse, AppError> test_local_provider(const AppState& state, const UserId& user,
                                                           const TestLocalProviderRequest& request) {
    TRY(ensure_user_exists(*state.db, user));
    TRY(ensure_local_providers_enabled(state.local_providers_enabled));
    if (auto refused = llm::validate_endpoint_url(request.endpoint_url))
        return std::unexpected(AppError::bad_request(*refused));
    // Lives for this call only and never enters the registry, so a test does not affect requests
    // that are running.
    llm::LocalProvider client(request.endpoint_url);
    auto answer = client.complete(probe_request());
    if (!answer) return TestProviderResponse{false, "Local provider test failed: " + answer.error().display()};
    return TestProviderResponse{true, "Local provider test succeeded"};
}

}  // namespace lumeth::provider_settings
