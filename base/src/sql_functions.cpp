/*
 * Adds a lower-casing function for Unicode text to an SQLite connection. SQLite calls it back for
 * each value, and it answers through the call's context.
 */
#include "lumeth/base/sql_functions.h"

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "lumeth/base/unicode.h"

namespace lumeth::db {
namespace {

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

void unicode_lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // NULL stays NULL; without this test the null text pointer below would be taken for a lack of
    // memory.
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (!bytes) {  // out of memory while converting the value to text
        sqlite3_result_error_nomem(ctx);
        return;
    }
    // The length is read after the conversion to text, so it counts UTF-8 bytes, for a number as
    // well.
    const std::string_view text(bytes, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    // ASCII text lowers the same through ICU's root locale; most stored text takes this path.
    std::string lowered = is_ascii(text) ? ascii_lower(text) : to_lower_root(text);
    // SQLite must take its own copy, because the string ends with this call.
    sqlite3_result_text64(ctx, lowered.data(), lowered.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

// SQLite keeps functions per connection, so each connection whose SQL uses this one has to be
// registered.
DbResult<void> register_sql_functions(Connection& conn) {
    const int rc = sqlite3_create_function_v2(conn.handle(), kUnicodeLowerFunction, 1,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                              unicode_lower, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(conn.last_error());
    return {};
}

}  // namespace lumeth::db
