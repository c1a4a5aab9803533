/*
 * Finds the API key for a provider by trying three places in order: the user's own active
 * connection, a shared active connection, then an environment setting for the providers that have
 * one. Stored keys are decrypted with the application's JWT secret, while an environment value is
 * used as it stands. A database or decryption failure ends the search at once; only an absent key
 * moves it on. A separate lookup picks, from the members of a document's vault, the user whose key
 * should serve that document.
 */
#include "lumeth/backend/credential_resolver/credential_resolver.h"

#include "lumeth/backend/db/db_error.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/vault_access.h"
#include "lumeth/base/cipher.h"
#include "lumeth/base/settings.h"
#include "lumeth/base/unicode.h"

namespace lumeth::credentials {
namespace {

// The most recently updated row wins even when it holds no key: an older row that has one is not
// tried, and the search goes on to the shared row.
constexpr std::string_view kUserKeyQuery =
    "SELECT json_extract(secret_encrypted_json, '$.api_key') FROM provider_connection "
    "WHERE user_id = ? AND provider_id = ? AND scope = 'user' AND status = 'active' "
    "ORDER BY updated_at DESC LIMIT 1";
constexpr std::string_view kSharedKeyQuery =
    "SELECT json_extract(secret_encrypted_json, '$.api_key') FROM provider_connection "
    "WHERE provider_id = ? AND scope = 'shared' AND status = 'active' "
    "ORDER BY updated_at DESC, created_at DESC LIMIT 1";

// Ids are compared byte for byte. A provider not named here has no environment fallback, so
// without a stored key it ends in NoKey.
std::optional<std::string_view> environment_variable(std::string_view provider_id) {
    if (provider_id == "api") return "API_PROVIDER_API_KEY";
    if (provider_id == "anthropic") return "ANTHROPIC_API_KEY";
    if (provider_id == "openai") return "OPENAI_API_KEY";
    return std::nullopt;
}

// The stored key text of the first matching row; none when no row matches or the row
// holds no key.
template <typename... Args>
Result<std::optional<std::string>, CredentialError> stored_key(db::Pool& pool, std::string_view sql,
                                                              const Args&... args) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(CredentialError::database(db::database_error_text(conn.error())));
    auto value = (*conn)->query_text(sql, args...);
    if (!value) return std::unexpected(CredentialError::database(db::database_error_text(value.error())));
    return std::move(*value);
}

}  // namespace

std::string CredentialError::message() const {
    switch (kind_) {
        case Kind::NoKey: return "no key found for provider '" + detail_ + "'";
        case Kind::DecryptionFailed: return "decryption failed: " + detail_;
        case Kind::Database: return "database error: " + detail_;
    }
    return detail_;
}

Result<std::string, CredentialError> resolve_provider_api_key(const AppState& state,
                                                             const std::optional<std::string>& user_id,
                                                             std::string_view provider_id) {
    // Both uses return its result directly, so a user key that fails to decrypt is reported and
    // not replaced by the shared one.
    auto decrypt = [&](const std::string& stored) -> Result<std::string, CredentialError> {
        auto key = decrypt_provider_secret(stored, state.jwt_secret);
        if (!key) return std::unexpected(CredentialError::decryption_failed(std::move(key).error()));
        return std::move(*key);
    };
    if (user_id) {
        auto stored = TRY(stored_key(*state.db, kUserKeyQuery, *user_id, provider_id));
        if (stored) return decrypt(*stored);
    }
    auto shared = TRY(stored_key(*state.db, kSharedKeyQuery, provider_id));
    if (shared) return decrypt(*shared);

    if (auto variable = environment_variable(provider_id))
        if (auto value = trim_optional(setting(*variable))) return std::move(*value);
    return std::unexpected(CredentialError::no_key(provider_id));
}

// A failed query looks the same as a missing document or a vault without members: each gives none.
// As the user id of resolve_provider_api_key, none skips the user's row and starts at the shared
// one.
std::optional<std::string> credential_user_for_document(db::Pool& pool, std::string_view doc_id) {
    auto vault = documents::live_document_vault(pool, std::string(doc_id));
    if (!vault || !*vault) return std::nullopt;
    auto user = vault_member_by_role(pool, **vault);
    if (!user) return std::nullopt;
    return std::move(*user);
}

}  // namespace lumeth::credentials
