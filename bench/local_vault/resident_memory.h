// The resident memory of this process as Linux reports it, for the local vault figures:
// the current level and the peak (VmRSS, VmHWM), and a reset of the peak. Linux only.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace lumeth::bench {

// A field of /proc/self/status ("VmRSS", "VmHWM"), in KiB; -1 when absent.
inline long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

// Starts the peak over at the current level ("5" to clear_refs).
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace lumeth::bench
