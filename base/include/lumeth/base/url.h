// URL parsing and serialisation by the WHATWG URL rules, for absolute URLs (no base URL,
// no setters): lower-cased scheme and host, IDNA, the IPv4 forms the standard normalises
// (2130706433, 0x7f.1 and 0177.0.0.1 are 127.0.0.1), bracketed IPv6, percent-encoded path,
// query, fragment and user info. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/result.h"

namespace lumeth::net {

enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Host {
    HostKind kind = HostKind::Domain;
    std::string text;                          // domain or opaque host as serialised
    std::uint32_t ipv4 = 0;                    // kind Ipv4
    std::array<std::uint16_t, 8> ipv6 = {};    // kind Ipv6, pieces in order
    // The host as a URL writes it (IPv6 in brackets).
    std::string serialize() const;
};

struct Url {
    std::string scheme;  // without ':'
    std::string username;
    std::string password;
    std::optional<Host> host;
    std::optional<std::uint16_t> port;  // absent when none or the scheme's default
    bool has_opaque_path = false;
    std::string opaque_path;
    std::vector<std::string> path;
    std::optional<std::string> query;     // without '?'
    std::optional<std::string> fragment;  // without '#'

    bool is_special() const;
    std::string href() const;
    // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" otherwise.
    std::string origin() const;
    std::string host_text() const;  // serialised host, "" when none
    std::string pathname() const;
    // The explicit port, else the scheme's default; absent when neither exists.
    std::optional<std::uint16_t> port_or_default() const;
};

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL; the error names the reason ("invalid URL", "invalid host", ...).
Result<Url, std::string> parse_url(std::string_view input);

// Parses `input` against the base URL `base` of a special scheme (http, https, ws, wss,
// ftp), as a browser resolves a link or a redirect's Location: scheme-relative ("//h/p"),
// path-absolute ("/p"), path-relative ("p", "../p"), query-only ("?q") and fragment-only
// ("#f") references, the empty reference (the base without its fragment), backslashes
// read as slashes, and "http:p" read against a base of the same scheme. A reference with
// a scheme of its own is parsed alone. A base that is not special: "invalid base URL".
Result<Url, std::string> parse_url(std::string_view input, const Url& base);

// IPv4 in dotted decimal; IPv6 in the compressed lower-case form without brackets.
std::string format_ipv4(std::uint32_t address);
std::string format_ipv6(const std::array<std::uint16_t, 8>& pieces);

}  // namespace lumeth::net
