/*
 * Looks up named settings, first among the values set within the process, then in the environment.
 * A shared mutex lets lookups run side by side while a change has the map to itself.
 */
#include "lumeth/base/settings.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "lumeth/base/unicode.h"

namespace lumeth {
namespace {

struct Store {
    std::shared_mutex mutex;
    std::map<std::string, std::string, std::less<>> values;
};

Store& store() {
    static Store s;
    return s;
}

}  // namespace

std::optional<std::string> setting(std::string_view name) {
    {
        auto& s = store();
        std::shared_lock lock(s.mutex);
        if (auto it = s.values.find(name); it != s.values.end()) return it->second;
    }
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    std::string text(value);
    // A variable that is not valid UTF-8 counts as unset, while an empty one is returned as an
    // empty string.
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

void set_setting(std::string name, std::string value) {
    auto& s = store();
    std::unique_lock lock(s.mutex);
    s.values[std::move(name)] = std::move(value);
}

// Removes only the value set in the process, so a variable of that name in the environment shows
// through again.
void clear_setting(std::string_view name) {
    auto& s = store();
    std::unique_lock lock(s.mutex);
    if (auto it = s.values.find(name); it != s.values.end()) s.values.erase(it);
}

}  // namespace lumeth
