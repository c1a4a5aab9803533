/*
 * Writes and lists the provider_connection rows that hold users' logins and keys. Each writer
 * takes a pooled connection, opens an immediate transaction, runs one statement and commits; a
 * step that fails returns its error through TRY before the commit is reached.
 */
#include "lumeth/providers/routing/connection_store.h"

#include "lumeth/base/time.h"

namespace lumeth::llm {

// Keeps one row per user, provider and scope. On a conflict the old connection_id and created_at
// stay, so locks and rotation state kept under that id still apply, while a disabled row becomes
// active again. The config and secret are replaced whole, not merged.
db::DbResult<void> upsert_connection(db::Pool& pool, const UserId& user, const ConnectionWrite& row) {
    auto conn = TRY(pool.acquire());
    auto tx = TRY(conn->begin_immediate());
    const std::string now = now_rfc3339();
    TRY(conn->execute(
        "INSERT INTO provider_connection (connection_id, user_id, provider_id, auth_method, scope, status, "
        "secret_encrypted_json, config_json, expires_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'active', ?, "
        "?, ?, ?, ?) ON CONFLICT(user_id, provider_id, scope) DO UPDATE SET auth_method = excluded.auth_method, "
        "status = excluded.status, secret_encrypted_json = excluded.secret_encrypted_json, config_json = "
        "excluded.config_json, expires_at = excluded.expires_at, updated_at = excluded.updated_at",
        new_uuid_v4(), user.str(), row.provider_id, row.auth_method, row.scope, row.secret_encrypted_json,
        row.config_json, row.expires_at, now, now));
    TRY(tx.commit());
    return {};
}

// Touches the user's rows for this provider in every scope and leaves the secret in place.
// Matching no row still counts as success.
db::DbResult<void> disable_connection(db::Pool& pool, const UserId& user, std::string_view provider_id) {
    auto conn = TRY(pool.acquire());
    auto tx = TRY(conn->begin_immediate());
    TRY(conn->execute("UPDATE provider_connection SET status = 'disabled', updated_at = ? WHERE user_id = ? AND "
                      "provider_id = ?",
                      now_rfc3339(), user.str(), provider_id));
    TRY(tx.commit());
    return {};
}

// Also wipes the secret and its expiry, but config_json stays, with the account id it may hold.
db::DbResult<void> disable_connection_clearing_secret(db::Pool& pool, const UserId& user,
                                                      std::string_view provider_id) {
    auto conn = TRY(pool.acquire());
    auto tx = TRY(conn->begin_immediate());
    TRY(conn->execute("UPDATE provider_connection SET status = 'disabled', secret_encrypted_json = NULL, "
                      "expires_at = NULL, updated_at = ? WHERE user_id = ? AND provider_id = ?",
                      now_rfc3339(), user.str(), provider_id));
    TRY(tx.commit());
    return {};
}

db::DbResult<std::vector<ActiveConnectionAccount>> active_connection_accounts(db::Pool& pool, const UserId& user,
                                                                              std::string_view first_provider,
                                                                              std::string_view second_provider) {
    auto conn = TRY(pool.acquire());
    // Only the user's own rows count, whatever their scope. The account id is absent when the
    // config has none, and the query fixes no order.
    auto stmt = TRY(conn->prepare(
        "SELECT provider_id, json_extract(config_json, '$.account_id') FROM provider_connection WHERE user_id = ? AND "
        "provider_id IN (?, ?) AND status = 'active'"));
    stmt.bind_all(user.str(), first_provider, second_provider);
    std::vector<ActiveConnectionAccount> out;
    while (TRY(stmt.step())) out.push_back({stmt.text(0), stmt.optional_text(1)});
    return out;
}

}  // namespace lumeth::llm
