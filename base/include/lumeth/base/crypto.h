// Digests, HMAC, Base64 forms and random bytes on OpenSSL. The Base64 decoders are
// strict: only their own alphabet, the exact padding rule, and no stray trailing bits.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeth {

using Bytes = std::vector<std::uint8_t>;

std::string sha256_raw(std::string_view data);  // 32 bytes
std::string sha384_raw(std::string_view data);  // 48 bytes
std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits
std::string hex_encode(std::string_view data);
std::string hmac_sha256_raw(std::string_view key, std::string_view data);
bool constant_time_equal(std::string_view a, std::string_view b);

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view data);
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet without padding.
std::string base64url_encode(std::string_view data);
std::optional<std::string> base64url_decode(std::string_view text);

// `count` bytes from the operating system's random source.
std::string random_bytes(std::size_t count);

}  // namespace lumeth
