// Percent-coding: decoding with bad escapes, '+' and the UTF-8 check, and encoding by set.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lumeth/base/percent.h"

namespace lumeth::net {
namespace {

using std::string;

// Runs each input through both decoders. The plain one always gives bytes back, whatever the
// input; the checked one gives the same bytes or refuses them when they are not UTF-8.
TEST(Percent, Decoding) {
    struct Case {
        string input;
        PlusSign plus;
        string bytes;               // percent_decode
        std::optional<string> utf8;  // percent_decode_utf8; absent: refused
    };
    // A percent sign that starts no valid escape is copied alone and reading goes on at the next
    // character, so in "%%41" the second sign still begins an escape and the result is "%A". The
    // NUL case builds its strings by length, because a literal "\0" would convert to an empty
    // string.
    const Case cases[] = {
        {"%41%62", PlusSign::Literal, "Ab", "Ab"},
        {"%4a%4A", PlusSign::Literal, "JJ", "JJ"},
        {"x%41", PlusSign::Literal, "xA", "xA"},
        {"%2e%2E", PlusSign::Literal, "..", ".."},
        // Escapes that are not two hex digits stay as written.
        {"%", PlusSign::Literal, "%", "%"},
        {"100%", PlusSign::Literal, "100%", "100%"},
        {"a%2", PlusSign::Literal, "a%2", "a%2"},
        {"%zz%4", PlusSign::Literal, "%zz%4", "%zz%4"},
        {"%%41", PlusSign::Literal, "%A", "%A"},
        {"%G1%1G", PlusSign::Literal, "%G1%1G", "%G1%1G"},
        // '+' is a space only in form fields; an escaped plus is always a plus.
        {"a+b", PlusSign::Literal, "a+b", "a+b"},
        {"a+b", PlusSign::Space, "a b", "a b"},
        {"%2B+%2b", PlusSign::Space, "+ +", "+ +"},
        {"+%20+", PlusSign::Space, "   ", "   "},
        // UTF-8: checked after decoding, escaped or not.
        {"%E2%9C%93", PlusSign::Literal, "\xE2\x9C\x93", "\xE2\x9C\x93"},
        {"%FF", PlusSign::Literal, "\xFF", std::nullopt},
        {"%C3", PlusSign::Space, "\xC3", std::nullopt},
        {"%C3%A9", PlusSign::Space, "\xC3\xA9", "\xC3\xA9"},
        {"\xC3(", PlusSign::Literal, "\xC3(", std::nullopt},
        {"%ED%A0%80", PlusSign::Literal, "\xED\xA0\x80", std::nullopt},  // a UTF-16 surrogate
        {"%00", PlusSign::Literal, string(1, '\0'), string(1, '\0')},
        {"", PlusSign::Space, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_decode(c.input, c.plus), c.bytes) << c.input;
        auto checked = percent_decode_utf8(c.input, c.plus);
        if (c.utf8) {
            ASSERT_TRUE(checked) << c.input;
            EXPECT_EQ(*checked, *c.utf8) << c.input;
        } else {
            ASSERT_FALSE(checked) << c.input;
            // The checked decoder reports this one text for each refused input here, whether the
            // bad byte was escaped or raw.
            EXPECT_EQ(checked.error(), "invalid UTF-8") << c.input;
        }
    }
}

TEST(Percent, EncodingBySet) {
    struct Case {
        string bytes;
        EncodeSet set;
        string encoded;
    };
    // Form writes a space as "+", so a real plus has to become %2B. It also keeps "*" and escapes
    // "~", the reverse of Unreserved. C0Control leaves the space alone but escapes control
    // characters, 7F and the bytes of "é". Query and SpecialQuery differ on the apostrophe, and
    // Userinfo escapes the delimiters that Path lets through.
    const Case cases[] = {
        {"a b", EncodeSet::Form, "a+b"},
        {"a b", EncodeSet::Unreserved, "a%20b"},
        {"a b", EncodeSet::Query, "a%20b"},
        {"a b", EncodeSet::C0Control, "a b"},
        {"a+b&c=d", EncodeSet::Form, "a%2Bb%26c%3Dd"},
        {"openid profile email", EncodeSet::Form, "openid+profile+email"},
        {"-._~*", EncodeSet::Unreserved, "-._~%2A"},
        {"-._~*", EncodeSet::Form, "-._%7E*"},
        {"1.2.3-beta+x", EncodeSet::Unreserved, "1.2.3-beta%2Bx"},
        {"\xC3\xA9", EncodeSet::C0Control, "%C3%A9"},
        {"\xC3\xA9", EncodeSet::Unreserved, "%C3%A9"},
        {"\x7F\x01\t", EncodeSet::C0Control, "%7F%01%09"},
        {"'", EncodeSet::Query, "'"},
        {"'", EncodeSet::SpecialQuery, "%27"},
        {"?`{}", EncodeSet::Query, "?`{}"},
        {"?`{}", EncodeSet::Path, "%3F%60%7B%7D"},
        {"<>\"#`", EncodeSet::Fragment, "%3C%3E%22#%60"},
        {"/:;=@[\\]^|", EncodeSet::Path, "/:;=@[\\]^|"},
        {"/:;=@[\\]^|", EncodeSet::Userinfo, "%2F%3A%3B%3D%40%5B%5C%5D%5E%7C"},
        {"", EncodeSet::Form, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_encode(c.bytes, c.set), c.encoded) << c.bytes;
        // Starting from "x" shows that percent_encode_into adds to the string and keeps what was
        // there.
        string appended = "x";
        percent_encode_into(appended, c.bytes, c.set);
        EXPECT_EQ(appended, "x" + c.encoded) << c.bytes;
    }
    // What an encoding writes, decoding gives back (form fields with the '+' rule).
    for (const string text : {"a b+c%d", "\xE2\x9C\x93 ~*", "100% sure"}) {
        // No plus rule is needed: Unreserved writes a space as %20 and a plus as %2B, so its
        // output has no bare plus.
        EXPECT_EQ(percent_decode(percent_encode(text, EncodeSet::Unreserved)), text);
        // "a b+c%d" becomes "a+b%2Bc%25d"; without PlusSign::Space the first plus would not turn
        // back into a space.
        EXPECT_EQ(percent_decode(percent_encode(text, EncodeSet::Form), PlusSign::Space), text);
    }
}

}  // namespace
}  // namespace lumeth::net
