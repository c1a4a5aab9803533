/*
 * Converts IP addresses from and to text, resolves host names, and tells public addresses from the
 * rest. An IPv4 address fills the first four bytes with the v6 flag off, and an IPv6 address fills
 * all sixteen. IPv6 forms that embed an IPv4 address are unwrapped and tested against the same
 * block table as plain IPv4. resolve_host returns its results unfiltered, so a caller that needs
 * public addresses must test each one.
 */
#include "lumeth/base/net_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "lumeth/base/test_seams.h"

namespace lumeth::net {

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
}

std::string IpAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (v6)
        inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
    else
        inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
    // inet_pton needs a terminating NUL, which a string_view does not promise.
    const std::string s(text);
    IpAddress ip;
    // Only the full dotted form counts as IPv4, so short forms like "127.1" are not literals here.
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
    ip.v6 = true;
    if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
    return std::nullopt;
}

namespace {

bool non_public_v4(const std::uint8_t* b) {
    const std::uint32_t a = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    struct Block {
        std::uint32_t base;
        unsigned prefix;
    };
    static constexpr Block kBlocks[] = {
        {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
        {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
        {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
    };
    for (const auto& block : kBlocks) {
        const std::uint32_t mask = block.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - block.prefix);
        if ((a & mask) == block.base) return true;
    }
    return false;
}

}  // namespace

bool is_non_public_address(const IpAddress& address) {
    if (!address.v6) return non_public_v4(address.bytes.data());
    const auto& b = address.bytes;
    auto zero = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (b[i] != 0) return false;
        return true;
    };
    auto starts = [&](std::initializer_list<std::uint8_t> prefix) {
        return std::equal(prefix.begin(), prefix.end(), b.begin());
    };
    // Forms that carry an IPv4 address are judged by it: the packets reach that address.
    if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return non_public_v4(&b[12]);  // mapped ::ffff:0:0/96
    if (zero(0, 12)) return non_public_v4(&b[12]);  // compatible ::/96, with :: and ::1
    if (zero(0, 8) && b[8] == 0xFF && b[9] == 0xFF && zero(10, 12))
        return non_public_v4(&b[12]);  // translated ::ffff:0:0:0/96
    if (starts({0x00, 0x64, 0xFF, 0x9B}) && zero(4, 12)) return non_public_v4(&b[12]);  // NAT64 64:ff9b::/96
    if (starts({0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01})) return non_public_v4(&b[12]);     // NAT64 64:ff9b:1::/48
    // The IPv4 address follows the two prefix bytes directly: 2002:a00:1:: carries 10.0.0.1.
    if (starts({0x20, 0x02})) return non_public_v4(&b[2]);                               // 6to4 2002::/16
    if (starts({0x20, 0x01, 0x00, 0x00})) {                                              // Teredo 2001::/32
        // The client's address, stored with every bit inverted.
        const std::uint8_t client[4] = {static_cast<std::uint8_t>(~b[12]), static_cast<std::uint8_t>(~b[13]),
                                        static_cast<std::uint8_t>(~b[14]), static_cast<std::uint8_t>(~b[15])};
        // Final bytes F5 FF FF FE invert to 10.0.0.1.
        return non_public_v4(client);
    }
    if (starts({0x20, 0x01, 0x0D, 0xB8})) return true;        // documentation 2001:db8::/32
    if (b[0] == 0xFF) return true;                           // multicast ff00::/8
    // The mask drops the lowest bit, so both fc and fd match.
    if ((b[0] & 0xFE) == 0xFC) return true;                  // unique local fc00::/7
    // Only the top two bits of the second byte belong to the /10 prefix, so fe80 to febf match.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // link-local fe80::/10
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;  // site-local fec0::/10
    return false;
}

Result<std::vector<IpAddress>, std::string> resolve_host(const std::string& host, std::uint16_t port) {
#if LUMETH_TEST_SEAMS
    // An installed resolver replaces the system lookup entirely; with none set, the call goes on
    // to getaddrinfo.
    if (auto resolver = test_seams::resolver()) return resolver(host, port);
#endif
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
    std::vector<IpAddress> out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        IpAddress ip;
        if (ai->ai_family == AF_INET) {
            // Socket addresses are in network byte order, which is also the order of bytes, so a
            // plain copy is enough.
            std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
        } else if (ai->ai_family == AF_INET6) {
            ip.v6 = true;
            std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(ip);
    }
    // The results are copies, so the list can be freed before returning.
    freeaddrinfo(list);
    return out;
}

}  // namespace lumeth::net
