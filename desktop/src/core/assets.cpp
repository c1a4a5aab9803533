/*
 * Looks up Brotli-compressed pages and files in a prebuilt hash table and turns a page URL into a
 * complete response. A request is reduced to a decoded path, tried under several keys,
 * decompressed and given a content type taken from its bytes first and its extension second. A
 * path that matches nothing gets the boot page, so client-side routes load the application. The
 * table is only read here, and every response owns its own decompressed copy of the body.
 */
#include "lumeth/desktop/core/assets.h"

#include <brotli/decode.h>

#include "lumeth/base/percent.h"
#include "lumeth/base/unicode.h"

namespace lumeth::desktop {
namespace {

// Lowers only `text`, so `prefix` must already be lower case or it can never match.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Skips a UTF-8 byte-order mark and leading white space, then accepts only four openings. A page
// that starts with a comment is not recognised here and depends on its extension.
bool looks_like_html(std::string_view body) {
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    while (!body.empty() && (body.front() == ' ' || body.front() == '\t' || body.front() == '\n' ||
                             body.front() == '\r' || body.front() == '\f'))
        body.remove_prefix(1);
    for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body"})
        if (starts_with_ci(body, tag)) return true;
    return false;
}

std::string with_leading_slash(std::string_view candidate) {
    if (candidate.starts_with('/')) return std::string(candidate);
    return "/" + std::string(candidate);
}

}  // namespace

// Open addressing with linear probing. The mask stands in for a modulo only when the slot count is
// a power of two: with 8 slots the mask is 7, and a probe at slot 7 goes on to slot 0. Counting
// the probes ends the search even in a full table.
const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
    if (table.slots.empty()) return nullptr;
    const std::size_t mask = table.slots.size() - 1;
    for (std::size_t i = asset_key_hash(key) & mask, probes = 0; probes < table.slots.size();
         i = (i + 1) & mask, ++probes) {
        const std::uint32_t slot = table.slots[i];
        // Slots hold the entry index plus one, so 0 is free to mean an empty slot, and an empty
        // slot ends the probe chain.
        if (slot == 0) return nullptr;
        const AssetEntry& entry = table.entries[slot - 1];
        if (entry.key == key) return &entry;
    }
    return nullptr;
}

std::optional<std::string> load_asset(const AssetTable& table, std::string_view key) {
    const AssetEntry* entry = find_asset(table, key);
    if (!entry) return std::nullopt;
    std::string out(entry->size, '\0');
    std::size_t decoded = out.size();
    const auto result = BrotliDecoderDecompress(entry->brotli.size(),
                                                reinterpret_cast<const std::uint8_t*>(entry->brotli.data()), &decoded,
                                                reinterpret_cast<std::uint8_t*>(out.data()));
    // The stored size must match exactly. A shorter result would otherwise leave zero bytes at the
    // end of the body.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->size) return std::nullopt;
    return out;
}

std::string percent_decode_utf8(std::string_view text) { return sanitize_utf8(net::percent_decode(text)); }

std::string asset_content_type(std::string_view request_path, std::string_view body) {
    std::string_view ext;
    const auto slash = request_path.rfind('/');
    // Only the last path segment is searched for a dot, so "v1.2/readme" has no extension.
    const std::string_view name = slash == std::string_view::npos ? request_path : request_path.substr(slash + 1);
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos) ext = name.substr(dot + 1);
    std::string lower;
    for (char c : ext) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    // Images drawn as text are never sniffed.
    if (lower == "svg") return "image/svg+xml";
    // Formats with a signature.
    if (body.starts_with("wOFF") || body.starts_with("wOF2")) return "application/font-woff";
    // The length is given because the literal starts with a zero byte; without it the view would
    // be empty and match every body.
    if (body.starts_with(std::string_view("\x00\x00\x01\x00", 4))) return "image/vnd.microsoft.icon";
    if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    // Runs before the extension table, so when a missing "app.js" falls back to the boot page, the
    // answer is labelled text/html and not text/javascript.
    if (looks_like_html(body)) return "text/html";
    static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"ico", "image/vnd.microsoft.icon"},
        {"woff", "application/font-woff"},
        {"woff2", "application/font-woff"},
        {"ttf", "font/ttf"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"wasm", "application/wasm"},
        {"txt", "text/plain"},
        {"map", "application/json"},
    };
    for (const auto& [e, type] : kByExtension)
        if (lower == e) return std::string(type);
    return "application/octet-stream";
}

// Example: origin + "/settings/?tab=1" is cut to "/settings", becomes "settings", and is tried as
// "/settings", "/settings.html", "/settings/index.html" and finally "/index.html". The query is
// cut before decoding, so an encoded "%3F" stays part of the path.
AssetResponse serve_asset(const AssetTable& table, std::string_view url, std::string_view origin) {
    // 1. Cut query and fragment; remove the origin; remove one trailing slash.
    std::string_view rest = url.substr(0, url.find_first_of("?#"));
    std::string_view path;
    // A URL under another origin leaves `path` empty and therefore gets the boot page.
    if (rest.starts_with(origin)) path = rest.substr(origin.size());
    if (path.ends_with('/')) path.remove_suffix(1);
    // 2. Percent-decode.
    std::string decoded = percent_decode_utf8(path);
    // 3. Empty means the boot page; else drop one leading slash.
    if (decoded.empty())
        decoded = "index.html";
    else if (decoded.starts_with('/'))
        decoded.erase(0, 1);
    // 4. The first candidate that exists.
    const std::string candidates[] = {with_leading_slash(decoded), with_leading_slash(decoded + ".html"),
                                      with_leading_slash(decoded + "/index.html"), "/index.html"};
    AssetResponse response;
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    for (const auto& key : candidates) {
        const AssetEntry* entry = find_asset(table, key);
        if (!entry) continue;
        auto body = load_asset(table, key);
        // An entry that exists but does not decompress ends the search with the 500 answer; the
        // boot page does not stand in for it.
        if (!body) break;
        if (key.ends_with(".html")) *body = sanitize_utf8(*body);
        // The type is judged from the requested path, not from the key that matched, so the
        // extension is the one the page asked for.
        response.content_type = asset_content_type(decoded, *body);
        if (response.content_type == "text/html" && !table.content_security_policy.empty())
            response.headers.emplace_back("Content-Security-Policy", std::string(table.content_security_policy));
        response.body = std::move(*body);
        return response;
    }
    response.status = 500;
    response.content_type = "text/plain";
    response.body = "asset not found: " + decoded;
    return response;
}

}  // namespace lumeth::desktop
