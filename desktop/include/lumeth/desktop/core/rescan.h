// The start-up rescan of local-vault connections: some seconds after the ready event the
// shell, as a client of its own backend, lists the connections with the desktop token and
// asks, one request after another, for a scan of every connection that is not scanning and
// was not scanned within the last 359 whole seconds. Every failure is silent. Runs on a
// thread of its own; keeps no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/time.h"

namespace lumeth::desktop {

inline constexpr std::chrono::seconds kRescanDelay{7};
inline constexpr std::int64_t kRecentScanSeconds = 359;

// The ids to scan, in list order, from the body of the list answer; empty when the body
// is not a JSON array.
std::vector<std::string> connections_to_scan(std::string_view list_body, SystemTime now);

// Waits `delay`, lists, then requests the scans.
void rescan_local_vault_connections(std::uint16_t api_port, const std::string& token,
                                    std::chrono::milliseconds delay = kRescanDelay);

}  // namespace lumeth::desktop
