// SQL functions of our own that every pooled connection carries (the pool registers them
// as it opens a connection): `unicode_lower(x)`, full Unicode lower-casing with the root
// locale. SQLite's LOWER and LIKE fold ASCII letters only, so a search that must find
// "Étude" for "étude" lower-cases both sides with this function. Thread-safe.
#pragma once

#include "lumeth/base/sqlite.h"

namespace lumeth::db {

// The name under which the lower-casing function is registered.
inline constexpr const char* kUnicodeLowerFunction = "unicode_lower";

// Registers the functions above on `conn`. NULL stays NULL; any other value is read as
// text (invalid UTF-8 replaced by U+FFFD) and lower-cased as to_lower_root does.
DbResult<void> register_sql_functions(Connection& conn);

}  // namespace lumeth::db
