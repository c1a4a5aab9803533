#include "providers-core/src/bootstrap/bootstrap.h"

#include <set>

#include "lumeth/base/cipher.h"
#include "lumeth/base/unicode.h"
#include "providers-core/src/anthropic/anthropic_provider.h"
#include "providers-core/src/lib/catalogue.h"
#include "providers-core/src/lib/subscription_clients.h"
#include "providers-core/src/local/local_provider.h"
#include "providers-core/src/openai/openai_provider.h"

namespace lumeth::llm {
namespace {

bool model_set(const std::optional<std::string>& model) { return model && !is_blank(*model); }

// The remote check of bootstrap; the vetted host when resolution ran.
std::optional<std::optional<VettedHost>> remote_check(const std::string& url, const BootstrapOptions& options) {
    if (options.endpoint_check == EndpointCheck::WithoutResolution) {
        if (!validate_remote_endpoint_url(url)) return std::nullopt;
        return std::optional<VettedHost>{};
    }
    auto vetted = validate_endpoint_url_async(url, options.resolve_deadline);
    if (!vetted) return std::nullopt;
    return std::optional<VettedHost>(std::move(*vetted));
}

std::optional<std::string> usable_key(const std::string& encrypted, std::string_view secret) {
    auto key = decrypt_secret(encrypted, secret);
    if (!key || is_blank(*key)) return std::nullopt;
    return std::move(*key);
}

ProviderHandle remote_provider(std::string name, const std::string& key, const std::string& url,
                               std::optional<VettedHost> vetted, const std::optional<std::string>& model,
                               bool embeddings, bool openrouter_headers) {
    auto provider = OpenAiCompatibleProvider(key).with_name(std::move(name)).with_base_url(url);
    if (openrouter_headers) provider = std::move(provider).with_openrouter_headers();
    if (!embeddings) provider.set_embeddings_enabled(false);
    if (model_set(model)) provider = std::move(provider).with_model(*model);
    provider = std::move(provider).with_public_addresses_only(std::move(vetted));
    return std::make_shared<OpenAiCompatibleProvider>(std::move(provider));
}

ProviderHandle local_provider(const std::string& url, const std::string& name, const std::optional<std::string>& model,
                              bool embeddings) {
    auto provider = LocalProvider(url).with_name(name);
    if (model_set(model)) provider = std::move(provider).with_model(*model);
    if (!embeddings) provider.set_embeddings_enabled(false);
    return std::make_shared<LocalProvider>(std::move(provider));
}

bool switch_on(const char* variable) {
    auto value = env_trimmed(variable);
    return !value || !embeddings_switch_off(*value);
}

template <typename RowFn>
Result<void, LlmError> each_row(const db::PoolHandle& pool, std::string_view sql, std::string_view failure, RowFn fn) {
    auto conn = pool->acquire();
    if (!conn) return std::unexpected(LlmError::provider(std::string(failure) + conn.error().message));
    auto stmt = (*conn)->prepare(sql);
    if (!stmt) return std::unexpected(LlmError::provider(std::string(failure) + stmt.error().message));
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(LlmError::provider(std::string(failure) + row.error().message));
        if (!*row) break;
        fn(*stmt);
    }
    return {};
}

std::optional<bool> optional_bool(const db::Stmt& stmt, int column) {
    if (stmt.is_null(column)) return std::nullopt;
    return stmt.int64(column) != 0;
}

}  // namespace

