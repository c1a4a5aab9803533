// Outgoing addresses: strict IP literal parsing, the table of non-public blocks, host-name
// resolution through the system resolver (or a test resolver), the record of a host whose
// addresses were vetted, and running such a blocking check under a deadline. Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/result.h"

namespace lumeth::net {

struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    // Dotted decimal, or the compressed IPv6 form without brackets.
    std::string to_string() const;
    bool operator==(const IpAddress&) const = default;
};

// A complete address in dotted-decimal IPv4 or textual IPv6 form (no brackets, no zone).
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// Private, loopback, link-local, site-local, shared, documentation, benchmarking,
// multicast and reserved blocks. IPv6 forms that carry an IPv4 address are judged by
// that address: mapped, compatible, translated (::ffff:0:0:0/96), NAT64 (64:ff9b::/96
// and 64:ff9b:1::/48, its last 32 bits), 6to4 (2002::/16) and Teredo (2001::/32, the
// client address in the last 32 bits, inverted).
bool is_non_public_address(const IpAddress& address);

// Resolves `host` for `port` (blocking). Failure text is the resolver's.
using HostResolver = std::function<Result<std::vector<IpAddress>, std::string>(const std::string& host,
                                                                               std::uint16_t port)>;
Result<std::vector<IpAddress>, std::string> resolve_host(const std::string& host, std::uint16_t port);

// A host whose addresses were checked, for pinning the connection to exactly them.
struct VettedHost {
    std::string host;  // as the URL writes it (brackets for IPv6)
    std::uint16_t port = 0;
    std::vector<IpAddress> addresses;  // empty for an address literal (nothing to pin)
};

// Checks `host` before a connection to it: the vetted addresses, or the refusal text.
using HostVetter = std::function<Result<VettedHost, std::string>(const std::string& host, std::uint16_t port)>;

// Runs `work` on a thread of its own and waits at most `deadline`. Absent when the deadline
// passed first (the work goes on in the background and its result is dropped).
template <typename T>
std::optional<T> run_with_deadline(std::function<T()> work, std::chrono::milliseconds deadline);

}  // namespace lumeth::net

#include <future>
#include <memory>
#include <thread>

namespace lumeth::net {

template <typename T>
std::optional<T> run_with_deadline(std::function<T()> work, std::chrono::milliseconds deadline) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    std::thread([promise, work = std::move(work)]() mutable {
        try {
            promise->set_value(work());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    }).detach();
    if (future.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    try {
        return future.get();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace lumeth::net
