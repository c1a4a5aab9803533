// Building one provider for a user: stored connections (endpoint kinds, API-key kinds,
// subscription logins with refresh and rotation) and the environment fallback.
#include <fmt/format.h>

#include "lumeth/base/cipher.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/json.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/auto_refresh/auto_refresh_provider.h"
#include "lumeth/providers/lib/subscription_clients.h"
#include "lumeth/providers/rotation/rotating_provider.h"
#include "lumeth/providers/routing/construction.h"
#include "lumeth/providers/routing/router.h"
#include "lumeth/providers/routing/token_refresh.h"

namespace lumeth::llm {
namespace {

LlmError db_error(const db::DbError& e) { return LlmError::provider(e.message); }

// The view borrows the string's characters, so the string must outlive it.
std::optional<std::string_view> view_of(const std::optional<std::string>& value) {
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

// The digest a client is kept under: every input it is built from (absent ones as null).
std::string client_digest(std::initializer_list<std::optional<std::string_view>> inputs) {
    // A JSON array keeps the inputs apart: "ab", "c" and "a", "bc" would be equal if simply
    // joined, but differ here. An absent key likewise differs from an empty one.
    Json list = Json::array();
    for (const auto& input : inputs) list.push_back(input ? Json(std::string(*input)) : Json(nullptr));
    return sha256_hex(dump_json(list));
}

// build_endpoint_provider's client, shared by every call with the same inputs.
ProviderHandle shared_endpoint_provider(RegistryCell* cell, const EndpointPreset& preset, const std::string& base_url,
                                        const std::optional<std::string>& key, const std::optional<std::string>& model,
                                        bool embeddings, std::optional<net::VettedHost> vetted) {
    // The closure refers to the arguments of this call and is valid only while it runs.
    auto build = [&] { return build_endpoint_provider(preset, base_url, key, model, embeddings, vetted); };
    // Without a registry cell nothing is shared and each call gets a client of its own.
    if (!cell) return build();
    std::string pinned;  // the addresses the client is held to
    if (vetted)
        for (const auto& address : vetted->addresses) pinned += address.to_string() + " ";
    // The pinned addresses are part of the digest, so a host that now resolves elsewhere gets a
    // new client instead of one held to the old addresses. The leading word keeps endpoint clients
    // apart from the API-key clients in the same cell.
    return cell->shared_client(client_digest({"endpoint", preset.id, base_url, view_of(key), view_of(model),
                                              embeddings ? "embeddings" : "no embeddings", pinned}),
                               build);
}

// build_api_key_provider's client, shared by every call with the same inputs.
ProviderHandle shared_api_key_provider(RegistryCell* cell, std::string_view provider_id, const std::string& key,
                                       const std::optional<std::string>& model) {
    auto build = [&] { return build_api_key_provider(provider_id, key, model); };
    if (!cell) return build();
    // A changed key or model gives another digest, so a client built with the former key is not
    // handed out for the new one.
    return cell->shared_client(client_digest({"api key", provider_id, key, view_of(model)}), build);
}

// One login as stored: the access token is still encrypted here and passes through decrypt_secret
// before a client is built.
struct SubscriptionRow {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> expires_at;
    std::optional<std::string> account_id;
};

// The row of one login; absent when it has vanished.
Result<std::optional<SubscriptionRow>, LlmError> read_subscription_row(const db::PoolHandle& pool,
                                                                       const std::string& connection_id) {
    // Three outcomes are kept apart: an error for a failed query, an empty optional for a missing
    // row, and the row itself.
    auto conn = pool->acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    auto stmt = (*conn)->prepare(
        "SELECT json_extract(secret_encrypted_json, '$.access_token'), json_extract(secret_encrypted_json, "
        "'$.refresh_token'), expires_at, json_extract(config_json, '$.account_id') FROM provider_connection "
        "WHERE connection_id = ? LIMIT 1");
    if (!stmt) return std::unexpected(db_error(stmt.error()));
    stmt->bind_all(connection_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(db_error(row.error()));
    if (!*row) return std::optional<SubscriptionRow>{};
    // A row that exists but has no access token is an error, not a vanished login, so the caller
    // stops instead of skipping it.
    if (stmt->is_null(0)) return std::unexpected(LlmError::provider("unexpected null for non-null column #0"));
    return std::optional<SubscriptionRow>(
        SubscriptionRow{stmt->text(0), stmt->optional_text(1), stmt->optional_text(2), stmt->optional_text(3)});
}

}  // namespace

// Null stands for every reason not to serve: an unknown id, local providers switched off, a
// missing variable or an endpoint that fails its check. The caller gets no error text.
ProviderHandle LlmRouter::endpoint_env_provider(std::string_view provider_id, const std::optional<std::string>& model) const {
    const EndpointPreset* preset = endpoint_preset(provider_id);
    const auto vars = endpoint_env_variables(provider_id);
    if (!preset || !vars) return nullptr;
    if (!preset->remote && !local_providers_enabled) return nullptr;
    std::string base_url;
    // A kind that needs a key can fall back on its preset URL, since the key shows that it was set
    // up. A keyless kind has only the URL variable to show that, so without it there is no
    // provider.
    if (preset->requires_api_key) {
        base_url = env_non_empty(vars->base_url).value_or(std::string(preset->default_base_url));
    } else {
        auto configured = env_non_empty(vars->base_url);
        if (!configured) return nullptr;
        base_url = *configured;
    }
    // Without its key there is no provider: the endpoint (a name lookup for a remote one)
    // is only checked when there is one to use.
    std::optional<std::string> key;
    if (vars->key) {
        key = env_non_empty(vars->key);
        if (!key) return nullptr;
    }
    auto vetted = check_connection_endpoint(*preset, base_url, timings.endpoint_check_deadline);
    if (!vetted) return nullptr;
    // The model asked for by the caller wins over the one in the environment.
    std::optional<std::string> chosen_model = model ? model : env_non_empty(vars->model);
    return shared_endpoint_provider(providers.get(), *preset, base_url, key, chosen_model,
                                    env_embeddings_enabled(*preset, *vars), std::move(*vetted));
}

// Used when no stored connection serves; here too null means that the environment offers nothing
// for this id.
ProviderHandle LlmRouter::env_fallback_provider(std::string_view provider_id, const std::optional<std::string>& model) const {
    if (provider_id == "api" || provider_id == "openrouter" || provider_id == "ollama" || provider_id == "local")
        return endpoint_env_provider(provider_id, model);
    if (provider_id == "openai") {
        auto key = env_non_empty("OPENAI_API_KEY");
        if (!key) return nullptr;
        return shared_api_key_provider(providers.get(), provider_id, *key, model ? model : env_non_empty("OPENAI_MODEL"));
    }
    if (provider_id == "anthropic") {
        auto key = env_non_empty("ANTHROPIC_API_KEY");
        if (!key) return nullptr;
        return shared_api_key_provider(providers.get(), provider_id, *key,
                                       model ? model : env_non_empty("ANTHROPIC_MODEL"));
    }
    // Both subscription kinds are built directly from an access token in the environment, with
    // neither the registry's shared clients nor an AutoRefreshProvider around them.
    if (provider_id == "claude_max") {
        auto token = env_non_empty("CLAUDE_MAX_ACCESS_TOKEN");
        if (!token) return nullptr;
        return new_claude_max_provider(*token, model ? model : env_non_empty("CLAUDE_MAX_MODEL"));
    }
    if (provider_id == "chatgpt_subscription") {
        auto token = env_non_empty("CHATGPT_ACCESS_TOKEN");
        if (!token) return nullptr;
        return new_chatgpt_subscription_provider(*token, env_non_empty("CHATGPT_ACCOUNT_ID"),
                                                 model ? model : env_non_empty("CHATGPT_MODEL"));
    }
    return nullptr;
}

Result<ProviderHandle, LlmError> LlmRouter::endpoint_connection(const UserId& user, const EndpointPreset& preset,
                                                                const std::optional<std::string>& model) const {
    std::optional<std::string> endpoint_url, api_key_encrypted, stored_model;
    std::optional<bool> embeddings_enabled;
    // Kept apart from the columns, because a row whose columns are all null is still a stored
    // connection and must not lead to the environment fallback.
    bool found = false;
    {
        // The block gives the statement and pooled connection back before the endpoint check,
        // which may wait on a name lookup.
        auto conn = db->acquire();
        if (!conn) return std::unexpected(db_error(conn.error()));
        // The user's own row comes before any shared one, however recent; dates decide only within
        // each group. An own row changed last week therefore beats a shared row changed today.
        auto stmt = (*conn)->prepare(
            "SELECT json_extract(config_json, '$.endpoint_url') AS endpoint_url, json_extract(secret_encrypted_json, "
            "'$.api_key') AS api_key_encrypted, json_extract(config_json, '$.model') AS model, "
            "json_extract(config_json, '$.embeddings_enabled') AS embeddings_enabled FROM provider_connection WHERE "
            "provider_id = ? AND status = 'active' AND (user_id = ? OR scope = 'shared') ORDER BY CASE WHEN user_id = ? "
            "THEN 0 ELSE 1 END, updated_at DESC, created_at DESC LIMIT 1");
        if (!stmt) return std::unexpected(db_error(stmt.error()));
        stmt->bind_all(preset.id, user.str(), user.str());
        auto row = stmt->step();
        if (!row) return std::unexpected(db_error(row.error()));
        if (*row) {
            found = true;
            endpoint_url = stmt->optional_text(0);
            api_key_encrypted = stmt->optional_text(1);
            stored_model = named_model(stmt->optional_text(2));
            // A null stays unset, which lets embeddings_enabled_for tell "not chosen" from
            // "switched off".
            if (!stmt->is_null(3)) embeddings_enabled = stmt->int64(3) != 0;
        }
    }
    // Only a missing row leads to the environment. A stored connection with a bad endpoint or key
    // returns its error below, so the user's choice is not silently replaced.
    if (!found) return endpoint_env_provider(preset.id, model);

    // A blank stored URL counts as absent and gives way to the preset's default.
    std::string base_url = endpoint_url && !is_blank(*endpoint_url) ? *endpoint_url : std::string(preset.default_base_url);
    // The check comes before the key is decrypted, and its result goes along to the client, which
    // for a keyed remote endpoint is pinned to the host vetted here.
    auto vetted = TRY(check_connection_endpoint(preset, base_url, timings.endpoint_check_deadline));
    std::optional<std::string> key;
    // For a kind that needs no key, a stored one is ignored and takes no part in the digest.
    if (preset.requires_api_key) {
        if (!api_key_encrypted)
            return std::unexpected(LlmError::provider(fmt::format("Provider '{}' requires an API key", preset.id)));
        auto plain = decrypt_secret(*api_key_encrypted, secret);
        if (!plain) return std::unexpected(LlmError::provider("Failed to decrypt API key: " + plain.error()));
        key = std::move(*plain);
    }
    const bool embeddings = embeddings_enabled_for(preset.id, embeddings_enabled);
    return shared_endpoint_provider(providers.get(), preset, base_url, key, model ? model : stored_model, embeddings,
                                    std::move(vetted));
}

Result<ProviderHandle, LlmError> LlmRouter::api_key_connection(const UserId& user, std::string_view provider_id,
                                                               const std::optional<std::string>& model) const {
    std::optional<std::string> encrypted, stored_model;
    {
        auto conn = db->acquire();
        if (!conn) return std::unexpected(db_error(conn.error()));
        // Ranks rows as endpoint_connection does, own before shared and then newest first, but
        // accepts only those whose auth_method is api_key.
        auto stmt = (*conn)->prepare(
            "SELECT json_extract(secret_encrypted_json, '$.api_key'), json_extract(config_json, '$.model') FROM "
            "provider_connection WHERE provider_id = ? AND auth_method = 'api_key' AND status = 'active' AND "
            "(user_id = ? OR scope = 'shared') ORDER BY CASE WHEN user_id = ? THEN 0 ELSE 1 END, updated_at DESC, "
            "created_at DESC LIMIT 1");
        if (!stmt) return std::unexpected(db_error(stmt.error()));
        stmt->bind_all(provider_id, user.str(), user.str());
        auto row = stmt->step();
        if (!row) return std::unexpected(db_error(row.error()));
        if (*row) {
            // A row without a key is reported as an error; only the absence of a row leads to the
            // environment fallback.
            if (stmt->is_null(0)) return std::unexpected(LlmError::provider("unexpected null for non-null column #0"));
            encrypted = stmt->text(0);
            stored_model = named_model(stmt->optional_text(1));
        }
    }
    if (!encrypted) return env_fallback_provider(provider_id, model);
    auto key = decrypt_secret(*encrypted, secret);
    if (!key) return std::unexpected(LlmError::provider("Failed to decrypt API key: " + key.error()));
    return shared_api_key_provider(providers.get(), provider_id, *key, model ? model : stored_model);
}

// Builds one self-refreshing client for each usable login of this user, oldest first, and returns
// it alone or under a rotator. Unlike the key and endpoint lookups it does not take in other
// users' shared rows.
Result<ProviderHandle, LlmError> LlmRouter::subscription_connections(const UserId& user, std::string_view provider_id,
                                                                     const std::optional<std::string>& model,
                                                                     std::stop_token stop) const {
    // The ids are collected first so that the pooled connection is free again before the loop,
    // whose steps use the same pool and may wait for a token refresh.
    std::vector<std::string> ids;
    {
        auto conn = db->acquire();
        if (!conn) return std::unexpected(db_error(conn.error()));
        auto stmt = (*conn)->prepare(
            "SELECT connection_id FROM provider_connection WHERE user_id = ? AND provider_id = ? AND auth_method = "
            "'oauth' AND status = 'active' ORDER BY created_at ASC");
        if (!stmt) return std::unexpected(db_error(stmt.error()));
        stmt->bind_all(user.str(), provider_id);
        while (true) {
            auto row = stmt->step();
            if (!row) return std::unexpected(db_error(row.error()));
            if (!*row) break;
            ids.push_back(stmt->text(0));
        }
    }
    const std::string kind(provider_id);
    std::vector<RotationMember> members;
    for (const auto& id : ids) {
        auto row = TRY(read_subscription_row(db, id));
        // The login was deleted between the listing and this read.
        if (!row) continue;
        if (token_needs_refresh(row->expires_at)) {
            // One lock per login lets a single caller refresh it at a time, while other logins are
            // not held up. The wait ends early when stop is requested, and the call then returns
            // the cancelled error.
            auto lock = connection_refresh_lock(id);
            if (!lock->lock(stop)) return std::unexpected(LlmError::network(std::string(kCancelledText)));
            FairLockGuard held(*lock);
            // Read again under the lock, since another caller may have refreshed while this one
            // waited. If A stored a new expiry while B stood in line, B sees it here and skips a
            // second refresh with a refresh token that A has already used.
            auto again = TRY(read_subscription_row(db, id));
            if (again) row = std::move(again);
            // Refresh only when the new tokens can be stored; a failed refresh keeps the stored token.
            if (token_needs_refresh(row->expires_at) && row->refresh_token && secret_key_from_env()) {
                // An error in tokens is dropped on purpose: the code goes on with the access token
                // already in the row.
                auto tokens = refresh_subscription_token(row->account_id, secret, kind, *row->refresh_token, stop);
                if (tokens) {
                    auto stored = store_refreshed_tokens(db, id, *tokens);
                    // Disconnected while the refresh ran: this login no longer serves.
                    if (!stored && stored.error() == LlmError::auth(std::string(kDisconnectedText))) continue;
                    // Any other storage error ends the whole call, even if further logins could
                    // have served.
                    if (!stored) return std::unexpected(std::move(stored).error());
                    // The new token replaces the old in its encrypted form, as the decrypt below
                    // is applied to both alike.
                    row->access_token = tokens->access_token;
                    row->account_id = tokens->account_id;
                }
            }
        }
        // A login that cannot be decrypted or built is skipped; the others still serve.
        auto access = decrypt_secret(row->access_token, secret);
        if (!access) continue;
        auto client = build_subscription_provider(kind, *access, row->account_id, model);
        if (!client) continue;
        ProviderHandle inner = *client;
        // Captures its own copies and not the router or the loop's row, because the provider that
        // keeps the callback lives on after this call. The stop token is the one of the later
        // refresh, not the one given here.
        RefreshCallback callback = [secret = secret, id, kind, model, pool = db](std::stop_token s) {
            return refresh_connection_provider(secret, id, kind, model, pool, s);
        };
        // The connection id is the state key, so a login that is cooling down stays so in the next
        // rotator built for this user.
        members.push_back({std::make_shared<AutoRefreshProvider>(inner, std::move(callback)), id});
    }
    // Also reached when logins exist but each one was skipped above.
    if (members.empty()) return env_fallback_provider(provider_id, model);
    // A single login needs no rotator, so no cooldown is recorded for it and its errors go
    // straight to the caller.
    if (members.size() == 1) return members.front().provider;
    // The counter key, such as "u1:claude_max" for a user u1, lets each new rotator take up the
    // turn where the last one left it. With a private counter every rotator would begin at the
    // oldest login.
    return std::make_shared<RotatingProvider>(kind, std::move(members), user.str() + ":" + kind);
}

Result<ProviderHandle, LlmError> LlmRouter::resolve_provider_connection(const UserId& user, std::string_view provider_id,
                                                                        const std::optional<std::string>& model,
                                                                        std::stop_token stop) const {
    // The ids named here and below must each have a preset, as the pointer is dereferenced
    // directly.
    if (provider_id == "api" || provider_id == "openrouter") return endpoint_connection(user, *endpoint_preset(provider_id), model);
    if (provider_id == "local" || provider_id == "ollama") {
        // A null handle inside a success means "no provider here", which callers must tell apart
        // from an error.
        if (!local_providers_enabled) return ProviderHandle{};
        return endpoint_connection(user, *endpoint_preset(provider_id), model);
    }
    if (provider_id == "claude_max" || provider_id == "chatgpt_subscription")
        return subscription_connections(user, provider_id, model, stop);
    // Every other id is taken for an API-key kind. One that is unknown and has no stored row ends
    // as a null handle from env_fallback_provider.
    return api_key_connection(user, provider_id, model);
}

}  // namespace lumeth::llm
