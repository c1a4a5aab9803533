/*
 * Builds the content security policy for one HTML page. It scans the page for inline scripts,
 * hashes each one and lists the hashes beside 'self', so the page's own inline scripts run without
 * allowing inline scripts in general. The policy belongs to the exact text it was built from: any
 * change to an inline script needs a new policy.
 */
#include "lumeth/desktop/core/csp.h"

#include "lumeth/base/crypto.h"

namespace lumeth::desktop {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of `needle` (lower case) in `text`, ignoring ASCII case, from `from`.
std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from) {
    if (needle.size() > text.size()) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        std::size_t j = 0;
        while (j < needle.size() && lower(text[i + j]) == needle[j]) ++j;
        if (j == needle.size()) return i;
    }
    return std::string_view::npos;
}

// Requires white space before "src" and an equals sign after it, so "data-src=" does not count.
// Reading the character before the match relies on `tag` starting with "<script", which keeps a
// match from being at position 0.
bool has_src_attribute(std::string_view tag) {
    for (std::size_t at = find_ci(tag, "src", 0); at != std::string_view::npos; at = find_ci(tag, "src", at + 1)) {
        const char before = tag[at - 1];
        if (before != ' ' && before != '\t' && before != '\n' && before != '\r') continue;
        std::size_t after = at + 3;
        while (after < tag.size() && (tag[after] == ' ' || tag[after] == '\t')) ++after;
        if (after < tag.size() && tag[after] == '=') return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = find_ci(html, "<script", at)) != std::string_view::npos) {
        const std::size_t tag_end = html.find('>', at);
        if (tag_end == std::string_view::npos) break;
        const std::size_t close = find_ci(html, "</script", tag_end + 1);
        // An unterminated script ends the scan; those found earlier are still returned.
        if (close == std::string_view::npos) break;
        const std::string_view tag = html.substr(at, tag_end - at);
        // The text is kept byte for byte, line breaks included, because the browser hashes exactly
        // what lies between the tags.
        if (!has_src_attribute(tag)) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
        at = close + 1;
    }
    return out;
}

// The source expression needs base64 of the 32 raw digest bytes, not of their hex form, and the
// single quotes are part of it.
std::string csp_hash(std::string_view text) { return "'sha256-" + base64_encode(sha256_raw(text)) + "'"; }

std::string content_security_policy_for(std::string_view html) {
    std::string scripts = "'self'";
    for (const auto& script : inline_scripts(html)) scripts += " " + csp_hash(script);
    // The local port is a wildcard because the backend's port is known only once it is running.
    return "default-src 'self'; script-src " + scripts +
           "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; font-src 'self'; "
           "connect-src 'self' http://127.0.0.1:* " +
           std::string(kRealtimeVoiceOrigin) +
           "; media-src 'self' blob:; worker-src 'self'; object-src 'none'; base-uri 'none'; "
           "form-action 'none'; frame-ancestors 'none'";
}

}  // namespace lumeth::desktop
