// Fetching a page the user added: the host safety check of an address (http or https, a
// public host, resolved within 3 s to addresses that are all public, the first one kept
// for the connection), and the fetch itself like a desktop browser: every redirect hop
// checked again (at most 10), HTML or plain text only, at most 10 MiB in at most 15 s per
// request, decoded by the declared or sniffed character set. Blocking calls; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumeth/base/net_address.h"
#include "lumeth/base/result.h"
#include "lumeth/base/url.h"

namespace lumeth::urls {

// The refusals of the host check, as ingestion answers them.
namespace host_messages {
inline constexpr std::string_view kInvalidUrl = "Invalid URL format";
inline constexpr std::string_view kBadScheme = "Only HTTP/HTTPS URLs allowed";
inline constexpr std::string_view kNoHost = "URL has no host";
inline constexpr std::string_view kCloudMetadata = "Cloud metadata endpoints not allowed";
inline constexpr std::string_view kLocalHost = "Local/internal hosts not allowed";
inline constexpr std::string_view kPrivateLiteral = "Private/local IP addresses not allowed";
inline constexpr std::string_view kUnresolvable = "Failed to resolve hostname";
inline constexpr std::string_view kNoAddress = "Hostname does not resolve to any address";
inline constexpr std::string_view kResolvesPrivate = "URL resolves to private/internal IP address";
inline constexpr std::string_view kTimedOut = "URL hostname validation timed out";
inline constexpr std::string_view kCheckFailed = "URL hostname validation failed: ";
}  // namespace host_messages

inline constexpr std::chrono::milliseconds kHostCheckLimit{3'000};

// An address that passed the check and where its requests connect.
struct UrlTarget {
    net::Url url;  // as the parser normalised it, fragment kept
    net::IpAddress address;
    std::uint16_t port = 0;
};

// The check itself (blocking: it resolves host names).
Result<UrlTarget, std::string> check_url_target(std::string_view url);
// The check within `limit`; a check that overruns it is left to finish on its own.
Result<UrlTarget, std::string> validate_url_target(std::string_view url,
                                                   std::chrono::milliseconds limit = kHostCheckLimit);

struct FetchedPage {
    std::string text;  // decoded to UTF-8
    net::Url url;      // where it was finally read, after redirects
};

// Nothing on any failure: a transport error or time-out, an 11th redirect, a redirect
// that is malformed or fails the check, a status outside 2xx, a type other than HTML or
// plain text, a body over 10 MiB, or a body that is not UTF-8 under an unknown charset.
std::optional<FetchedPage> fetch_page(const UrlTarget& target);

// The body's text by its Content-Type header (absent when there is none) and, without a
// charset there, by a declaration in its first 1024 bytes. Nothing when an unknown label
// is declared and the body is not UTF-8.
std::optional<std::string> decode_page_body(std::string_view body, const std::optional<std::string>& content_type);

}  // namespace lumeth::urls
