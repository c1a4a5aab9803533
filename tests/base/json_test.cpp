/*
 * Checks the JSON layer in both directions: text to value, value to record, and back to text.
 * Parsing yields a document that holds the value together with the pointers of repeated members;
 * the value keeps just the last of them, so the record decoder needs the pointers to refuse a
 * repeated field. The demo records supply required, optional, nested and omittable fields for
 * decoding and encoding. Many checks compare error texts or dumped text literally, so wording,
 * positions and member order are part of what they hold fixed.
 */
#include <gtest/gtest.h>

#include "lumeth/base/json.h"

namespace demo {
// Nested in Outer to show that a missing or repeated field is also reported from one level down,
// by its bare name and without a path.
struct Inner {
    std::string name;
    std::optional<std::int64_t> size;
};
// The order of the names is the order in which fields are written.
LUMETH_RECORD(Inner, name, size)

struct Outer {
    std::string title;
    // Null and absent both decode; when empty it is written as null.
    std::optional<std::string> body;
    std::vector<std::string> tags;
    std::uint32_t count = 0;
    std::optional<Inner> inner;
    // Unlike an optional, it is left out of the output altogether when unset.
    lumeth::Omittable<bool> flag;
};
LUMETH_RECORD(Outer, title, body, tags, count, inner, flag)
}  // namespace demo

