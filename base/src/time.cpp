/*
 * Converts between system clock times, UTC date text and epoch counts. Both formatters split the
 * time through to_civil(), while parse_rfc3339() checks the text and computes the seconds itself;
 * neither consults the local time zone. An Instant made here is whole seconds plus nanoseconds
 * that count forward, also before 1970.
 */
#include "lumeth/base/time.h"

#include <ctime>

#include <fmt/format.h>

namespace lumeth {
namespace {

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
    std::int64_t nanos;
};

Civil to_civil(SystemTime t) {
    using namespace std::chrono;
    // floor, not a truncating cast, keeps the time of day non-negative: one second before the
    // epoch becomes 1969-12-31 23:59:59.
    auto day_point = floor<days>(t);
    year_month_day ymd{day_point};
    hh_mm_ss hms{duration_cast<nanoseconds>(t - day_point)};
    return Civil{static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()),
                 static_cast<unsigned>(hms.hours().count()),
                 static_cast<unsigned>(hms.minutes().count()),
                 static_cast<unsigned>(hms.seconds().count()),
                 static_cast<std::int64_t>(hms.subseconds().count())};
}

// Reads exactly n digits, without sign or spaces, and leaves `out` untouched on failure. Callers
// pass at most 4 digits, so v can't overflow.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::string format_rfc3339(SystemTime t, FractionDigits mode) {
    Civil c = to_civil(t);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                                  c.second);
    // Picks the shortest form that loses nothing: 120,000,000 ns prints .120, 1,500,000 prints
    // .001500 and 1,500 prints .000001500.
    if (mode == FractionDigits::Auto) {
        if (c.nanos == 0)
            mode = FractionDigits::None;
        else if (c.nanos % 1'000'000 == 0)
            mode = FractionDigits::Millis;
        else if (c.nanos % 1'000 == 0)
            mode = FractionDigits::Micros;
        else
            mode = FractionDigits::Nanos;
    }
    switch (mode) {
        case FractionDigits::Millis:
            // A fixed precision cuts instead of rounding: 1,999,999 ns prints .001.
            out += fmt::format(".{:03}", c.nanos / 1'000'000);
            break;
        case FractionDigits::Micros:
            out += fmt::format(".{:06}", c.nanos / 1'000);
            break;
        case FractionDigits::Nanos:
            out += fmt::format(".{:09}", c.nanos);
            break;
        default:
            break;
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

// The fraction is dropped and no offset is written, so parse_rfc3339() refuses this text even with
// allow_space.
std::string format_sqlite_datetime(SystemTime t) {
    Civil c = to_civil(t);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string now_sqlite_datetime() { return format_sqlite_datetime(std::chrono::system_clock::now()); }

std::optional<Instant> parse_rfc3339(std::string_view s, bool allow_space) {
    using namespace std::chrono;
    int y, mo, d, h, mi, se;
    // The size check comes before the indexing: 19 characters cover each fixed position up to the
    // seconds.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    char sep = s[10];
    if (!(sep == 'T' || sep == 't' || (allow_space && sep == ' '))) return std::nullopt;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine digits
        // scale is 0 and further ones are skipped.
        std::int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (scale > 0) {
                nanos += (s[pos] - '0') * scale;
                scale /= 10;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    // The offset is required; a time without one names no definite instant.
    if (pos >= s.size()) return std::nullopt;
    std::int64_t offset_seconds = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        // Seconds ahead of UTC, to be subtracted below: +02:00 gives 7200.
        offset_seconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Catches days the month lacks, such as 30 February, or 29 February outside a leap year.
    if (!ymd.ok()) return std::nullopt;
    if (se == 60) se = 59;  // leap second: clamp, as most readers do
    const std::int64_t day_number = sys_days{ymd}.time_since_epoch().count();
    // 1970-01-02T00:00:00+01:00 gives 86,400 - 3,600 = 82,800.
    return Instant{day_number * 86'400 + h * 3'600 + mi * 60 + se - offset_seconds, static_cast<std::int32_t>(nanos)};
}

Instant to_instant(SystemTime t) {
    using namespace std::chrono;
    // A quarter second before the epoch becomes -1 s and 750,000,000 ns.
    const auto whole = floor<seconds>(t);
    return Instant{whole.time_since_epoch().count(),
                   static_cast<std::int32_t>(duration_cast<nanoseconds>(t - whole).count())};
}

std::int64_t epoch_millis(SystemTime t) {
    // This cast rounds toward zero, unlike to_instant(): half a millisecond before the epoch gives
    // 0.
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
std::int64_t now_epoch_millis() { return epoch_millis(std::chrono::system_clock::now()); }
std::int64_t now_epoch_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
SystemTime from_epoch_millis(std::int64_t ms) { return SystemTime{std::chrono::milliseconds{ms}}; }

}  // namespace lumeth
