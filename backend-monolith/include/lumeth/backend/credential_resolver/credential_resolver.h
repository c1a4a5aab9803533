// Provider key resolution for the features that call a provider's API directly
// (transcription, image text extraction, realtime voice): the user's own active
// connection, then the newest active shared one, then the provider's environment variable.
// Read-only; runs on any worker through the shared pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumeth/backend/lib/app_state.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"

namespace lumeth::credentials {

class CredentialError {
public:
    enum class Kind { NoKey, DecryptionFailed, Database };

    static CredentialError no_key(std::string_view provider_id) { return {Kind::NoKey, std::string(provider_id)}; }
    static CredentialError decryption_failed(std::string cause) { return {Kind::DecryptionFailed, std::move(cause)}; }
    static CredentialError database(std::string cause) { return {Kind::Database, std::move(cause)}; }

    Kind kind() const { return kind_; }
    // What the kind carries: the provider id, the cipher's error text or the database error's text.
    const std::string& detail() const { return detail_; }
    // "no key found for provider 'openai'", "decryption failed: ...", "database error: ...".
    std::string message() const;

private:
    CredentialError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

// The API key of `provider_id` (compared exactly) for `user_id`, or for no user (shared
// connections and the environment only). A connection row that holds no `api_key` counts
// as no connection: resolution goes on with the next source.
Result<std::string, CredentialError> resolve_provider_api_key(const AppState& state,
                                                             const std::optional<std::string>& user_id,
                                                             std::string_view provider_id);

// The user whose keys apply to a live document: the owner of its vault, else an editor,
// else a viewer. None when there is no such member, the document is missing or deleted,
// or the read fails.
std::optional<std::string> credential_user_for_document(db::Pool& pool, std::string_view doc_id);

}  // namespace lumeth::credentials
