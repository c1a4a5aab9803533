/*
 * Decides whether the URL of a model endpoint may be used, under two policies: one accepts only
 * loopback hosts, the other only https hosts that are not internal or private. Both begin with the
 * same parse and refuse with a fixed text from endpoint_messages. The URL text is judged first,
 * without any lookup; names are resolved only in vet_host_addresses, whose callers here either
 * validated the URL before or act as a vetter for a host and port. The last two functions put that
 * blocking work under a deadline.
 */
#include "lumeth/providers/lib/endpoint_validation.h"

#include <algorithm>
#include <array>

#include "lumeth/base/unicode.h"

namespace lumeth::llm {
namespace msg = endpoint_messages;
using net::IpAddress;
using net::VettedHost;
namespace {

struct Parsed {
    net::Url url;
    std::string host;
};

// The order of the checks decides which text a URL with several faults gets. Length comes first,
// so nothing over 2048 bytes reaches the parser; exactly 2048 still does.
Result<Parsed, std::string> common_steps(std::string_view text) {
    if (text.size() > 2048) return std::unexpected(std::string(msg::kTooLong));
    auto url = net::parse_url(text);
    if (!url) return std::unexpected(std::string(msg::kInvalidFormat));
    if (url->scheme != "http" && url->scheme != "https") return std::unexpected(std::string(msg::kBadScheme));
    if (!url->host || url->host->kind == net::HostKind::Empty) return std::unexpected(std::string(msg::kNoHost));
    // The host text is taken before the URL is moved into the result, as a moved-from URL could no
    // longer give it.
    std::string host = url->host_text();
    return Parsed{std::move(*url), std::move(host)};
}

std::string_view without_brackets(std::string_view host) {
    // The size test also keeps front() and back() from being called on an empty string. "[::1]"
    // becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool loopback_literal(const IpAddress& ip) {
    if (!ip.v6) return ip.bytes[0] == 127;
    const auto& b = ip.bytes;
    bool first_ten_zero = true;
    for (int i = 0; i < 10; ++i)
        if (b[i] != 0) first_ten_zero = false;
    if (first_ten_zero && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1)
        return true;  // ::1
    if (first_ten_zero && ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0)) && b[12] == 127)
        return true;  // mapped or compatible 127.x.y.z
    return false;
}

// `check` on a thread of its own, waiting at most `deadline`.
Result<VettedHost, std::string> within_deadline(std::function<Result<VettedHost, std::string>()> check,
                                                std::chrono::milliseconds deadline) {
    auto outcome = net::run_with_deadline(std::move(check), deadline);
    // An empty outcome means the deadline passed. Otherwise the inner result is handed on, and
    // that may itself be a refusal.
    if (!outcome) return std::unexpected(std::string(msg::kTimedOut));
    return std::move(*outcome);
}

}  // namespace

// Compares the whole text with the fixed refusals. kTimedOut is not among them, so a timeout does
// not count as a refusal of the endpoint. A new refusal text has to be added here to be
// recognised.
bool is_endpoint_refusal(std::string_view text) {
    static constexpr std::array<std::string_view, 11> kRefusals = {
        msg::kTooLong,     msg::kInvalidFormat, msg::kBadScheme,      msg::kNoHost,
        msg::kNotLoopback, msg::kInternalHost,  msg::kPrivateAddress, msg::kNeedsHttps,
        msg::kNoPort,      msg::kUnresolvable,  msg::kResolvesPrivate};
    return std::find(kRefusals.begin(), kRefusals.end(), text) != kRefusals.end();
}

// Returns nullopt when the URL is accepted and the refusal text when it is not.
std::optional<std::string> validate_endpoint_url(std::string_view text) {
    auto parsed = common_steps(text);
    if (!parsed) return std::move(parsed).error();
    const std::string& host = parsed->host;
    if (ascii_iequals(host, "localhost")) return std::nullopt;
    // The parsed host writes IPv4 bare and IPv6 in brackets.
    if (auto ip = net::parse_ip_literal(without_brackets(host)); ip && loopback_literal(*ip)) return std::nullopt;
    return std::string(msg::kNotLoopback);
}

Result<RemoteEndpoint, std::string> validate_remote_endpoint_url(std::string_view text) {
    auto parsed = TRY(common_steps(text));
    // This copy serves only the name comparison: "Printer.LOCAL." becomes "printer.local" and
    // matches ".local". The returned host keeps its parsed form.
    std::string name = parsed.host;
    while (!name.empty() && name.back() == '.') name.pop_back();
    name = ascii_lower(std::move(name));
    static constexpr std::array<std::string_view, 5> kSuffixes = {".localhost", ".local", ".internal", ".localdomain",
                                                                  ".home.arpa"};
    // The suffixes start with a dot, so bare "localhost" needs its own test, while a name such as
    // "mylocal" matches nothing.
    bool internal = name == "localhost";
    for (auto suffix : kSuffixes)
        if (name.ends_with(suffix)) internal = true;
    if (internal) return std::unexpected(std::string(msg::kInternalHost));

    if (auto ip = net::parse_ip_literal(without_brackets(parsed.host)); ip && net::is_non_public_address(*ip))
        return std::unexpected(std::string(msg::kPrivateAddress));

    // Checked last, so an http URL to a private address is refused for the address and not for the
    // scheme.
    if (parsed.url.scheme != "https") return std::unexpected(std::string(msg::kNeedsHttps));
    return RemoteEndpoint{std::move(parsed.url), std::move(parsed.host)};
}

Result<VettedHost, std::string> vet_host_addresses(const std::string& host, std::uint16_t port) {
    if (auto ip = net::parse_ip_literal(without_brackets(host))) {
        if (net::is_non_public_address(*ip)) return std::unexpected(std::string(msg::kPrivateAddress));
        return VettedHost{host, port, {}};
    }
    auto addresses = net::resolve_host(host, port);
    if (!addresses || addresses->empty()) return std::unexpected(std::string(msg::kUnresolvable));
    // One non-public address among several refuses the host, since a connection could pick that
    // one.
    for (const auto& ip : *addresses)
        if (net::is_non_public_address(ip)) return std::unexpected(std::string(msg::kResolvesPrivate));
    return VettedHost{host, port, std::move(*addresses)};
}

Result<VettedHost, std::string> validate_remote_endpoint_url_resolved(std::string_view text) {
    auto endpoint = TRY(validate_remote_endpoint_url(text));
    auto port = endpoint.url.port_or_default();
    // A literal was already checked by validate_remote_endpoint_url, so it needs no lookup and
    // gets an empty address list. It also passes without a known port, which is then 0; a name
    // without one is refused.
    if (net::parse_ip_literal(without_brackets(endpoint.host))) return VettedHost{endpoint.host, port.value_or(0), {}};
    if (!port) return std::unexpected(std::string(msg::kNoPort));
    return vet_host_addresses(endpoint.host, *port);
}

Result<VettedHost, std::string> validate_endpoint_url_async(std::string_view url, std::chrono::milliseconds deadline) {
    // The text is copied into the closure because the check runs on another thread and must not
    // depend on the caller's view.
    return within_deadline([copy = std::string(url)] { return validate_remote_endpoint_url_resolved(copy); }, deadline);
}

net::HostVetter remote_endpoint_vetter(std::chrono::milliseconds deadline) {
    return [deadline](const std::string& host, std::uint16_t port) {
        // Host and port are captured by value for the same reason. Only the addresses are judged
        // here, not the scheme or the name's suffix.
        return within_deadline([host, port] { return vet_host_addresses(host, port); }, deadline);
    };
}

}  // namespace lumeth::llm
