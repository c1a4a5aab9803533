/*
 * Fills a provider registry at startup, first from environment variables and then from the active
 * shared connections in the database, and finally picks the default and the embedding provider.
 * Remote endpoints pass remote_check before a client is built, and stored keys are decrypted
 * through usable_key. An entry with a refused URL or an unusable key is left out silently, whereas
 * a failed database query ends the whole bootstrap with an error. The choice of defaults has to
 * come last, since it looks only at what has been registered.
 */
#include "lumeth/providers/bootstrap/bootstrap.h"

#include <set>

#include "lumeth/base/cipher.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/catalogue.h"
#include "lumeth/providers/lib/subscription_clients.h"
#include "lumeth/providers/routing/construction.h"

namespace lumeth::llm {
namespace {

bool model_set(const std::optional<std::string>& model) { return model && !is_blank(*model); }

// The remote check of bootstrap; the vetted host when resolution ran.
std::optional<std::optional<net::VettedHost>> remote_check(const std::string& url, const BootstrapOptions& options) {
    // The two optional layers mean different things: an empty outer one says that the URL was
    // refused, an empty inner one that it was accepted without a resolved host. Callers test the
    // outer layer and pass the inner one on to the client.
    if (options.endpoint_check == EndpointCheck::WithoutResolution) {
        if (!validate_remote_endpoint_url(url)) return std::nullopt;
        return std::optional<net::VettedHost>{};
    }
    // This check resolves the host name and is limited by resolve_deadline, so each remote
    // endpoint can delay startup by about that long.
    auto vetted = validate_endpoint_url_async(url, options.resolve_deadline);
    if (!vetted) return std::nullopt;
    return std::optional<net::VettedHost>(std::move(*vetted));
}

// Gives the decrypted key, or nothing when decryption fails or the result is blank. Both cases
// look the same to the caller, which then skips the connection.
std::optional<std::string> usable_key(const std::string& encrypted, std::string_view secret) {
    auto key = decrypt_secret(encrypted, secret);
    if (!key || is_blank(*key)) return std::nullopt;
    return std::move(*key);
}

// The client of an endpoint kind as routing builds it; a blank model leaves the default.
ProviderHandle endpoint_client(std::string_view id, const std::string& url, std::optional<std::string> key,
                               const std::optional<std::string>& model, bool embeddings,
                               std::optional<net::VettedHost> vetted = std::nullopt) {
    // The preset is dereferenced without a test, so `id` must name an existing preset; the callers
    // below pass fixed names.
    return build_endpoint_provider(*endpoint_preset(id), url, std::move(key), model_set(model) ? model : std::nullopt,
                                   embeddings, std::move(vetted));
}

// On unless the variable holds a value that embeddings_switch_off recognises; an unset variable
// counts as on.
bool switch_on(const char* variable) {
    auto value = env_trimmed(variable);
    return !value || !embeddings_switch_off(*value);
}

// Runs a query and calls `fn` once per row, with the statement standing on that row, so `fn` has
// to copy out what it wants to keep. A failure to get a connection, prepare or step is returned
// with `failure` in front of the database's message. Rows handled before a failing step have
// already reached `fn`.
template <typename RowFn, typename... Binds>
Result<void, LlmError> each_row(const db::PoolHandle& pool, std::string_view sql, std::string_view failure, RowFn fn,
                                const Binds&... binds) {
    auto conn = pool->acquire();
    if (!conn) return std::unexpected(LlmError::provider(std::string(failure) + conn.error().message));
    auto stmt = (*conn)->prepare(sql);
    if (!stmt) return std::unexpected(LlmError::provider(std::string(failure) + stmt.error().message));
    stmt->bind_all(binds...);
    while (true) {
        // A step has three outcomes: an error, false when the rows are used up, and true when a
        // row is ready.
        auto row = stmt->step();
        if (!row) return std::unexpected(LlmError::provider(std::string(failure) + row.error().message));
        if (!*row) break;
        fn(*stmt);
    }
    return {};
}

// Keeps NULL apart from 0, so that a connection without the setting can get the caller's default
// while a stored 0 still means off.
std::optional<bool> optional_bool(const db::Stmt& stmt, int column) {
    if (stmt.is_null(column)) return std::nullopt;
    return stmt.int64(column) != 0;
}

// The settings of the newest active shared connection of an endpoint kind.
struct EndpointRow {
    // `key` holds the encrypted text as stored and must go through usable_key before use.
    std::optional<std::string> url, key, model;
    std::optional<bool> embeddings;
};

// Gives an empty optional when no row matches, which is not an error. The query picks the newest
// row before its URL and key are checked, so if that row turns out to be unusable, no older one is
// tried.
Result<std::optional<EndpointRow>, LlmError> newest_shared_endpoint(const db::PoolHandle& pool,
                                                                    std::string_view provider_id,
                                                                    std::string_view failure) {
    std::optional<EndpointRow> row;
    TRY(each_row(
        pool,
        "SELECT json_extract(config_json, '$.endpoint_url'), json_extract(secret_encrypted_json, '$.api_key'), "
        "json_extract(config_json, '$.model'), json_extract(config_json, '$.embeddings_enabled') FROM "
        "provider_connection WHERE provider_id = ? AND scope = 'shared' AND status = 'active' ORDER BY updated_at DESC, "
        "created_at DESC LIMIT 1",
        failure,
        [&](db::Stmt& s) {
            row = EndpointRow{s.optional_text(0), s.optional_text(1), s.optional_text(2), optional_bool(s, 3)};
        },
        provider_id));
    return row;
}

// The row's URL, or `fallback` when it has none or a blank one.
std::string url_or(const std::optional<std::string>& url, std::string_view fallback) {
    return url && !is_blank(*url) ? *url : std::string(fallback);
}

}  // namespace

Result<ProviderRegistry, LlmError> bootstrap_providers(const db::PoolHandle& pool, std::string_view secret,
                                                       BootstrapOptions options) {
    ProviderRegistry registry;
    // Read once and used for both sources, so local kinds from the environment and from the
    // database are switched on or off together.
    const bool local_enabled = local_providers_enabled_from_env();

    // Environment providers.
    if (auto token = env_trimmed("CHATGPT_ACCESS_TOKEN"))
        registry.register_provider(new_chatgpt_subscription_provider(*token, env_trimmed("CHATGPT_ACCOUNT_ID"),
                                                                     env_trimmed("CHATGPT_MODEL")));
    // Needs both the URL and the key; with just one of them set, the entry is ignored.
    if (auto url = env_trimmed("API_PROVIDER_BASE_URL"), key = env_trimmed("API_PROVIDER_API_KEY"); url && key) {
        if (auto vetted = remote_check(*url, options))
            registry.register_provider(endpoint_client("api", *url, key, env_trimmed("API_PROVIDER_MODEL"),
                                                       switch_on("API_PROVIDER_EMBEDDINGS"), std::move(*vetted)));
    }
    if (auto key = env_trimmed("OPENROUTER_API_KEY")) {
        // Here the key alone is enough, because the URL has a default. That default goes through
        // remote_check as well.
        const std::string url = env_trimmed("OPENROUTER_BASE_URL").value_or(std::string(kOpenRouterBaseUrl));
        if (auto vetted = remote_check(url, options))
            registry.register_provider(
                endpoint_client("openrouter", url, key, env_trimmed("OPENROUTER_MODEL"), false, std::move(*vetted)));
    }
    if (auto key = env_trimmed("OPENAI_API_KEY"))
        registry.register_provider(build_api_key_provider("openai", *key, env_trimmed("OPENAI_MODEL")));
    if (auto token = env_trimmed("CLAUDE_MAX_ACCESS_TOKEN"))
        registry.register_provider(new_claude_max_provider(*token, env_trimmed("CLAUDE_MAX_MODEL")));
    if (auto key = env_trimmed("ANTHROPIC_API_KEY"))
        registry.register_provider(build_api_key_provider("anthropic", *key, env_trimmed("ANTHROPIC_MODEL")));
    // Local kinds get no key and are checked by validate_endpoint_url instead of remote_check, so
    // no vetted host is passed to their clients.
    if (local_enabled) {
        if (auto url = env_trimmed("LOCAL_PROVIDER_BASE_URL"); url && !validate_endpoint_url(*url))
            registry.register_provider(endpoint_client("local", *url, std::nullopt, env_trimmed("LOCAL_PROVIDER_MODEL"),
                                                       switch_on("LOCAL_PROVIDER_EMBEDDINGS")));
        if (auto url = env_trimmed("OLLAMA_BASE_URL"); url && !validate_endpoint_url(*url))
            registry.register_provider(endpoint_client("ollama", *url, std::nullopt, env_trimmed("OLLAMA_MODEL"),
                                                       switch_on("OLLAMA_EMBEDDINGS")));
    }

    // Stored shared connections (the newest row of each kind).
    struct KeyRow {
        std::string provider_id, key;
        std::optional<std::string> model;
    };
    // The rows are collected first, so decrypting keys and building clients happens after the
    // query has finished.
    std::vector<KeyRow> key_rows;
    TRY(each_row(pool,
                 "SELECT provider_id, json_extract(secret_encrypted_json, '$.api_key'), json_extract(config_json, "
                 "'$.model') FROM provider_connection WHERE auth_method = 'api_key' AND provider_id IN ('openai', "
                 "'anthropic') AND scope = 'shared' AND status = 'active' ORDER BY updated_at DESC, created_at DESC",
                 "Failed to load provider settings: ",
                 [&](db::Stmt& s) { key_rows.push_back({s.text(0), s.text(1), s.optional_text(2)}); }));
    std::set<std::string> seen;
    for (const auto& row : key_rows) {
        // Rows arrive newest first, so the first one per provider wins. The id is marked as seen
        // before the key is tried: if the newest of two openai rows has an unusable key, the older
        // one is still skipped.
        if (!seen.insert(row.provider_id).second) continue;
        if (auto key = usable_key(row.key, secret))
            registry.register_provider(
                build_api_key_provider(row.provider_id, *key, model_set(row.model) ? row.model : std::nullopt));
    }

    auto api_row = TRY(newest_shared_endpoint(pool, "api", "Failed to load API provider settings: "));
    if (api_row) {
        const std::string url = api_row->url.value_or("");
        // The URL is checked before the key is decrypted, so a refused endpoint never gets as far
        // as its key. A missing embeddings setting counts as on.
        if (auto vetted = remote_check(url, options))
            if (auto key = usable_key(api_row->key.value_or(""), secret))
                registry.register_provider(
                    endpoint_client("api", url, key, api_row->model, api_row->embeddings.value_or(true), std::move(*vetted)));
    }

    auto router_row = TRY(newest_shared_endpoint(pool, "openrouter", "Failed to load OpenRouter settings: "));
    if (router_row) {
        const std::string url = url_or(router_row->url, kOpenRouterBaseUrl);
        if (auto vetted = remote_check(url, options))
            if (auto key = usable_key(router_row->key.value_or(""), secret))
                registry.register_provider(endpoint_client("openrouter", url, key, router_row->model, false, std::move(*vetted)));
    }

    if (local_enabled) {
        auto local_row = TRY(newest_shared_endpoint(pool, "local", "Failed to load local provider settings: "));
        if (local_row && !validate_endpoint_url(local_row->url.value_or("")))
            registry.register_provider(endpoint_client("local", *local_row->url, std::nullopt, local_row->model,
                                                       local_row->embeddings.value_or(true)));

        auto ollama_row = TRY(newest_shared_endpoint(pool, "ollama", "Failed to load Ollama settings: "));
        if (ollama_row) {
            // Unlike the "local" kind, this one has a default address for a row with a missing or
            // blank URL.
            const std::string url = url_or(ollama_row->url, kLocalDefaultBaseUrl);
            if (!validate_endpoint_url(url))
                registry.register_provider(
                    endpoint_client("ollama", url, std::nullopt, ollama_row->model, ollama_row->embeddings.value_or(true)));
        }
    }

    // The order is the priority, and the first registered name becomes the default. The result of
    // setting it is ignored because the name has just been found. If none is registered, no
    // default is set here.
    for (const char* name : {"api", "openrouter", "chatgpt_subscription", "openai", "claude_max", "anthropic", "ollama", "local"}) {
        if (registry.get(name)) {
            (void)registry.set_default_provider(name);
            break;
        }
    }
    for (const char* name : {"ollama", "api", "openai", "local"}) {
        // Embeddings have an order of their own, and the search moves on when the registry turns a
        // provider down. With only openai and ollama registered, openai becomes the default while
        // ollama is the first one tried for embeddings.
        if (registry.get(name) && registry.set_embedding_provider(name)) break;
    }
    return registry;
}

}  // namespace lumeth::llm
