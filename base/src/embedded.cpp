/*
 * Finds a file by exact name with a binary search, so the table must be sorted by name; null means
 * absent.
 */
#include "lumeth/base/embedded.h"

#include <algorithm>

namespace lumeth {

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> table, std::string_view name) {
    auto it = std::lower_bound(table.begin(), table.end(), name,
                               [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
    if (it == table.end() || it->name != name) return nullptr;
    return &*it;
}

}  // namespace lumeth
