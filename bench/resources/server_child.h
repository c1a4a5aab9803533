// The real lumeth-server started as a child process for the resource figures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "desktop/process.h"

namespace lumeth::bench {

// The port the child reports on its "listening on http://HOST:PORT" line, once it has;
// none (and its output on standard error) when it did not start.
inline std::optional<std::uint16_t> listening_port(testing::ChildProcess& server) {
    if (!server.wait_for_line("listening on http://")) {
        std::fprintf(stderr, "lumeth-server did not start:\n%s", server.output().c_str());
        return std::nullopt;
    }
    for (const auto& line : server.lines())
        if (line.starts_with("listening on http://"))
            return static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    return std::nullopt;
}

}  // namespace lumeth::bench
