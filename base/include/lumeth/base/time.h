// Time as text: RFC 3339 in UTC with an explicit "+00:00" offset (the fraction of the
// second written with the fewest of 0, 3, 6 or 9 digits that keep it exact), SQLite's
// "%Y-%m-%d %H:%M:%S" form, and epoch milliseconds. Times read from text become an
// Instant, which holds every year 0000-9999. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumeth {

using SystemTime = std::chrono::system_clock::time_point;

// A moment in UTC as whole seconds since 1970-01-01T00:00:00Z plus the nanoseconds into
// that second. Unlike SystemTime (64-bit nanoseconds, years 1677-2262) it holds any time
// RFC 3339 can write; compare times read from text in this form.
struct Instant {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;  // 0 ... 999'999'999

    friend auto operator<=>(const Instant&, const Instant&) = default;
};

// The clock's reading in that form, exactly.
Instant to_instant(SystemTime t);

// How many fraction digits to write.
enum class FractionDigits { Auto, None, Millis, Micros, Nanos };

std::string format_rfc3339(SystemTime t, FractionDigits digits = FractionDigits::Auto);
std::string now_rfc3339();

// "2024-05-01 12:30:00" (UTC), the form of SQLite's datetime('now').
std::string format_sqlite_datetime(SystemTime t);
std::string now_sqlite_datetime();

// Parses an RFC 3339 date-time ("T" or "t" between date and time; "Z" or a numeric
// offset). With `allow_space` a single blank may separate date and time. Digits past
// the ninth of the fraction are dropped; a leap second reads as :59.
std::optional<Instant> parse_rfc3339(std::string_view text, bool allow_space = false);

std::int64_t epoch_millis(SystemTime t);
std::int64_t now_epoch_millis();
std::int64_t now_epoch_seconds();
SystemTime from_epoch_millis(std::int64_t ms);

}  // namespace lumeth
