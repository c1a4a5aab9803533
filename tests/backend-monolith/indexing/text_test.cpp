// The pure pieces of indexing: the chunker and chunk identities, previews, the markup
// filter, the output and transcript renderings, and the vector text forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lumeth/domain/indexing/chunking.h"
#include "lumeth/domain/indexing/text_render.h"
#include "lumeth/indexing/embeddings.h"
#include "lumeth/base/crypto.h"

namespace lumeth::indexing {
namespace {

// Feeds fixed inputs to the text and vector helpers of indexing and compares the results with
// values worked out by hand; no database is involved. Most tests walk a table of cases, and this
// helper builds the long inputs that reach the size limits. The chunk tests build on each other:
// chunk_text yields offsets, trimmed text and a hash, and the identity test passes that hash on to
// compute_chunk_id.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Byte offsets into the whole input, with the end exclusive: "b" in "a\n\nb" is {3, 4}.
struct Span {
    int start;
    int end;
};

struct ChunkCase {
    std::string name;
    std::string text;
    std::vector<Span> spans;
};

// Paragraphs end at two adjacent line feeds, and a paragraph over 2048 bytes is cut into windows.
// Each window starts 1848 bytes after the last one, which leaves an overlap of 200: 0, 1848, 3696.
// An end pulled back to a space does not move the next start, so {0, 1999} is still followed by
// 1848.
TEST(Chunker, CutsParagraphsAndWindowsAtTheRightOffsets) {
    const std::string word5000 = repeat("x", 5000);
    // A space as the 50th character back from byte 2048 moves the end just after it; as
    // the 51st it is out of reach and the window is cut at 2048.
    const std::string space_50th = repeat("x", 1998) + " " + repeat("x", 3000);
    const std::string space_51st = repeat("x", 1997) + " " + repeat("x", 3000);
    // Offsets count from the start of the input, not of the paragraph: after "short\n\n" the
    // windows start at 7, 7 + 1848 = 1855 and 3703. With three-byte characters the first window
    // ends at 2046, which is 682 whole characters, because 2048 would fall inside one.
    const std::vector<ChunkCase> cases = {
        {"empty", "", {}},
        {"white space and line feeds only", " \n\n\t\n \u3000", {}},
        {"two paragraphs", "a\n\nb", {{0, 1}, {3, 4}}},
        {"third line feed leads the next piece", "a\n\n\nb", {{0, 1}, {4, 5}}},
        {"CR LF CR LF separates nothing", "a\r\n\r\nb", {{0, 6}}},
        {"surrounding spaces trimmed", "  a  ", {{2, 3}}},
        {"exactly 2048 bytes is one chunk", repeat("x", 2048), {{0, 2048}}},
        {"2049 bytes are two windows", repeat("x", 2049), {{0, 2048}, {1848, 2049}}},
        {"one unbroken word of 5000 bytes", word5000, {{0, 2048}, {1848, 3896}, {3696, 5000}}},
        {"space 50 characters back", space_50th, {{0, 1999}, {1848, 3896}, {3696, 4999}}},
        {"space 51 characters back", space_51st, {{0, 2048}, {1848, 3896}, {3696, 4998}}},
        {"three-byte characters are never split", repeat("\xE3\x81\x82", 1000), {{0, 2046}, {1848, 3000}}},
        {"ordinals count across paragraphs", "short\n\n" + word5000, {{0, 5}, {7, 2055}, {1855, 3903}, {3703, 5007}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chunks = chunk_text(c.text);
        // The loop below indexes spans by chunk, so a differing count has to stop the test here.
        ASSERT_EQ(chunks.size(), c.spans.size());
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].ordinal, static_cast<int>(i));
            EXPECT_EQ(chunks[i].start_offset, c.spans[i].start) << "chunk " << i;
            EXPECT_EQ(chunks[i].end_offset, c.spans[i].end) << "chunk " << i;
            const std::string span =
                c.text.substr(chunks[i].start_offset, chunks[i].end_offset - chunks[i].start_offset);
            // The text is the span, trimmed; the hash is the text's own.
            EXPECT_NE(span.find(chunks[i].text), std::string::npos);
            // The hash covers the trimmed text, so white space at the edges of a span does not
            // change it.
            EXPECT_EQ(chunks[i].content_hash, sha256_hex(chunks[i].text));
        }
    }
}

TEST(Chunker, WindowTextIsTrimmedWhileOffsetsKeepTheSpan) {
    // The space is byte 1998, just within reach of the cut at 2048. The input has 2099 bytes, so
    // the second window runs from 1848 to the end and keeps that space in its middle.
    const std::string text = repeat("x", 1998) + " " + repeat("y", 100);
    const auto chunks = chunk_text(text);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].end_offset, 1999);  // just after the space
    EXPECT_EQ(chunks[0].text, repeat("x", 1998));
    EXPECT_EQ(chunks[1].start_offset, 1848);
    EXPECT_EQ(chunks[1].text, text.substr(1848));
}

