/*
 * Fetches a web page over HTTP or HTTPS and returns its text with the URL it finally came from.
 * check_url_target turns URL text into a parsed URL, one vetted address and a port, and
 * validate_url_target runs the same check under a time limit. fetch_page follows redirects itself,
 * one request per hop, so that each new location passes that check before it is contacted. It does
 * not check its first target, which therefore has to come from one of the two checking functions.
 * decode_page_body turns the bytes of the last answer into text.
 */
#include "lumeth/backend/services/urls/page_fetch.h"

#include <fmt/format.h>

#include <exception>

#include "lumeth/backend/services/urls/encoding.h"
#include "lumeth/backend/services/urls/web_client.h"
#include "lumeth/base/unicode.h"

namespace lumeth::urls {
namespace msg = host_messages;
namespace {

constexpr std::size_t kMaxRedirects = 10;
constexpr std::size_t kCharsetSniffBytes = 1024;
constexpr std::string_view kAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
constexpr std::string_view kAcceptLanguage = "en-US,en;q=0.9,ko;q=0.8";

// The Compute Engine metadata server's name and the link-local instance-metadata address.
constexpr std::string_view kMetadataHosts[] = {"metadata.google.internal", "169.254.169.254"};

Result<UrlTarget, std::string> refuse(std::string_view message) { return std::unexpected(std::string(message)); }

// Visible ASCII and tabs only.
bool is_visible_header_text(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

}  // namespace

// The rules that need only the URL text come first, so a name lookup happens only for a host that
// is neither an IP literal nor refused by name. The error side carries the message of the first
// rule that failed.
Result<UrlTarget, std::string> check_url_target(std::string_view text) {
    auto parsed = net::parse_url(text);
    if (!parsed) return refuse(msg::kInvalidUrl);
    net::Url url = std::move(*parsed);
    if (url.scheme != "http" && url.scheme != "https") return refuse(msg::kBadScheme);
    if (!url.host || url.host->kind == net::HostKind::Empty) return refuse(msg::kNoHost);
    const std::uint16_t port = url.port_or_default().value_or(url.scheme == "https" ? 443 : 80);

    const std::string host = url.host_text();
    // This runs before the suffix test below because metadata.google.internal also ends in
    // .internal and would otherwise get the local-host message.
    for (auto metadata : kMetadataHosts)
        if (host == metadata) return refuse(msg::kCloudMetadata);
    if (host == "localhost" || host.ends_with(".local") || host.ends_with(".internal")) return refuse(msg::kLocalHost);

    if (url.host->kind == net::HostKind::Ipv4) {
        auto ip = net::parse_ip_literal(host);
        if (!ip) return refuse(msg::kInvalidUrl);
        if (net::is_non_public_address(*ip)) return refuse(msg::kPrivateLiteral);
        return UrlTarget{std::move(url), *ip, port};
    }
    if (url.host->kind == net::HostKind::Ipv6) {
        // A bracketed literal resolves to itself.
        auto ip = net::parse_ip_literal(net::format_ipv6(url.host->ipv6));
        if (!ip) return refuse(msg::kUnresolvable);
        if (net::is_non_public_address(*ip)) return refuse(msg::kResolvesPrivate);
        return UrlTarget{std::move(url), *ip, port};
    }
    auto addresses = net::resolve_host(host, port);
    if (!addresses) return refuse(msg::kUnresolvable);
    if (addresses->empty()) return refuse(msg::kNoAddress);
    // One non-public address refuses the whole host, even when the others are public. Only the
    // first address is kept for the connection.
    for (const auto& ip : *addresses)
        if (net::is_non_public_address(ip)) return refuse(msg::kResolvesPrivate);
    const net::IpAddress first = addresses->front();
    return UrlTarget{std::move(url), first, port};
}

Result<UrlTarget, std::string> validate_url_target(std::string_view url, std::chrono::milliseconds limit) {
    // The task owns a copy of the URL, so it does not depend on the caller's view staying alive.
    auto outcome = net::run_with_deadline<Result<UrlTarget, std::string>>(
        [copy = std::string(url)]() -> Result<UrlTarget, std::string> {
            try {
                return check_url_target(copy);
            } catch (const std::exception& e) {
                return std::unexpected(std::string(msg::kCheckFailed) + e.what());
            }
        },
        limit);
    if (!outcome) return refuse(msg::kTimedOut);
    return std::move(*outcome);
}

// A charset in the Content-Type header wins over one found in the page. Nothing is returned when
// the label is unknown and the bytes are not valid UTF-8 either.
std::optional<std::string> decode_page_body(std::string_view body, const std::optional<std::string>& content_type) {
    std::optional<std::string> label;
    if (content_type) {
        const std::string lowered = to_lower_root(*content_type);
        if (auto at = lowered.find("charset="); at != std::string::npos) {
            std::string_view rest = std::string_view(lowered).substr(at + 8);
            // Cuts off later parameters and quotes: text/html; charset="EUC-KR"; x=1 leaves
            // euc-kr.
            rest = rest.substr(0, rest.find(';'));
            rest = trim_white_space(rest);
            while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
            while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
            label = std::string(rest);
        }
    }
    if (!label) {
        // The cut at 1024 bytes can split a multi-byte character, and the page may not be UTF-8 at
        // all, so the head is sanitized before it is lower-cased.
        const std::string head = to_lower_root(sanitize_utf8(body.substr(0, kCharsetSniffBytes)));
        if (auto at = head.find("charset"); at != std::string::npos) {
            std::size_t i = at + 7;
            while (i < head.size() && (head[i] == ' ' || head[i] == '"' || head[i] == '\'' || head[i] == '=')) ++i;
            std::size_t end = i;
            while (end < head.size() && head[end] != ' ' && head[end] != '"' && head[end] != '\'' && head[end] != ';' &&
                   head[end] != '>')
                ++end;
            if (end > i) label = head.substr(i, end - i);
        }
    }
    if (label) {
        if (auto encoding = encoding_for_label(*label)) return decode_bytes(body, *encoding);
        if (!is_valid_utf8(body)) return std::nullopt;
        return std::string(body);
    }
    if (is_valid_utf8(body)) return std::string(body);
    // With no label and invalid UTF-8, the bytes are read as windows-1252.
    return decode_bytes(body, "windows-1252");
}

namespace {

struct Hop {
    long status = 0;
    std::optional<std::string> location;  // present only when readable
    std::optional<std::string> content_type;
    std::string body;
};

const WebClient& page_client() {
    static const WebClient client;
    return client;
}

// One request to the target: nothing on a transport error or a refused answer.
std::optional<Hop> fetch_page_once(const UrlTarget& target) {
    WebRequest request;
    request.url = target.url.href();
    request.headers = {{"User-Agent", std::string(kBrowserUserAgent)},
                       {"Accept", std::string(kAccept)},
                       {"Accept-Language", std::string(kAcceptLanguage)}};
    request.timeout = std::chrono::seconds(15);
    // Hands over the address that was checked. A fresh lookup of the name could give a different
    // one.
    request.pinned_address = target.address;
    request.max_body_bytes = kMaxBodyBytes;
    // Set by the head callback, because StopHere alone does not tell a redirect, which is wanted,
    // from an answer to reject.
    bool refused = false;
    request.on_head = [&refused](const ResponseHead& head) {
        if (head.status >= 300 && head.status <= 399) return HeadVerdict::StopHere;
        if (head.status < 200 || head.status > 299) {
            refused = true;
            return HeadVerdict::StopHere;
        }
        // An answer without a readable Content-Type is let through; only a stated type outside
        // these three is refused.
        if (auto type = head.header("Content-Type"); type && is_visible_header_text(*type)) {
            const std::string lowered = ascii_lower(*type);
            if (lowered.find("text/html") == std::string::npos && lowered.find("application/xhtml") == std::string::npos &&
                lowered.find("text/plain") == std::string::npos) {
                refused = true;
                return HeadVerdict::StopHere;
            }
        }
        // Lets an oversized page be refused before its body is read. A length that does not parse
        // is ignored, and the request carries the same limit in max_body_bytes.
        if (auto length = head.header("Content-Length")) {
            try {
                if (std::stoull(*length) > kMaxBodyBytes) {
                    refused = true;
                    return HeadVerdict::StopHere;
                }
            } catch (...) {
            }
        }
        return HeadVerdict::ReadBody;
    };
    auto response = page_client().get(request);
    if (!response || refused) return std::nullopt;
    Hop hop;
    hop.status = response->head.status;
    if (auto location = response->head.header("Location"); location && is_visible_header_text(*location))
        hop.location = std::move(*location);
    if (auto type = response->head.header("Content-Type"); type && is_visible_header_text(*type))
        hop.content_type = std::move(*type);
    hop.body = std::move(response->body);
    return hop;
}

}  // namespace

std::optional<FetchedPage> fetch_page(const UrlTarget& first) {
    UrlTarget current = first;
    std::size_t redirects = 0;
    while (true) {
        auto hop = fetch_page_once(current);
        if (!hop) return std::nullopt;
        if (hop->status >= 300 && hop->status <= 399) {
            // Ten redirects are followed; an eleventh ends the fetch with nothing.
            if (redirects == kMaxRedirects) return std::nullopt;
            ++redirects;
            if (!hop->location) return std::nullopt;
            // Resolved against the current hop, so a relative Location such as /b works.
            auto next = net::parse_url(*hop->location, current.url);
            if (!next) return std::nullopt;
            // The new host gets its own lookup and address check, and the next request uses that
            // address.
            auto target = validate_url_target(next->href());
            if (!target) return std::nullopt;
            current = std::move(*target);
            continue;
        }
        auto text = decode_page_body(hop->body, hop->content_type);
        if (!text) return std::nullopt;
        return FetchedPage{std::move(*text), std::move(current.url)};
    }
}

}  // namespace lumeth::urls
