// Checks of the base URLs that users and the environment give the OpenAI-compatible
// endpoint kinds, before any request (or stored credential) goes there. Local rules: the
// URL must name this machine. Remote rules: HTTPS, no local or internal host names, no
// private or loopback address literals, and in the resolving form every address of the
// host must be public; the vetted addresses are returned so the transfer that follows can
// be pinned to them. Every refusal is one fixed message. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/net_address.h"
#include "lumeth/base/result.h"
#include "lumeth/base/url.h"

namespace lumeth::llm {

namespace endpoint_messages {
inline constexpr std::string_view kTooLong = "endpoint_url is too long";
inline constexpr std::string_view kInvalidFormat = "Invalid endpoint_url format";
inline constexpr std::string_view kBadScheme = "endpoint_url scheme must be http or https";
inline constexpr std::string_view kNoHost = "endpoint_url must include a host";
inline constexpr std::string_view kNotLoopback = "endpoint_url must target localhost or a loopback IP";
inline constexpr std::string_view kInternalHost = "endpoint_url cannot target local or internal hostnames";
inline constexpr std::string_view kPrivateAddress = "endpoint_url cannot target private or loopback addresses";
inline constexpr std::string_view kNeedsHttps = "endpoint_url must use https";
inline constexpr std::string_view kNoPort = "endpoint_url must include a resolvable port";
inline constexpr std::string_view kUnresolvable = "endpoint_url host must resolve to a public address";
inline constexpr std::string_view kResolvesPrivate = "endpoint_url cannot resolve to private or loopback addresses";
inline constexpr std::string_view kTimedOut = "endpoint_url validation timed out";
}  // namespace endpoint_messages

// True when `text` is one of the refusals above (the address itself is not allowed), not
// the check running out of time.
bool is_endpoint_refusal(std::string_view text);

inline constexpr std::chrono::milliseconds kEndpointCheckDeadline{3000};

// Local rules; absent when accepted, else the message.
std::optional<std::string> validate_endpoint_url(std::string_view url);

struct RemoteEndpoint {
    net::Url url;
    std::string host;  // as the URL writes it
};
// Remote rules without resolution.
Result<RemoteEndpoint, std::string> validate_remote_endpoint_url(std::string_view url);
// Remote rules, then resolution with the system resolver (blocking).
Result<net::VettedHost, std::string> validate_remote_endpoint_url_resolved(std::string_view url);
// The resolving check on a thread of its own, waiting at most `deadline`.
Result<net::VettedHost, std::string> validate_endpoint_url_async(std::string_view url,
                                                            std::chrono::milliseconds deadline = kEndpointCheckDeadline);

// Resolves `host` and refuses it unless every address is public (the resolution step of
// the resolving check, also used before each transfer to a remote endpoint).
Result<net::VettedHost, std::string> vet_host_addresses(const std::string& host, std::uint16_t port);

// The HTTP client's vetter for remote endpoints: vet_host_addresses on a thread of its own,
// waiting at most `deadline` (then refused with kTimedOut).
net::HostVetter remote_endpoint_vetter(std::chrono::milliseconds deadline = kEndpointCheckDeadline);

}  // namespace lumeth::llm