TEST(ChunkIdentity, DependsOnVersionOrdinalAndHash) {
    // Equal paragraphs give equal hashes, so within one version only the ordinal keeps their ids
    // apart.
    const auto a = chunk_text("same\n\nsame");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].content_hash, a[1].content_hash);
    const auto id = compute_chunk_id("v1", 0, a[0].content_hash);
    // The id is the first 32 of the 64 hex digits of the hash over version, ordinal and content
    // hash, joined by colons. Any change to this format changes the ids of all chunks.
    EXPECT_EQ(id, sha256_hex("v1:0:" + a[0].content_hash).substr(0, 32));
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // One input changes at a time, and the last line repeats the first call to show that the id
    // depends on nothing else.
    EXPECT_NE(id, compute_chunk_id("v1", 1, a[0].content_hash));
    EXPECT_NE(id, compute_chunk_id("v2", 0, a[0].content_hash));
    EXPECT_EQ(id, compute_chunk_id("v1", 0, a[0].content_hash));
}

TEST(ChunkPreview, CountsCharactersNotBytes) {
    struct Case {
        std::string text;
        std::string preview;
    };
    // The limit is 200 characters: 150 three-byte characters take 450 bytes and still come back
    // whole. The dots are added on top of the 200.
    const std::vector<Case> cases = {
        {repeat("a", 200), repeat("a", 200)},
        {repeat("a", 201), repeat("a", 200) + "..."},
        {repeat("\xE3\x81\x82", 150), repeat("\xE3\x81\x82", 150)},
        {repeat("\xE3\x81\x82", 250), repeat("\xE3\x81\x82", 200) + "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(text_preview(c.text), c.preview);
    // The estimate is a quarter of the length, rounded up: 5 gives 2 and 4 gives 1.
    EXPECT_EQ(token_count_estimate("abcde"), 2);
    EXPECT_EQ(token_count_estimate("abcd"), 1);
}

TEST(MarkupFilter, ReplacesTagsBySingleSpaces) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A tag becomes a space only if the output does not already end in one. In "a <b <i>c" the
    // first < meets another < before any >, so it stays as text; <i> then follows a space and adds
    // nothing.
    const std::vector<Case> cases = {
        {"<p>Hi</p>", " Hi "},          // a leading tag on an empty output gives a space
        {"a<b>c", "a c"},               // a tag between two words leaves one space
        {"a <b>c", "a c"},              // a tag right after a space adds none
        {"a<b> c", "a  c"},             // the space after a closing tag stays
        {"x > y", "x > y"},             // a stray > is text
        {"a < b and more", "a < b and more"},  // a < before a blank is text
        {"a<b and more", "a<b and more"},      // a < that no > closes is text
        {"1<2 and 3>2", "1<2 and 3>2"},        // a digit opens no tag
        {"a <b <i>c", "a <b c"},               // a < before the next < is text; the tag after it goes
        {"<!-- c -->x</x>", " x "},            // comments and closing tags are tags
        {"<?xml v?>y", " y"},                  // and processing instructions
        {"end<", "end<"},                      // a < at the end is text
        {"&amp;\nline", "&amp;\nline"}         // entities and line feeds stay
    };
    for (const auto& c : cases) EXPECT_EQ(strip_markup_tags(c.in), c.out) << c.in;
}

TEST(OutputText, RendersThePartsThatAreNotBlank) {
    std::string tags25 = "[";
    for (int i = 0; i < 25; ++i) tags25 += (i ? "," : "") + std::string("\"t") + std::to_string(i) + "\"";
    tags25 += "]";
    // Only the first 20 tags, t0 to t19, are expected from the 25 given.
    std::string expected_tags = "Tags:\n";
    for (int i = 0; i < 20; ++i) expected_tags += (i ? ", " : "") + std::string("t") + std::to_string(i);
    std::string outline50 = "[";
    for (int i = 0; i < 50; ++i)
        outline50 += (i ? "," : "") + std::string("{\"title\":\"s") + std::to_string(i) + "\"}";
    outline50 += "]";

    struct Case {
        std::string name;
        std::string title;
        std::optional<std::string> goal, tags, body, outline;
        std::string text;
    };
    // Tags are taken whole or not at all: the number in ["a",1] drops the section. Outline items
    // are judged one by one, so those without a usable title are skipped and the others stay.
    const std::vector<Case> cases = {
        {"title only", "  Plan  ", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Plan"},
        {"tags that are not JSON", "T", std::nullopt, "not json", std::nullopt, std::nullopt, "T"},
        {"tags that are an object", "T", std::nullopt, R"({"a":1})", std::nullopt, std::nullopt, "T"},
        {"tags with a number", "T", std::nullopt, R"(["a",1])", std::nullopt, std::nullopt, "T"},
        {"25 tags keep 20", "T", std::nullopt, tags25, std::nullopt, std::nullopt, "T\n\n" + expected_tags},
        {"blank tags skipped", "T", std::nullopt, R"([" a ", " ", "b"])", std::nullopt, std::nullopt,
         "T\n\nTags:\na, b"},
        {"outline items", "T", std::nullopt, std::nullopt, std::nullopt,
         R"([{"title":"A","description":" d "},{"title":" "},{"x":1},"s",{"title":"B","description":" "}])",
         "T\n\nOutline:\n- A: d\n- B"},
        {"all parts", "T", " g ", R"(["x"])", " body ", R"([{"title":"A"}])",
         "T\n\nGoal:\ng\n\nTags:\nx\n\nOutline:\n- A\n\nBody:\nbody"},
    };
    for (const auto& c : cases) {
        // The body is passed before the outline but rendered after it, as the last case shows.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_output_text(c.title, c.goal, c.tags, c.body, c.outline), c.text);
    }
    const auto long_outline = render_output_text("T", std::nullopt, std::nullopt, std::nullopt, outline50);
    // Items count from s0, so s39 is the 40th and last one kept.
    EXPECT_NE(long_outline.find("- s39"), std::string::npos);
    EXPECT_EQ(long_outline.find("- s40"), std::string::npos);
}

TEST(TranscriptText, RendersMessagesWithContent) {
    // A blank title with nothing else gives an empty string, not a lone heading.
    EXPECT_EQ(render_session_transcript("  ", std::nullopt, std::nullopt, {}), "");
    // The system message and the blank assistant message must both be missing from the transcript.
    const std::vector<TranscriptMessage> messages = {
        {"user", " Hello "}, {"system", "hidden"}, {"assistant", "  "}, {"assistant", "Hi there"}};
    EXPECT_EQ(render_session_transcript("Topic", "analysis", " sum ", messages),
              "Session Topic:\nTopic\n\nPurpose:\nanalysis\n\nOutput Summary:\nsum\n\nTranscript:\nUser: Hello\n"
              "Assistant: Hi there");
}

TEST(VectorText, WritesShortestFloatsAndNullForNonFinite) {
    EXPECT_EQ(*vector_to_json_text(std::vector<float>{}), "[]");
    // JSON has no NaN or infinity, so null holds the place and later elements keep their
    // positions. Whole numbers keep their ".0".
    EXPECT_EQ(*vector_to_json_text(std::vector<float>{1.0f, 0.5f, std::nanf("")}), "[1.0,0.5,null]");
    EXPECT_EQ(*vector_to_json_text(std::vector<float>{0.1f, -2.0f, std::numeric_limits<float>::infinity()}),
              "[0.1,-2.0,null]");
}

// Padding with zeros leaves the distance between two vectors of the same original width unchanged,
// whereas cutting a longer one would lose data.
TEST(VectorWidth, PadsShortVectorsAndRefusesLongOnes) {
    auto padded = fit_vector(std::vector<float>(768, 1.0f));
    ASSERT_TRUE(padded);
    ASSERT_EQ(padded->size(), kVectorDimensions);
    // Index 767 is the last value given and 768 the first zero added.
    EXPECT_EQ((*padded)[767], 1.0f);
    EXPECT_EQ((*padded)[768], 0.0f);
    auto refused = fit_vector(std::vector<float>(2048, 1.0f));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Embedding has 2048 dimensions; at most 1536 are supported");
}

// A missing project and a blank one must give the same scope, or their rows would be filed under
// different names.
TEST(ProjectScope, TrimsOrFallsBackToGlobal) {
    EXPECT_EQ(project_scope_text(std::nullopt), "global");
    EXPECT_EQ(project_scope_text(std::string("   ")), "global");
    EXPECT_EQ(project_scope_text(std::string(" p1 ")), "p1");
}

}  // namespace
}  // namespace lumeth::indexing
