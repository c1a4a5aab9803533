// The output records without a database: the kind and status parsers, the compact
// writers and strict readers of citations and outlines, and the member order of the
// version and output objects.
#include <gtest/gtest.h>

#include "lumeth/backend/services/outputs/records.h"
#include "lumeth/backend/services/outputs/rows.h"

namespace lumeth::outputs {
namespace {

// The accepted spellings fold onto three kinds: short, memo and brief give Short, standard and
// article give Standard, deep and report give Deep. Letter case is ignored, but one space on
// either side already makes the text unknown, as do the empty string and "essay".
TEST(OutputRecords, KindParserTakesAliasesInAnyCaseButNoWhitespace) {
    struct Case {
        const char* text;
        std::optional<OutputType> type;
    };
    const Case cases[] = {
        {"short", OutputType::Short},      {"Memo", OutputType::Short},
        {"BRIEF", OutputType::Short},      {"standard", OutputType::Standard},
        {"Article", OutputType::Standard}, {"deep", OutputType::Deep},
        {"REPORT", OutputType::Deep},      {" short", std::nullopt},
        {"short ", std::nullopt},          {"", std::nullopt},
        {"essay", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_output_type(c.text), c.type) << c.text;
}

// A space in front is enough to turn "complete" into no status, so a caller that wants padded text
// accepted has to trim it first.
TEST(OutputRecords, StatusParserLowerCasesWithoutTrimming) {
    struct Case {
        const char* text;
        std::optional<OutputStatus> status;
    };
    const Case cases[] = {
        {"draft", OutputStatus::Draft},
        {"Generating", OutputStatus::Generating},
        {"COMPLETE", OutputStatus::Complete},
        {" complete", std::nullopt},
        {"done", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_output_status(c.text), c.status) << c.text;
}

// Absent optional members are treated in two ways. An absent number, doc_version_id, chunk_id or
// doc_type is left out of the citation, while an absent anchor_id, or an absent description of an
// outline item, is written as null.
TEST(OutputRecords, WritersAreCompactWithTheirOmissions) {
    Citation bare{"c1", {}, "d1", "Title", "snip", std::nullopt, {}, {}, {}};
    Citation full{
        "c2", 2, "d2", "T\"2", "s", std::string("a"), std::string("v"), std::string("k"), std::string("note")};
    EXPECT_EQ(*citations_to_json({bare, full}),
              R"([{"id":"c1","doc_id":"d1","title":"Title","snippet":"snip","anchor_id":null},)"
              R"({"id":"c2","number":2,"doc_id":"d2","title":"T\"2","snippet":"s","anchor_id":"a",)"
              R"("doc_version_id":"v","chunk_id":"k","doc_type":"note"}])");
    EXPECT_EQ(*citations_to_json({}), "[]");
    // The value form must equal the parsed text form, so a member added to one citation writer has
    // to be added to the other as well.
    EXPECT_EQ(citations_to_value({bare}), parse_json(*citations_to_json({bare})).value());
    EXPECT_EQ(*outline_to_json({OutlineItem{"o1", "Intro", 1, std::nullopt}, OutlineItem{"o2", "Body", 2, "why"}}),
              R"([{"id":"o1","title":"Intro","level":1,"description":null},)"
              R"({"id":"o2","title":"Body","level":2,"description":"why"}])");
    // Tags are written as given: order and duplicates stay.
    EXPECT_EQ(tags_to_json({"a", "a", "b c"}), R"(["a","a","b c"])");
}

// One bad item refuses the whole list; the readers never hand back the items that were good.
TEST(OutputRecords, ReadersAreStrictAboutTheWholeList) {
    struct Case {
        const char* name;
        const char* text;
        bool outline;  // else citations
        bool ok;
    };
    // A level must be a plain integer within 32 bits: 2147483648 is one above the largest signed
    // value, and 2.0 fails although it is whole. No narrower range is enforced, so 0 and 7 pass. A
    // known member given twice fails, but the unknown member "x" may repeat and may hold nested
    // values. Null counts as absent for the optional number and is refused for the required
    // doc_id.
    const Case cases[] = {
        {"outline read back", R"( [{"id":"a","title":"t","level":0}] )", true, true},
        {"level 7 passes", R"([{"id":"a","title":"t","level":7,"description":null}])", true, true},
        {"level 2.0 fails", R"([{"id":"a","title":"t","level":2.0}])", true, false},
        {"level as text fails", R"([{"id":"a","title":"t","level":"2"}])", true, false},
        {"level beyond 32 bits fails", R"([{"id":"a","title":"t","level":2147483648}])", true, false},
        {"title twice fails", R"([{"id":"a","title":"t","title":"u","level":1}])", true, false},
        {"unknown members skipped", R"([{"id":"a","x":{"y":[1]},"title":"t","level":1,"x":2}])", true, true},
        {"trailing text fails", R"([{"id":"a","title":"t","level":1}] x)", true, false},
        {"not an array fails", R"({"id":"a","title":"t","level":1})", true, false},
        {"citation read back", R"([{"id":"c","doc_id":"d","title":"t","snippet":"s"}])", false, true},
        {"citation null number is absent", R"([{"id":"c","number":null,"doc_id":"d","title":"t","snippet":"s"}])",
         false, true},
        {"one citation lacking snippet fails all",
         R"([{"id":"c","doc_id":"d","title":"t","snippet":"s"},{"id":"c2","doc_id":"d","title":"t"}])", false, false},
        {"required null fails", R"([{"id":"c","doc_id":null,"title":"t","snippet":"s"}])", false, false},
        {"number with exponent fails", R"([{"id":"c","number":1e0,"doc_id":"d","title":"t","snippet":"s"}])", false,
         false},
    };
    for (const auto& c : cases) {
        const bool ok = c.outline ? parse_outline_json(c.text).has_value() : parse_citations_json(c.text).has_value();
        EXPECT_EQ(ok, c.ok) << c.name;
    }
    // This round trip shows what survives reading: the unknown member "extra" is dropped, the
    // absent number stays out, and the absent anchor_id comes back as an explicit null.
    auto citations = parse_citations_json(R"([{"id":"c","doc_id":"d","title":"t","snippet":"s","extra":1}])");
    ASSERT_TRUE(citations);
    EXPECT_FALSE((*citations)[0].number);
    EXPECT_FALSE((*citations)[0].anchor_id);
    EXPECT_EQ(*citations_to_json(*citations),
              R"([{"id":"c","doc_id":"d","title":"t","snippet":"s","anchor_id":null}])");
}

// Unlike the strict readers, building an object from a stored row never fails here; a value that
// cannot be read gives way to a default.
TEST(OutputRecords, StoredRowsReadLeniently) {
    OutputRow row{"o1", "v1", std::nullopt, "short", "T", std::nullopt, "not json", "complete", "c", "u"};
    const OutputWithLatestVersion output = output_from_row(row);
    EXPECT_EQ(output.output_id, output.doc_id);
    EXPECT_TRUE(output.tags.empty());
    EXPECT_EQ(output.status, OutputStatus::Complete);
    // An unknown kind falls back to Standard.
    row.output_type = "mystery";
    row.status = "Generating";
    // One element that is not a string empties the whole tag list; "x" is not kept on its own.
    row.tags = R"(["x",1])";
    EXPECT_EQ(output_from_row(row).output_type, OutputType::Standard);
    EXPECT_EQ(output_from_row(row).status, OutputStatus::Generating);
    EXPECT_TRUE(output_from_row(row).tags.empty());
    // An unknown status falls back to Draft, even though the word resembles a completed state.
    row.status = "finished";
    EXPECT_EQ(output_from_row(row).status, OutputStatus::Draft);

    // The stored citation has only an id, so the strict reader refuses the list and the version
    // ends up with no citations, while the readable outline is kept.
    const OutputVersion version =
        version_from_row({"v1", 3, R"([{"id":"o","title":"t","level":1}])", std::nullopt, R"([{"id":"c"}])",
                          std::nullopt, std::nullopt, R"({"a":1})", "now"});
    EXPECT_EQ(version.outline.size(), 1u);
    EXPECT_TRUE(version.citations.empty());
    const Json j = encode_json(version);
    // The metadata is carried as text, not as nested JSON, which is why its quotes appear escaped.
    // An absent body is written as null.
    EXPECT_EQ(dump_json(j), R"({"version_id":"v1","version_number":3,"outline":[{"id":"o","title":"t","level":1,)"
                            R"("description":null}],"body":null,"citations":[],"metadata_json":"{\"a\":1}",)"
                            R"("created_at":"now"})");
}

}  // namespace
}  // namespace lumeth::outputs
