/*
 * Checks helpers for RFC 3339 times, Unicode text, literal replacement, strict base64, digests and
 * ids. Several tests walk a local table of inputs and expected results. The time tests use two
 * forms of a moment, the system clock's time points and Instant, a pair of whole seconds and
 * nanoseconds; to_instant leads from the first to the second, and parse_rfc3339 gives the second
 * directly. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "lumeth/base/crypto.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth {
namespace {

TEST(Time, Rfc3339FractionDigits) {
    using namespace std::chrono;
    const SystemTime base = sys_days{2024y / 5 / 1} + 12h + 30min + 5s;
    struct Case {
        nanoseconds fraction;
        const char* text;
    };
    // The fraction is written with no digits, three, six or nine, the fewest that lose nothing:
    // 120 ms gives .120, and 100 us needs six, .000100.
    const Case cases[] = {
        {0ns, "2024-05-01T12:30:05+00:00"},
        {120ms, "2024-05-01T12:30:05.120+00:00"},
        {123456us, "2024-05-01T12:30:05.123456+00:00"},
        {100us, "2024-05-01T12:30:05.000100+00:00"},
        {123456789ns, "2024-05-01T12:30:05.123456789+00:00"},
    };
    for (const auto& c : cases) {
        // The cast turns the fraction into the system clock's own tick. The 123456789ns row
        // therefore needs a clock that counts single nanoseconds; a coarser one would drop its
        // last digits.
        EXPECT_EQ(format_rfc3339(base + duration_cast<system_clock::duration>(c.fraction)), c.text);
        auto back = parse_rfc3339(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, to_instant(base + duration_cast<system_clock::duration>(c.fraction)));
    }
    EXPECT_EQ(format_sqlite_datetime(base), "2024-05-01 12:30:05");
    // Half a second before 1970 is second -1 plus 500 ms, so the seconds have to be rounded down,
    // not toward zero.
    EXPECT_EQ(format_rfc3339(sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms), "1969-12-31T23:59:59.500+00:00");
}

TEST(Time, Rfc3339Parsing) {
    EXPECT_EQ(parse_rfc3339("2024-05-01T14:30:05+02:00"), parse_rfc3339("2024-05-01T12:30:05Z"));
    EXPECT_FALSE(parse_rfc3339("2024-05-01 12:30:05"));
    // With true as second argument a space may stand where the T belongs.
    EXPECT_TRUE(parse_rfc3339("2024-05-01 12:30:05+00:00", true));
    // The form is right but the date does not exist: February 2024 has 29 days.
    EXPECT_FALSE(parse_rfc3339("2024-02-30T00:00:00Z"));
    // Without Z or an offset the text names no definite moment.
    EXPECT_FALSE(parse_rfc3339("2024-05-01T12:30:05"));
}

// Every year RFC 3339 can write reads without wrapping, past both ends of the clock's
// 64-bit nanoseconds (1677-09-21T00:12:43.145224192Z and 2262-04-11T23:47:16.854775807Z).
TEST(Time, Rfc3339ReadsEveryYear) {
    using namespace std::chrono;
    // The nanoseconds count forward from the second below, before 1970 too: 23:59:59.5 on the last
    // day of 1969 is -1 and 500'000'000.
    struct Case {
        const char* text;
        std::int64_t seconds;
        std::int32_t nanos;
    };
    // Offsets carry the first and last rows a minute beyond the written years: +00:01 gives 60
    // seconds less than the start of year 0000, -00:01 gives 60 more than 253'402'300'799. Digits
    // after the ninth are cut, not rounded, so ten nines do not carry into the next second.
    const Case cases[] = {  // in time order
        {"0000-01-01T00:00:00+00:01", -62'167'219'260, 0},
        {"0000-01-01T00:00:00Z", -62'167'219'200, 0},
        {"0001-01-01T00:00:00Z", -62'135'596'800, 0},
        {"1677-09-21T00:12:43.145224191Z", -9'223'372'037, 145'224'191},
        {"1677-09-21T00:12:43.145224192Z", -9'223'372'037, 145'224'192},
        {"1969-12-31T23:59:59.5Z", -1, 500'000'000},
        {"1970-01-01T00:00:00Z", 0, 0},
        {"2262-04-11T23:47:16.854775807Z", 9'223'372'036, 854'775'807},
        {"2262-04-11T23:47:16.854775808Z", 9'223'372'036, 854'775'808},
        {"2300-01-01T00:00:00Z", 10'413'792'000, 0},
        {"2999-01-01T00:00:00Z", 32'472'144'000, 0},
        {"9999-12-31T23:59:60Z", 253'402'300'799, 0},  // a leap second reads as :59
        {"9999-12-31T23:59:59.9999999999Z", 253'402'300'799, 999'999'999},
        {"9999-12-31T23:59:59-00:01", 253'402'300'859, 0},
    };
    // Each row must compare greater than the one before it, which checks Instant's ordering too. A
    // new row has to go in at its place in time, and two rows for the same moment would fail.
    std::optional<Instant> previous;
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, (Instant{c.seconds, c.nanos})) << c.text;
        if (previous) {
            EXPECT_LT(*previous, *parsed) << c.text;
        }
        previous = parsed;
    }
    // The clock's own times convert without loss, before 1970 too.
    EXPECT_EQ(to_instant(sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms), (Instant{-1, 500'000'000}));
    EXPECT_EQ(to_instant(sys_days{2024y / 5 / 1} + 12h + 30min + 5s + 120ms),
              *parse_rfc3339("2024-05-01T12:30:05.120Z"));
}

TEST(Unicode, TrimCountAndLower) {
    // No-break space and ideographic space are trimmed like ASCII ones, but only at the ends.
    EXPECT_EQ(trim_white_space("\u00a0\t a b \u3000\n"), "a b");
    EXPECT_EQ(trim_white_space(" \u200b "), "\u200b");  // zero-width space is no White_Space
    EXPECT_EQ(trim_optional(std::string(" \t ")), std::nullopt);
    EXPECT_EQ(trim_optional(std::nullopt), std::nullopt);
    EXPECT_EQ(char_count("héllo"), 5u);
    EXPECT_EQ(char_count("한국어"), 3u);
    // İ becomes two code points, i and a combining dot, so lowering can lengthen a text: two bytes
    // turn into three.
    EXPECT_EQ(to_lower_root("ÄBC İ"), "äbc i\u0307");
    // é takes two bytes, so a limit of two would split it; the cut moves back to the end of a.
    EXPECT_EQ(truncate_utf8_bytes("aé", 2), "a");
    EXPECT_EQ(take_chars("한국어", 2), "한국");
    // Pieces are trimmed and empty ones dropped, while order and duplicates stay.
    EXPECT_EQ(split_trimmed(" a , ,b,, a ", ','), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_TRUE(split_trimmed(",,", ',').empty());
    EXPECT_EQ(sanitize_utf8("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(Text, ReplaceAll) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* want;
    };
    const Case cases[] = {
        {"a-b-c", "-", "+", "a+b+c"},
        {"aaa", "a", "aa", "aaaaaa"},  // replacements are not scanned again
        {"aaaa", "aa", "b", "bb"},     // left to right, no overlaps
        {"abc", "", "x", "abc"},       // nothing to find
        {"", "a", "b", ""},
        {"{{v}} {{v}}", "{{v}}", "", " "},
    };
    for (const auto& c : cases) EXPECT_EQ(replace_all(c.text, c.from, c.to), c.want) << c.text << " / " << c.from;
}

TEST(Crypto, Base64IsStrict) {
    EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
    // The bits 111110 111111 1111 are the values 62, 63 and, filled up with two zeros, 60. The
    // standard alphabet writes the first two as + and /.
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
    struct Case {
        const char* text;
        bool url;
        bool ok;
    };
    // The 9 in aGVsbG9= sets one of the two spare bits after the last byte, so it is refused
    // although the bytes would be the same; -_9 fails likewise. A lone a holds six bits, less than
    // one byte.
    const Case cases[] = {
        {"aGVsbG8=", false, true}, {"aGVsbG8", false, false},  {"aGVsbG9=", false, false},
        {"aGV sbG8=", false, false}, {"aGVs=bG8", false, false}, {"-_8", true, true},
        {"+/8", true, false},        {"-_9", true, false},       {"a", true, false},
        {"", false, true},           {"", true, true},
    };
    for (const auto& c : cases) {
        auto r = c.url ? base64url_decode(c.text) : base64_decode(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
    }
}

TEST(Crypto, DigestsAndIds) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha384_raw("").size(), 48u);
    EXPECT_EQ(hex_encode(hmac_sha256_raw("key", "The quick brown fox jumps over the lazy dog")),
              "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
    auto id = new_uuid_v4();
    EXPECT_TRUE(is_uuid_text(id));
    // The version digit follows eight digits, a hyphen, four digits and another hyphen, hence
    // index 14.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(id, new_uuid_v4());
}

}  // namespace
}  // namespace lumeth
