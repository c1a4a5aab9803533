// Front matters whose aliases unfold to far more than they spell: each level names the one
// below nine times, so ten levels stand for 9^10 leaves in under a kilobyte. Shared by the
// markdown reading tests and the local vault figures. Test helper.
#pragma once

#include <string>
#include <string_view>

namespace lumeth::testing {

// Levels named `name` 0, 1, ...: the first holds `leaf`, each other one names the level
// below nine times between `open` and `close`.
inline std::string yaml_fan_out(int levels, const std::string& name, std::string_view leaf, std::string_view open,
                                std::string_view close) {
    std::string yaml = name + "0: &" + name + "0 " + std::string(leaf) + "\n";
    for (int i = 1; i <= levels; ++i) {
        const std::string below = "*" + name + std::to_string(i - 1);
        const std::string level = name + std::to_string(i);
        yaml += level + ": &" + level + " " + std::string(open);
        for (int j = 0; j < 9; ++j) yaml += j ? ", " + below : below;
        yaml += std::string(close) + "\n";
    }
    return yaml;
}

// Sequences of aliases of the level below, from "l0: &l0 x".
inline std::string alias_fan_out(int levels) { return yaml_fan_out(levels, "l", "x", "[", "]"); }

// Mappings that merge the level below nine times, from "m0: &m0 {a: 1, b: 2}".
inline std::string merge_fan_out(int levels) { return yaml_fan_out(levels, "m", "{a: 1, b: 2}", "{<<: [", "], k: v}"); }

}  // namespace lumeth::testing
