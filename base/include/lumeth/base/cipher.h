// The credential cipher: provider secrets (API keys, OAuth tokens) are stored as standard
// padded base64 of a 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag, under
// the SHA-256 digest of the key text in LUMETH_SECRET_KEY (read at every call, never cached).
// Errors are plain texts that callers wrap into their own error kinds.
// Stateless; every function may run on any thread at the same time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumeth/base/result.h"

namespace lumeth {

inline constexpr std::string_view kSecretKeyVariable = "LUMETH_SECRET_KEY";

// The key text: LUMETH_SECRET_KEY trimmed of white space; none when unset, not UTF-8 or blank.
std::optional<std::string> secret_key_from_env();

// Encrypts `secret` under the key text of LUMETH_SECRET_KEY (never a fallback) and gives the
// stored text.
Result<std::string, std::string> encrypt_secret(std::string_view secret);

// Decrypts a stored text, trying the key text of LUMETH_SECRET_KEY first and then
// `fallback_key` (the JWT signing secret) unless the two are equal; on failure gives the
// error of the last key tried.
Result<std::string, std::string> decrypt_provider_secret(std::string_view stored, std::string_view fallback_key);

// The names the provider layer uses for the same two operations.
inline Result<std::string, std::string> encrypt_stored_secret(std::string_view secret) {
    return encrypt_secret(secret);
}
inline Result<std::string, std::string> decrypt_secret(std::string_view stored, std::string_view fallback_key) {
    return decrypt_provider_secret(stored, fallback_key);
}
inline Result<std::string, std::string> decrypt_stored_secret(std::string_view stored,
                                                              std::string_view fallback_key) {
    return decrypt_provider_secret(stored, fallback_key);
}

}  // namespace lumeth
