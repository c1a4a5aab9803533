// Time as text: RFC 3339 in UTC with an explicit "+00:00" offset (the fraction of the
// second written with the fewest of 0, 3, 6 or 9 digits that keep it exact), SQLite's
// "%Y-%m-%d %H:%M:%S" form, and epoch milliseconds. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumeth {

using SystemTime = std::chrono::system_clock::time_point;

// How many fraction digits to write.
enum class FractionDigits { Auto, None, Millis, Micros, Nanos };

std::string format_rfc3339(SystemTime t, FractionDigits digits = FractionDigits::Auto);
std::string now_rfc3339();

// "2024-05-01 12:30:00" (UTC), the form of SQLite's datetime('now').
std::string format_sqlite_datetime(SystemTime t);
std::string now_sqlite_datetime();

// Parses an RFC 3339 date-time ("T" or "t" between date and time; "Z" or a numeric
// offset). With `allow_space` a single blank may separate date and time.
std::optional<SystemTime> parse_rfc3339(std::string_view text, bool allow_space = false);

std::int64_t epoch_millis(SystemTime t);
std::int64_t now_epoch_millis();
std::int64_t now_epoch_seconds();
SystemTime from_epoch_millis(std::int64_t ms);

}  // namespace lumeth
