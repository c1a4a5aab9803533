#include <gtest/gtest.h>

#include "lumeth/base/json.h"

namespace demo {
struct Inner {
    std::string name;
    std::optional<std::int64_t> size;
};
LUMETH_RECORD(Inner, name, size)

struct Outer {
    std::string title;
    std::optional<std::string> body;
    std::vector<std::string> tags;
    std::uint32_t count = 0;
    std::optional<Inner> inner;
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
    EXPECT_EQ(doc->duplicates, (std::set<std::string>{"/a", "/b/c"}));
    EXPECT_EQ(dump_json(doc->value), R"({"a":3,"b":{"c":2}})");
}

TEST(Json, ParseErrorsCarryPositionWithoutLibraryPrefix) {
    auto bad = parse_json("{\"a\":");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().find("[json.exception"), std::string::npos);
    EXPECT_NE(bad.error().find("line 1"), std::string::npos);
    EXPECT_FALSE(parse_json("\"\xff\""));  // invalid UTF-8 is refused
}

TEST(Json, DumpReplacesInvalidUtf8AndKeepsOrder) {
    Json j = Json::object();
    j["z"] = std::string("a\xffz");
    j["a"] = "é\n\"";
    EXPECT_EQ(dump_json(j), "{\"z\":\"a\xEF\xBF\xBDz\",\"a\":\"é\\n\\\"\"}");
}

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
    demo::Outer o{"t", std::nullopt, {"a"}, 2, demo::Inner{"n", 5}, {}};
    EXPECT_EQ(dump_json(encode_json(o)),
              R"({"title":"t","body":null,"tags":["a"],"count":2,"inner":{"name":"n","size":5}})");
    o.flag = true;
    EXPECT_EQ(dump_json(encode_json(o)).substr(dump_json(encode_json(o)).size() - 12), R"("flag":true})");
}

}  // namespace
}  // namespace lumeth
