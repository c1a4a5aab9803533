/*
 * Recognises YouTube addresses and takes the video id out of them. extract_youtube_video_id parses
 * the address, picks the place where that kind of link keeps its id, and passes the candidate
 * through checked_id, so a returned id has only letters, digits, '-' and '_' and at most 64
 * characters.
 */
#include "lumeth/backend/services/youtube.h"

#include <array>

#include "lumeth/base/percent.h"
#include "lumeth/base/url.h"

namespace lumeth::youtube {
namespace {

constexpr std::string_view kShortLinkHost = "youtu.be";
constexpr std::array<std::string_view, 4> kHosts = {"youtube.com", "www.youtube.com", "m.youtube.com", kShortLinkHost};
constexpr std::size_t kMaxIdChars = 64;

std::string_view cut_at_separator(std::string_view text) { return text.substr(0, text.find_first_of("?&#")); }

std::optional<std::string> checked_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdChars) return std::nullopt;
    for (char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return std::nullopt;
    }
    return std::string(id);
}

// The value of the first `v` pair of a form-encoded query (an empty text when it is empty).
std::optional<std::string> first_v_value(std::string_view query) {
    // Names are decoded before comparing, so "%76=abc" also counts as v. At the last pair, end is
    // the query's size, and the step past it stops the loop.
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair = query.substr(start, end - start);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            const std::string name = net::percent_decode(pair.substr(0, eq), net::PlusSign::Space);
            if (name == "v")
                return eq == std::string_view::npos ? std::string()
                                                    : net::percent_decode(pair.substr(eq + 1), net::PlusSign::Space);
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

bool is_valid_video_id(std::string_view id) { return checked_id(id).has_value(); }

// Accepts a listed host or a subdomain of one. The dot check lets "music.youtube.com" in and keeps
// "notyoutube.com" out.
bool is_youtube_host(std::string_view host) {
    for (auto name : kHosts) {
        if (host == name) return true;
        if (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.') return true;
    }
    return false;
}

std::optional<std::string> extract_youtube_video_id(std::string_view text) {
    auto url = net::parse_url(text);
    if (!url || !url->host) return std::nullopt;
    const std::string host = url->host_text();
    const std::string path = url->pathname();
    // Tested before the general host check, which also accepts this host, because short links keep
    // the id directly in the path.
    if (host == kShortLinkHost) {
        if (path.empty() || path[0] != '/') return std::nullopt;
        return checked_id(cut_at_separator(std::string_view(path).substr(1)));
    }
    if (!is_youtube_host(host)) return std::nullopt;
    // A v parameter decides the result whatever the path is; if its value is empty or malformed,
    // the path is not tried.
    if (url->query)
        if (auto v = first_v_value(*url->query)) return checked_id(*v);
    if (path.starts_with("/embed/") || path.starts_with("/v/")) {
        // The piece after "embed" or "v".
        const std::size_t second_slash = path.find('/', 1);
        // For "/embed/abc123/extra" the slashes are at 6 and 13, leaving 13 - 6 - 1 = 6
        // characters, "abc123". Without a third slash the length is huge and substr stops at the
        // end.
        const std::size_t third_slash = path.find('/', second_slash + 1);
        return checked_id(cut_at_separator(std::string_view(path).substr(second_slash + 1, third_slash - second_slash - 1)));
    }
    // 8 is the length of "/shorts/".
    if (path.starts_with("/shorts/")) return checked_id(cut_at_separator(std::string_view(path).substr(8)));
    return std::nullopt;
}

}  // namespace lumeth::youtube
