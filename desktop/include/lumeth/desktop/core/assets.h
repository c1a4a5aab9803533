// The compiled-in frontend: a table of Brotli-compressed files keyed by their path in the
// build output ("/index.html", "/assets/index-AbCd1234.js"), generated at build time by
// lumeth-asset-pack with a hash index for exact-key lookup, plus the content security
// policy derived from the boot page. serve_asset answers a request on the private scheme
// the way the webview needs it. The table is immutable; every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumeth::desktop {

struct AssetEntry {
    std::string_view key;
    std::string_view brotli;  // the compressed body
    std::size_t size;         // the body's size once decompressed
};

struct AssetTable {
    std::span<const AssetEntry> entries;
    // Open-addressing index: slot (hash & (size - 1)) onwards holds entry index + 1, 0 = empty.
    std::span<const std::uint32_t> slots;
    // The policy the HTML pages are served with (empty: none).
    std::string_view content_security_policy;
};

// The hash the index is built with (64-bit FNV-1a); shared with the generator.
constexpr std::uint64_t asset_key_hash(std::string_view key) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// The entry stored under exactly `key`.
const AssetEntry* find_asset(const AssetTable& table, std::string_view key);
// The decompressed bytes of `key`; none when absent or when the stored stream is damaged.
std::optional<std::string> load_asset(const AssetTable& table, std::string_view key);

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Answers a request URL on the scheme whose pages live under `origin` ("lumeth://localhost"):
// query and fragment cut, the origin removed, percent-decoding, the candidates path,
// path.html, path/index.html and index.html in that order, and the content type from the
// body's signature or the request path's extension. HTML answers carry the table's policy.
AssetResponse serve_asset(const AssetTable& table, std::string_view url, std::string_view origin);

// The content type of a body served for `request_path`.
std::string asset_content_type(std::string_view request_path, std::string_view body);

// Percent-decodes `text` as UTF-8; invalid sequences become U+FFFD.
std::string percent_decode_utf8(std::string_view text);

}  // namespace lumeth::desktop
