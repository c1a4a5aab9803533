// Test-build seams (LUMETH_TEST_SEAMS only; absent from release builds): they let the
// loopback fake servers stand in for the outside services whose addresses are fixed in
// the program. Connections to a named host and port are redirected to a local port (TLS
// still verifies the original name, against an extra test CA), and host-name resolution
// can answer from a table. Process-wide; thread-safe.
#pragma once

#if LUMETH_TEST_SEAMS

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/net_address.h"

namespace lumeth::net::test_seams {

// Transfers to host:port connect to target_host:target_port instead.
void add_connect_to(const std::string& host, std::uint16_t port, const std::string& target_host,
                    std::uint16_t target_port);
// The redirections in libcurl's CONNECT_TO form ("host:port:target:port").
std::vector<std::string> connect_to_entries();
// A PEM certificate trusted in addition to (in place of) the system store.
void set_extra_ca_pem(std::string pem);
std::optional<std::string> extra_ca_pem();
// Host-name resolution (resolve_host); an empty function restores the system's.
void set_resolver(HostResolver resolver);
HostResolver resolver();
// Removes every seam.
void reset();

}  // namespace lumeth::net::test_seams

#endif
