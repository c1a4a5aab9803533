// A note's body as it is chunked and searched: the editor's HTML read as the text it shows
// (blocks on their own lines, paragraphs apart, references decoded, no markup left), other
// bodies as they are, and markup past the parse limits as its tag-stripped text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumeth/backend/services/note_text.h"
#include "lumeth/domain/indexing/chunking.h"

namespace lumeth::notes {
namespace {

using Texts = std::vector<std::string>;

// Gathers the chunk texts in order and checks each chunk's offsets on the way. They are byte
// positions, as substr counts bytes: "café" takes five.
Texts chunk_texts(const std::string& text) {
    Texts out;
    for (const auto& chunk : indexing::chunk_text(text)) {
        // Offsets count in the text the chunks came from: the span is the chunk.
        EXPECT_EQ(text.substr(static_cast<std::size_t>(chunk.start_offset),
                              static_cast<std::size_t>(chunk.end_offset - chunk.start_offset)),
                  chunk.text);
        out.push_back(chunk.text);
    }
    return out;
}

// Each body is taken through both steps, HTML to text and text to chunks, since the blank lines
// the first step writes are where the second one splits.
TEST(NoteText, EditorHtmlReadsAsItsTextAndChunksByParagraph) {
    struct Case {
        const char* name;
        std::string body;
        std::string text;
        Texts chunks;
    };
    // A blank line parts chunks, while a single line break stays inside one. In "line breaks", one
    // br gives "one\ntwo" and two in a row give a blank line, so two paragraphs yield three
    // chunks. List items and table cells end with a single break and so stay together, while
    // paragraphs in a quote are set apart.
    const Case cases[] = {
        {"heading, paragraph and list",
         "<h2>Weekly</h2><p>Turn the <strong>compost</strong> heap every week.</p><ul><li><p>Keep it damp</p></li>"
         "<li><p>Add greens &amp; browns</p></li></ul>",
         "Weekly\n\nTurn the compost heap every week.\n\nKeep it damp\nAdd greens & browns",
         {"Weekly", "Turn the compost heap every week.", "Keep it damp\nAdd greens & browns"}},
        {"inline marks join without a space", "<p><em>W</em>eekly <a href=\"https://x.test\">link</a>s</p>",
         "Weekly links", {"Weekly links"}},
        {"line breaks", "<p>one<br>two<br><br>three</p><p>four</p>", "one\ntwo\n\nthree\n\nfour",
         {"one\ntwo", "three", "four"}},
        {"quotes with paragraphs", "<blockquote><p>First said.</p><p>Then said.</p></blockquote><p>After.</p>",
         "First said.\n\nThen said.\n\nAfter.", {"First said.", "Then said.", "After."}},
        {"table cells end their lines",
         "<table><tbody><tr><th><p>Plant</p></th><th><p>Water</p></th></tr><tr><td><p>Fern</p></td><td><p>Daily</p>"
         "</td></tr></tbody></table><p>Next</p>",
         "Plant\nWater\nFern\nDaily\n\nNext", {"Plant\nWater\nFern\nDaily", "Next"}},
        {"code keeps its lines", "<p>Run:</p><pre><code>make\nmake test</code></pre><p>Done.</p>",
         "Run:\n\nmake\nmake test\n\nDone.", {"Run:", "make\nmake test", "Done."}},
        {"nested lists stay one paragraph",
         "<ul><li><p>Tools</p><ul><li><p>Fork</p></li><li><p>Spade</p></li></ul></li></ul><h3>Later</h3>",
         "Tools\nFork\nSpade\n\nLater", {"Tools\nFork\nSpade", "Later"}},
        {"task list", "<ul data-type=\"taskList\"><li data-checked=\"true\"><label><input type=\"checkbox\" checked>"
                      "<span></span></label><div><p>Buy seeds</p></div></li></ul>",
         "Buy seeds", {"Buy seeds"}},
        {"references, spaces and empty paragraphs",
         "<p>caf&eacute; &lt;b&gt; &quot;x&quot; &#8212;&nbsp;y</p><p></p><p>  spaced \n out  </p>",
         "caf\xC3\xA9 <b> \"x\" \xE2\x80\x94 y\n\nspaced out", {"caf\xC3\xA9 <b> \"x\" \xE2\x80\x94 y", "spaced out"}},
        {"markup between blocks is no text", "<p>a</p>\n  <hr>\n  <p>b</p>", "a\n\nb", {"a", "b"}},
        {"scripts, styles and images", "<p>x<script>alert(1)</script><style>p{}</style><img src=\"i.png\" alt=\"a "
                                       "photo\"></p>",
         "xa photo", {"xa photo"}},
        {"a body cut inside a tag", "<p>Kept text</p><p class=\"unfinished", "Kept text", {"Kept text"}},
        {"markdown and plain bodies stay as they are", "# Title\n\nSome *text* with <b>html</b>.",
         "# Title\n\nSome *text* with <b>html</b>.", {"# Title", "Some *text* with <b>html</b>."}},
        {"leading white space before the markup", "\n  <p>Indented</p>", "Indented", {"Indented"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = note_body_text(c.body);
        // Compared on its own before chunking, so a failure shows which of the two steps went
        // wrong.
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(chunk_texts(text), c.chunks);
        // An excerpt is the start of the same text.
        EXPECT_EQ(note_body_excerpt(c.body), text);
    }
}

TEST(NoteText, WhichBodiesAreHtml) {
    struct Case {
        std::string body;
        bool html;
    };
    // What counts is how the body starts. After any white space there must be a complete tag with
    // a known name, in either case. So "<note>" is no HTML, nor is "x <p>y</p>", where text comes
    // first, nor "<p" and "<pre", which are not closed. A missing end tag does not matter, as
    // "<ul><li>x" shows.
    const Case cases[] = {
        {"<p>x</p>", true},     {"  \n<H2 class=\"a\">x</H2>", true}, {"<br/>x", true},   {"<ul><li>x", true},
        {"<section>x", true},   {"<article id=a>", true},             {"x <p>y</p>", false}, {"# Title", false},
        {"<note>x</note>", false}, {"<pre", false},                    {"", false},          {"<p", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_html_body(c.body), c.html) << c.body;
}

TEST(NoteText, LongAndHostileBodies) {
    // An excerpt reads only the start of a long body.
    std::string body;
    // Long enough for the excerpt to stop before the end; for the short bodies above it equals the
    // whole text.
    for (int i = 0; i < 2000; ++i) body += "<p>Paragraph " + std::to_string(i) + " of the long note.</p>";
    const std::string text = note_body_text(body);
    const std::string excerpt = note_body_excerpt(body);
    // The excerpt's last line is dropped before comparing, because its input may end in the middle
    // of a paragraph and leave that line incomplete.
    EXPECT_TRUE(text.starts_with(excerpt.substr(0, excerpt.rfind('\n'))));
    EXPECT_LT(excerpt.size(), text.size());
    // The last paragraph must be there, so the full reading does not share the excerpt's limit.
    EXPECT_NE(text.find("Paragraph 1999 of the long note."), std::string::npos);

    // Markup that would take the parser minutes (one element with 100,000 attributes, or
    // elements nested 100,000 deep) reads as its tag-stripped text.
    std::string crowded = "<p";
    // Every attribute has its own name, a0 to a99999, so none is a duplicate that a parser could
    // drop.
    for (int i = 0; i < 100'000; ++i) crowded += " a" + std::to_string(i) + "=\"1\"";
    crowded += ">Crowded &amp; kept</p><p>Second</p>";
    // In the stripped form references are still decoded, but blocks lose their line breaks: a
    // single space stands where parsed paragraphs would have a blank line between them.
    EXPECT_EQ(note_body_text(crowded), "Crowded & kept Second");
    std::string deep;
    // The elements are left open, so each one nests inside the one before.
    for (int i = 0; i < 100'000; ++i) deep += "<div>";
    deep += "Deep text";
    // The fallback takes in the whole body, not just the deep part: "Top" is an ordinary
    // paragraph, yet only a space follows it.
    EXPECT_EQ(note_body_text("<p>Top</p>" + deep), "Top Deep text");
}

}  // namespace
}  // namespace lumeth::notes