Result<ProviderRegistry, LlmError> bootstrap_providers(const db::PoolHandle& pool, std::string_view secret,
                                                       BootstrapOptions options) {
    ProviderRegistry registry;
    const bool local_enabled = local_providers_enabled_from_env();

    // Environment providers.
    if (auto token = env_trimmed("CHATGPT_ACCESS_TOKEN"))
        registry.register_provider(new_chatgpt_subscription_provider(*token, env_trimmed("CHATGPT_ACCOUNT_ID"),
                                                                     env_trimmed("CHATGPT_MODEL")));
    if (auto url = env_trimmed("API_PROVIDER_BASE_URL"), key = env_trimmed("API_PROVIDER_API_KEY"); url && key) {
        if (auto vetted = remote_check(*url, options))
            registry.register_provider(remote_provider("api", *key, *url, std::move(*vetted), env_trimmed("API_PROVIDER_MODEL"),
                                                       switch_on("API_PROVIDER_EMBEDDINGS"), false));
    }
    if (auto key = env_trimmed("OPENROUTER_API_KEY")) {
        const std::string url = env_trimmed("OPENROUTER_BASE_URL").value_or(std::string(kOpenRouterBaseUrl));
        if (auto vetted = remote_check(url, options))
            registry.register_provider(
                remote_provider("openrouter", *key, url, std::move(*vetted), env_trimmed("OPENROUTER_MODEL"), false, true));
    }
    if (auto key = env_trimmed("OPENAI_API_KEY")) {
        OpenAiCompatibleProvider provider(*key);
        if (auto model = env_trimmed("OPENAI_MODEL")) provider = std::move(provider).with_model(*model);
        registry.register_provider(std::make_shared<OpenAiCompatibleProvider>(std::move(provider)));
    }
    if (auto token = env_trimmed("CLAUDE_MAX_ACCESS_TOKEN"))
        registry.register_provider(new_claude_max_provider(*token, env_trimmed("CLAUDE_MAX_MODEL")));
    if (auto key = env_trimmed("ANTHROPIC_API_KEY")) {
        AnthropicProvider provider(*key);
        if (auto model = env_trimmed("ANTHROPIC_MODEL")) provider = std::move(provider).with_model(*model);
        registry.register_provider(std::make_shared<AnthropicProvider>(std::move(provider)));
    }
    if (local_enabled) {
        if (auto url = env_trimmed("LOCAL_PROVIDER_BASE_URL"); url && !validate_endpoint_url(*url))
            registry.register_provider(
                local_provider(*url, "local", env_trimmed("LOCAL_PROVIDER_MODEL"), switch_on("LOCAL_PROVIDER_EMBEDDINGS")));
        if (auto url = env_trimmed("OLLAMA_BASE_URL"); url && !validate_endpoint_url(*url))
            registry.register_provider(
                local_provider(*url, "ollama", env_trimmed("OLLAMA_MODEL"), switch_on("OLLAMA_EMBEDDINGS")));
    }

    // Stored shared connections (the newest row of each kind).
    struct KeyRow {
        std::string provider_id, key;
        std::optional<std::string> model;
    };
    std::vector<KeyRow> key_rows;
    TRY(each_row(pool,
                 "SELECT provider_id, json_extract(secret_encrypted_json, '$.api_key'), json_extract(config_json, "
                 "'$.model') FROM provider_connection WHERE auth_method = 'api_key' AND provider_id IN ('openai', "
                 "'anthropic') AND scope = 'shared' AND status = 'active' ORDER BY updated_at DESC, created_at DESC",
                 "Failed to load provider settings: ",
                 [&](db::Stmt& s) { key_rows.push_back({s.text(0), s.text(1), s.optional_text(2)}); }));
    std::set<std::string> seen;
    for (const auto& row : key_rows) {
        if (!seen.insert(row.provider_id).second) continue;
        auto key = usable_key(row.key, secret);
        if (!key) continue;
        if (row.provider_id == "anthropic") {
            AnthropicProvider provider(*key);
            if (model_set(row.model)) provider = std::move(provider).with_model(*row.model);
            registry.register_provider(std::make_shared<AnthropicProvider>(std::move(provider)));
        } else if (row.provider_id == "openai") {
            OpenAiCompatibleProvider provider(*key);
            if (model_set(row.model)) provider = std::move(provider).with_model(*row.model);
            registry.register_provider(std::make_shared<OpenAiCompatibleProvider>(std::move(provider)));
        }
    }

    struct EndpointRow {
        std::string url;
        std::optional<std::string> optional_url, key, model;
        std::optional<bool> embeddings;
    };
    std::optional<EndpointRow> api_row;
    TRY(each_row(pool,
                 "SELECT json_extract(config_json, '$.endpoint_url'), json_extract(secret_encrypted_json, '$.api_key'), "
                 "json_extract(config_json, '$.model'), json_extract(config_json, '$.embeddings_enabled') FROM "
                 "provider_connection WHERE provider_id = 'api' AND scope = 'shared' AND status = 'active' ORDER BY "
                 "updated_at DESC, created_at DESC LIMIT 1",
                 "Failed to load API provider settings: ", [&](db::Stmt& s) {
                     api_row = EndpointRow{s.text(0), std::nullopt, s.text(1), s.optional_text(2), optional_bool(s, 3)};
                 }));
    if (api_row) {
        if (auto vetted = remote_check(api_row->url, options))
            if (auto key = usable_key(*api_row->key, secret))
                registry.register_provider(remote_provider("api", *key, api_row->url, std::move(*vetted), api_row->model,
                                                           api_row->embeddings.value_or(true), false));
    }

    std::optional<EndpointRow> router_row;
    TRY(each_row(pool,
                 "SELECT json_extract(config_json, '$.endpoint_url'), json_extract(secret_encrypted_json, '$.api_key'), "
                 "json_extract(config_json, '$.model') FROM provider_connection WHERE provider_id = 'openrouter' AND "
                 "scope = 'shared' AND status = 'active' ORDER BY updated_at DESC, created_at DESC LIMIT 1",
                 "Failed to load OpenRouter settings: ", [&](db::Stmt& s) {
                     router_row = EndpointRow{{}, s.optional_text(0), s.text(1), s.optional_text(2), std::nullopt};
                 }));
    if (router_row) {
        const std::string url = router_row->optional_url && !is_blank(*router_row->optional_url)
                                    ? *router_row->optional_url
                                    : std::string(kOpenRouterBaseUrl);
        if (auto vetted = remote_check(url, options))
            if (auto key = usable_key(*router_row->key, secret))
                registry.register_provider(
                    remote_provider("openrouter", *key, url, std::move(*vetted), router_row->model, false, true));
    }

    if (local_enabled) {
        std::optional<EndpointRow> local_row;
        TRY(each_row(pool,
                     "SELECT json_extract(config_json, '$.endpoint_url'), json_extract(config_json, '$.model'), "
                     "json_extract(config_json, '$.embeddings_enabled') FROM provider_connection WHERE provider_id = "
                     "'local' AND scope = 'shared' AND status = 'active' ORDER BY updated_at DESC, created_at DESC LIMIT 1",
                     "Failed to load local provider settings: ", [&](db::Stmt& s) {
                         local_row = EndpointRow{s.text(0), std::nullopt, std::nullopt, s.optional_text(1), optional_bool(s, 2)};
                     }));
        if (local_row && !validate_endpoint_url(local_row->url))
            registry.register_provider(
                local_provider(local_row->url, "local", local_row->model, local_row->embeddings.value_or(true)));

        std::optional<EndpointRow> ollama_row;
        TRY(each_row(pool,
                     "SELECT json_extract(config_json, '$.endpoint_url'), json_extract(config_json, '$.model'), "
                     "json_extract(config_json, '$.embeddings_enabled') FROM provider_connection WHERE provider_id = "
                     "'ollama' AND scope = 'shared' AND status = 'active' ORDER BY updated_at DESC, created_at DESC LIMIT 1",
                     "Failed to load Ollama settings: ", [&](db::Stmt& s) {
                         ollama_row = EndpointRow{{}, s.optional_text(0), std::nullopt, s.optional_text(1), optional_bool(s, 2)};
                     }));
        if (ollama_row) {
            const std::string url = ollama_row->optional_url && !is_blank(*ollama_row->optional_url)
                                        ? *ollama_row->optional_url
                                        : std::string(kLocalDefaultBaseUrl);
            if (!validate_endpoint_url(url))
                registry.register_provider(
                    local_provider(url, "ollama", ollama_row->model, ollama_row->embeddings.value_or(true)));
        }
    }

    for (const char* name : {"api", "openrouter", "chatgpt_subscription", "openai", "claude_max", "anthropic", "ollama", "local"}) {
        if (registry.get(name)) {
            (void)registry.set_default_provider(name);
            break;
        }
    }
    for (const char* name : {"ollama", "api", "openai", "local"}) {
        if (registry.get(name) && registry.set_embedding_provider(name)) break;
    }
    return registry;
}

}  // namespace lumeth::llm