namespace lumeth {
namespace {

TEST(Json, StrictParserRecordsDuplicateMembers) {
    auto doc = parse_json_document(R"({"a":1,"b":{"c":1,"c":2},"a":3})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->value["a"], 3);
    EXPECT_EQ(doc->value["b"]["c"], 2);
    // Pointers reach into nested objects: the second "c" inside "b" is recorded as /b/c, though
    // "b" itself occurs once.
    EXPECT_EQ(doc->duplicates.pointers(), (std::set<std::string>{"/a", "/b/c"}));
    EXPECT_EQ(dump_json(doc->value), R"({"a":3,"b":{"c":2}})");
}

TEST(Json, DuplicateMembersAreFoundByPointer) {
    struct Case {
        const char* input;
        std::set<std::string> duplicates;
        std::vector<std::string> absent;  // pointers that must not be found
    };
    // In a JSON pointer a slash within a name is written ~1 and a tilde ~0, so the member "a/b" is
    // /a~1b. That case also shows that a repeat inside a value is still recorded when the value
    // itself is replaced later. With empty names, // is the repeated inner member and / the outer
    // one, which occurs once.
    const Case cases[] = {
        {R"({"a":1,"a":2})", {"/a"}, {"", "/", "/b", "/a/0", "a"}},
        {R"([{"x":1},{"x":1,"x":2}])", {"/1/x"}, {"/0/x", "/1"}},
        {R"({"a/b":{"m~n":0,"m~n":1},"a/b":2})", {"/a~1b", "/a~1b/m~0n"}, {"/a/b", "/a~1b/m~n", "/a~2b"}},
        {R"({"":{"":0,"":1}})", {"//"}, {"/"}},
        {R"({"deep":[[[{"k":0,"k":0}]]],"other":{"k":0}})", {"/deep/0/0/0/k"}, {"/other/k", "/deep/0/0/0"}},
        {R"({"a":1,"b":2})", {}, {"/a", "/b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto doc = parse_json_document(c.input);
        ASSERT_TRUE(doc) << doc.error();
        EXPECT_EQ(doc->duplicates.pointers(), c.duplicates);
        // Sizes are compared separately because the set of pointers could not show an entry held
        // twice.
        EXPECT_EQ(doc->duplicates.size(), c.duplicates.size());
        for (const auto& p : c.duplicates) EXPECT_TRUE(doc->duplicates.contains(p)) << p;
        for (const auto& p : c.absent) EXPECT_FALSE(doc->duplicates.contains(p)) << p;
    }
}

TEST(Json, RepeatedMembersKeepTheirFirstPlaceAndLastValue) {
    auto doc = parse_json_document(R"({"b":1,"a":2,"b":3,"c":{"y":0,"x":1,"y":2},"a":4})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(dump_json(doc->value), R"({"b":3,"a":4,"c":{"y":2,"x":1}})");

    // A wide object keeps every member in order; its reading does not look members up one
    // by one (the figures are in bench_http_nesting).
    std::string wide = "{";
    for (int i = 0; i < 50'000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    // A second k7 comes after 50,000 distinct members: the size stays 50,000, and k7 keeps its
    // eighth place but takes the new value.
    wide += R"(,"k7":"again"})";
    auto big = parse_json_document(wide);
    ASSERT_TRUE(big);
    ASSERT_EQ(big->value.size(), 50'000u);
    int expected = 0;
    for (const auto& [key, value] : big->value.items()) {
        // ASSERT stops at the first member out of place instead of reporting thousands.
        ASSERT_EQ(key, "k" + std::to_string(expected));
        ++expected;
    }
    EXPECT_EQ(big->value["k7"], "again");
    EXPECT_EQ(big->duplicates.pointers(), (std::set<std::string>{"/k7"}));
}

TEST(Json, NestingIsBoundedAtTheDocumentedDepth) {
    auto nested = [](std::size_t depth, char open, char close, std::string_view leaf) {
        std::string text;
        // An array level adds one character and an object level five, which is why the same depth
        // gives different error columns below.
        for (std::size_t i = 0; i < depth; ++i) text += open == '{' ? std::string(R"({"a":)") : std::string(1, open);
        text += leaf;
        text += std::string(depth, close);
        return text;
    };
    struct Case {
        std::string name;
        std::string input;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"arrays at the bound", nested(kMaxJsonDepth, '[', ']', "1"), ""},
        {"objects at the bound", nested(kMaxJsonDepth, '{', '}', "1"), ""},
        {"arrays one deeper", nested(kMaxJsonDepth + 1, '[', ']', "1"),
         "recursion limit exceeded at line 1 column 129"},
        {"objects one deeper", nested(kMaxJsonDepth + 1, '{', '}', "1"),
         "recursion limit exceeded at line 1 column 641"},
        {"brackets inside strings do not count", "[\"[[{\",\n" + nested(kMaxJsonDepth, '[', ']', "0") + "]",
         "recursion limit exceeded at line 2 column 128"},
        {"ten thousand arrays", nested(10'000, '[', ']', ""), "recursion limit exceeded at line 1 column 129"},
        {"a hundred thousand, never closed", std::string(100'000, '['),
         "recursion limit exceeded at line 1 column 129"},
        {"a syntax error before the bound is reported as such", "[[[}" + std::string(200, '['), "expected value at line 1 column 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = parse_json_document(c.input);
        if (c.error.empty()) {
            EXPECT_TRUE(doc) << doc.error();
        } else {
            ASSERT_FALSE(doc);
            // Matches the start of the message, so the parser may add detail after the position.
            EXPECT_EQ(doc.error().rfind(c.error, 0), 0u) << doc.error();
        }
    }
}

TEST(Json, ParseErrorsCarryPositionWithoutLibraryPrefix) {
    auto bad = parse_json("{\"a\":");
    ASSERT_FALSE(bad);
    // The nlohmann library starts its messages with this tag; callers should see the text without
    // it.
    EXPECT_EQ(bad.error().find("[json.exception"), std::string::npos);
    EXPECT_NE(bad.error().find("line 1"), std::string::npos);
    EXPECT_FALSE(parse_json("\"\xff\""));  // invalid UTF-8 is refused
}

TEST(Json, DumpReplacesInvalidUtf8AndKeepsOrder) {
    Json j = Json::object();
    j["z"] = std::string("a\xffz");
    j["a"] = "é\n\"";
    // The stray byte becomes U+FFFD (EF BF BD) instead of making the dump fail. A valid é is
    // written as it is, while the newline and the quote are escaped.
    EXPECT_EQ(dump_json(j), "{\"z\":\"a\xEF\xBF\xBDz\",\"a\":\"é\\n\\\"\"}");
}

// Widened to double, 0.7f would print as 0.699999988079071; the shortest digits that identify the
// float are wanted. A whole number keeps its ".0" and so stays a floating-point value.
TEST(Json, Float32IsWrittenShortest) {
    EXPECT_EQ(dump_json(json_float32(0.7f)), "0.7");
    EXPECT_EQ(dump_json(json_float32(60.0f)), "60.0");
    EXPECT_EQ(dump_json(json_float32(0.15f)), "0.15");
}

TEST(Json, RecordDecoding) {
    struct Case {
        const char* input;
        const char* error;  // nullptr: decodes
    };
    // A record may also come as an array, read by field order: "t" is the title, "b" the body,
    // ["x"] the tags and 2 the count, with the trailing inner and flag left out. Repeats matter
    // for known fields; an unknown member is ignored even when it occurs twice. A negative count
    // is a wrong value, a fractional one a wrong type.
    const Case cases[] = {
        {R"({"title":"t","tags":[],"count":1})", nullptr},
        {R"({"title":"t","body":null,"tags":["x"],"count":0,"unknown":{"deep":1}})", nullptr},
        {R"(["t", "b", ["x"], 2])", nullptr},
        {R"({"tags":[],"count":1})", "missing field `title`"},
        {R"({"title":5,"tags":[],"count":1})", "invalid type: integer `5`, expected a string"},
        {R"({"title":null,"tags":[],"count":1})", "invalid type: null, expected a string"},
        {R"({"title":"t","tags":[],"count":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"title":"t","tags":[],"count":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"title":"t","title":"u","tags":[],"count":1})", "duplicate field `title`"},
        {R"({"title":"t","tags":[],"count":1,"inner":{"size":3}})", "missing field `name`"},
        {R"({"title":"t","tags":[],"count":1,"inner":{"name":"n","name":"m"}})", "duplicate field `name`"},
        {R"({"title":"t","tags":[],"count":1,"unknown":1,"unknown":2})", nullptr},
        {R"("text")", "invalid type: string \"text\", expected struct Outer"},
    };
    for (const auto& c : cases) {
        auto doc = parse_json_document(c.input);
        // Each input is well-formed JSON, repeated members included, so any refusal comes from the
        // decoding step.
        ASSERT_TRUE(doc) << c.input;
        auto decoded = decode_json<demo::Outer>(*doc);
        if (c.error) {
            ASSERT_FALSE(decoded) << c.input;
            EXPECT_EQ(decoded.error(), c.error) << c.input;
        } else {
            EXPECT_TRUE(decoded) << c.input << ": " << (decoded ? "" : decoded.error());
        }
    }
}

TEST(Json, RecordEncodingKeepsFieldOrderAndOmitsOmittable) {
    // The last initializer leaves flag unset, so the expected text has no flag at all, while the
    // empty body appears as null.
    demo::Outer o{"t", std::nullopt, {"a"}, 2, demo::Inner{"n", 5}, {}};
    EXPECT_EQ(dump_json(encode_json(o)),
              R"({"title":"t","body":null,"tags":["a"],"count":2,"inner":{"name":"n","size":5}})");
    o.flag = true;
    // The expected tail is 12 characters long, which shows that flag is written last, in its
    // declared place.
    EXPECT_EQ(dump_json(encode_json(o)).substr(dump_json(encode_json(o)).size() - 12), R"("flag":true})");
}

}  // namespace
}  // namespace lumeth

namespace lumeth {
namespace {

TEST(JsonCanonical, SortedMembersAtEveryDepth) {
    const Json value = Json::parse(R"({"b":[{"z":1,"y":{"é":1,"e":2}}],"a":null,"B":"x"})");
    // Names sort by their bytes: "B" before "a", and "é", whose first byte is C3, after "e". The
    // sorting also reaches objects inside arrays.
    EXPECT_EQ(dump_json(sorted_members(value)), R"({"B":"x","a":null,"b":[{"y":{"e":2,"é":1},"z":1}]})");
    // A value that is neither object nor array comes back unchanged.
    EXPECT_EQ(sorted_members(Json(3)), Json(3));
}

}  // namespace
}  // namespace lumeth
