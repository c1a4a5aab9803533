// Verification of minisign signatures (Ed25519 on libsodium): the public key comes as the
// Base64 text of a minisign public-key file, the signature as the Base64 text of a
// minisign signature file (or that file's text itself). Both the legacy ("Ed") and the
// pre-hashed ("ED", BLAKE2b-512) forms are accepted; the trusted comment's global
// signature is checked too. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lumeth/base/result.h"

namespace lumeth::desktop {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

inline constexpr std::string_view kDifferentKeyText = "The signature was created with a different key than the one provided";

Result<MinisignPublicKey, Error> parse_minisign_public_key(std::string_view pubkey_base64);

// Succeeds only when `signature` was made over `data` with the secret half of `key`.
Status verify_minisign(const MinisignPublicKey& key, std::string_view signature, std::string_view data);

}  // namespace lumeth::desktop
