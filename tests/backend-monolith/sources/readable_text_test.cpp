// Readable text of fetched pages: the selector engine and serialiser over the parsed tree,
// the content selectors with their block filters, the whole-page fallback, the meta
// description, the extractor's own choice of article, and the text of an embedded post.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lumeth/backend/services/urls/html.h"
#include "lumeth/backend/services/urls/page_content.h"
#include "lumeth/backend/services/urls/readability.h"
#include "lumeth/base/unicode.h"

namespace lumeth::urls {
namespace {

// Joins the copies with nothing between them, so a caller that needs separate words puts a
// trailing space in the piece. With n at 0 the result is empty.
std::string repeat(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// A sentence of exactly `bytes` bytes (at least 12), without boilerplate words.
std::string sentence(std::size_t bytes, char fill = 'x') {
    // The opening is 12 bytes long, so sentence(30) adds 18 fill characters. The fill is one
    // unbroken word, which keeps the length unchanged when white space is collapsed; the length
    // tests below depend on that.
    std::string out = "Plain words ";
    while (out.size() < bytes) out += fill;
    // Cuts nothing at 12 bytes or more; a smaller size would shorten the opening words.
    return out.substr(0, bytes);
}

TEST(HtmlSelectors, MatchLikeCss) {
    // One tree serves the whole table. The main element has two classes that differ in case, a
    // section carries the role main without being a main element, and each paragraph has a
    // different text, so the joined texts show which nodes matched.
    const auto doc = html::Document::parse(
        "<html><body><main id='m' class='Wide main'><article data-kind='news item' lang='en-GB'><p>one</p>"
        "<p class='x'>two</p><div><p>deep</p></div></article><section role=\"main\"><p>three</p></section></main>"
        "<ul><li>a</li><li class='x'>b</li><li>c</li></ul><span></span></body></html>");
    struct Case {
        std::string selector;
        std::string texts;  // the matches' texts joined by "|"
    };
    // Tag names ignore case, but classes do not: .wide misses the class Wide. Attribute values are
    // compared exactly unless the selector ends in i, as in the NEWS case. main > p finds nothing
    // because the paragraphs sit one level lower, under article and section. A selector list gives
    // its matches in document order.
    const Case cases[] = {
        {"p", "one|two|deep|three"},
        {"main article", "onetwodeep"},
        {"main > p", ""},
        {"article > p", "one|two"},
        {"article p", "one|two|deep"},
        {"#m", "onetwodeepthree"},
        {".main", "onetwodeepthree"},
        {".wide", ""},
        {"p.x, li.x", "two|b"},
        {"[role=\"main\"]", "three"},
        {"[role=main]", "three"},
        {"[data-kind~=item]", "onetwodeep"},
        {"[lang|=en]", "onetwodeep"},
        {"[data-kind^=NEWS i]", "onetwodeep"},
        {"[data-kind$=item]", "onetwodeep"},
        {"[data-kind*='ws it']", "onetwodeep"},
        {"li:first-child", "a"},
        {"li:last-child", "c"},
        {"li:not(.x)", "a|c"},
        {"li + li", "b|c"},
        {"li.x ~ li", "c"},
        {"span:empty", ""},
        {"div > p:only-child", "deep"},
        {"BODY > UL > LI.x", "b"},
    };
    for (const auto& c : cases) {
        auto selector = html::Selector::parse(c.selector);
        // The loop below dereferences the selector, so a failed parse has to end the test here.
        ASSERT_TRUE(selector) << "selector: " << c.selector;
        std::string texts;
        for (const auto* node : selector->select(doc.root())) {
            // A separator goes before each match but the first. Looking at texts alone is not
            // enough: if the first match had no text, texts would still be empty at the second
            // one. Selecting again returns the same node pointers because the tree does not
            // change.
            if (!texts.empty() || node != selector->select(doc.root()).front()) texts += "|";
            texts += html::joined_text(node, "");
        }
        EXPECT_EQ(texts, c.texts) << c.selector;
    }
    // In the table an empty element and no match both give an empty string; the count tells them
    // apart.
    EXPECT_EQ(html::Selector::parse("span:empty")->select(doc.root()).size(), 1u);
    // A malformed part makes the whole selector invalid: p,,q is refused and not read as p and q.
    for (const char* bad : {"", "p >", "[x", "a:unknown", "p,,q", "#"}) EXPECT_FALSE(html::Selector::parse(bad)) << bad;
}

TEST(HtmlSerialiser, WritesTheTreeBack) {
    // The input mixes references, an unquoted and a single-quoted attribute, a void element and a
    // script, since the serialiser treats each of these differently.
    const auto doc = html::Document::parse(
        "<p class=\"a&quot;b\">x &amp; y &lt;z&gt;&nbsp;<br><img src=x alt='q'><script>if (a < b) {}</script></p>");
    const auto p = html::Selector::parse("p")->select(doc.root());
    ASSERT_EQ(p.size(), 1u);
    // Attribute values come back in double quotes, and special characters in text are escaped
    // again, the no-break space included. Script text is written raw: escaping its less-than sign
    // would change the program. The void elements get no end tag.
    EXPECT_EQ(html::outer_html(p[0]),
              "<p class=\"a&quot;b\">x &amp; y &lt;z&gt;&nbsp;<br><img src=\"x\" alt=\"q\"><script>if (a < b) "
              "{}</script></p>");
    // The callback returns true for a node to leave out, and the node goes together with its
    // content; everything else is written as before.
    EXPECT_EQ(html::outer_html(p[0], [](const html::Node* n) { return html::tag_name(n) == "script"; }),
              "<p class=\"a&quot;b\">x &amp; y &lt;z&gt;&nbsp;<br><img src=\"x\" alt=\"q\"></p>");
    // A parsed fragment gains html, head and body around it.
    EXPECT_EQ(html::tag_name(doc.body()), "body");
}

TEST(ReadableText, BlockRules) {
    struct Case {
        std::string name;
        std::string body;      // inside <div id=t>
        std::string expected;  // extract_readable_text of div#t
    };
    // The two texts differ by a single fill character, one on each side of the 30-byte minimum for
    // a block.
    const std::string p30 = sentence(30), p29 = sentence(29);
    // Kept blocks are joined by a blank line. Boilerplate words are looked for as substrings of
    // the lower-cased text, so Subscribed drops its block. Repeats are compared after folding case
    // and spaces, and the first occurrence stays as written. Text belongs to the innermost block
    // around it, so a quote or list item is cut where a nested block begins and continues as a new
    // piece after it. Without any block element the whole text is taken, script source included.
    const Case cases[] = {
        {"30 bytes kept, 29 dropped", "<p>" + p29 + "</p><p>" + p30 + "</p>", p30},
        {"boilerplate on lower-cased text", "<p>We use Cookies to improve this long paragraph</p><p>" + p30 + "</p>", p30},
        {"substring boilerplate", "<p>Subscribed members get the long version here</p><p>" + p30 + "</p>", p30},
        {"repeat after case and space folding",
         "<p>A Paragraph   that repeats itself twice</p><p>a paragraph that REPEATS itself twice</p>",
         "A Paragraph that repeats itself twice"},
        {"pre and code skipped, inline code kept",
         "<pre><p>inside pre is skipped entirely here</p></pre><code><p>inside code is skipped entirely here</p>"
         "</code><p>a paragraph with <code>inline code</code> that is kept</p>",
         "a paragraph with inline code that is kept"},
        {"a nested block ends the piece before it",
         "<li>list item text that is long enough <p>inner paragraph long enough to keep</p></li>",
         "list item text that is long enough\n\ninner paragraph long enough to keep"},
        {"a block holding only a block is that block", "<li><p>only the paragraph text inside the item</p></li>",
         "only the paragraph text inside the item"},
        {"a quote's paragraphs are stored once",
         "<blockquote><p>The first quoted paragraph of the article.</p><p>The second quoted paragraph of the "
         "article.</p></blockquote><p>The paragraph after the quote itself.</p>",
         "The first quoted paragraph of the article.\n\nThe second quoted paragraph of the article.\n\nThe paragraph "
         "after the quote itself."},
        {"text around a nested block keeps its place",
         "<blockquote>Words that open the quote, long enough to keep. <p>A paragraph inside the quote, long "
         "enough.</p> Words that close the quote, long enough too.</blockquote>",
         "Words that open the quote, long enough to keep.\n\nA paragraph inside the quote, long enough.\n\nWords "
         "that close the quote, long enough too."},
        {"nested lists", "<ul><li>An item that holds a list of its own:<ul><li>The first inner item of that list</li>"
         "<li>The second inner item of that list</li></ul></li></ul>",
         "An item that holds a list of its own:\n\nThe first inner item of that list\n\nThe second inner item of that list"},
        {"blocks inside code belong to the block around them",
         "<p>A paragraph that quotes <code><p>markup in code</p></code> inline</p>",
         "A paragraph that quotes markup in code inline"},
        {"no blocks: whole text with scripts", "<div>first   part</div><span>second</span><script>var x=1;</script>",
         "first part second var x=1;"},
        {"unicode whitespace collapses", "<p>\xE2\x80\x83spaced\xC2\xA0out\xE3\x80\x80words in a long line</p>",
         "spaced out words in a long line"},
    };
    for (const auto& c : cases) {
        // The wrapper gives each body one known element to extract from, so the html, head and
        // body elements added by the parser play no part.
        const auto doc = html::Document::parse("<div id=t>" + c.body + "</div>");
        const auto t = html::Selector::parse("#t")->select(doc.root());
        // The next line reads t[0], so anything but one match has to stop the test.
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(extract_readable_text(t[0]), c.expected) << c.name;
    }
}

TEST(ReadableText, Caps) {
    std::string many;
    // Counting from 1000 gives each paragraph a four-digit number, so all have the same length and
    // none repeats another. Each text is 35 bytes, above the 30-byte minimum, and all together
    // they stay far below the length cap, so only the cap on blocks can drop one.
    for (int i = 0; i < 301; ++i) many += "<p>Distinct paragraph number " + std::to_string(1000 + i) + " here</p>";
    auto doc = html::Document::parse("<div id=t>" + many + "</div>");
    auto text = extract_readable_text(html::Selector::parse("#t")->select(doc.root())[0]);
    // The numbers run from 1000 to 1300, which is 301 paragraphs. 1299 is the 300th and the last
    // one kept.
    EXPECT_NE(text.find("number 1299 here"), std::string::npos);
    EXPECT_EQ(text.find("number 1300 here"), std::string::npos);

    // The inner div is not a text block, so this goes through the whole-text path, which has a
    // length cap of its own: 60,000 letters are cut to 50,000.
    doc = html::Document::parse("<div id=t><div>" + repeat("a", 60'000) + "</div></div>");
    EXPECT_EQ(extract_readable_text(html::Selector::parse("#t")->select(doc.root())[0]).size(), 50'000u);
    // 30,000 three-byte characters are 90,000 bytes but only 30,000 characters: all stay.
    doc = html::Document::parse("<div id=t><div>" + repeat("\xE4\xB8\xAD", 30'000) + "</div></div>");
    text = extract_readable_text(html::Selector::parse("#t")->select(doc.root())[0]);
    EXPECT_EQ(char_count(text), 30'000u);
}

TEST(ReadableText, SelectorPriority) {
    // Five pieces of 101 bytes make 505, well over the 161 bytes a selection needs.
    const std::string long_text = repeat(sentence(100) + " ", 5);
    struct Case {
        std::string name;
        std::string page;
        std::string expected_start;  // empty: nothing selected
    };
    // Each short article has 37 bytes of text. Three of them with two blank lines between come to
    // 115, too few for a selection, so the long fourth article decides whether a selector
    // succeeds.
    std::string four_articles;
    // Three articles of one kept block each (together under 161 bytes), then a long one.
    for (int i = 0; i < 3; ++i)
        four_articles += "<article><p>Short article " + std::to_string(i) + " with a few more words</p></article>";
    four_articles += "<article><p>" + long_text + "</p></article>";
    // The first case shows that priority beats length: the article has about 200 bytes and the
    // main element far more, yet the article is chosen. Where the articles are rejected, a broader
    // selector takes all four, and its text therefore starts with the first short one. The last
    // two cases put the boundary between 160 and 161 bytes.
    const Case cases[] = {
        {"article before main",
         "<main><p>" + long_text + "</p><article><p>" + repeat("Article words here. ", 10) + "</p></article></main>",
         "Article words here."},
        // "article" tries only the first three; the body takes all four.
        {"fourth article not tried under article", four_articles, "Short article 0"},
        // "main article" tries the same three; "main" takes all four.
        {"fourth article not tried under main article", "<main>" + four_articles + "</main>", "Short article 0"},
        {"160 bytes rejected", "<body><p>" + sentence(160) + "</p></body>", ""},
        {"161 bytes accepted", "<body><p>" + sentence(161) + "</p></body>", "Plain words"},
    };
    for (const auto& c : cases) {
        const auto doc = html::Document::parse(c.page);
        auto selected = select_readable_content(doc);
        // An empty expected_start needs its own branch, because starts_with is true for an empty
        // string and would accept any selection.
        if (c.expected_start.empty()) {
            EXPECT_FALSE(selected) << c.name;
        } else {
            ASSERT_TRUE(selected) << c.name;
            EXPECT_TRUE(selected->starts_with(c.expected_start)) << c.name << ": " << selected->substr(0, 80);
        }
    }
}

TEST(ReadableText, MetaDescription) {
    struct Case {
        std::string head;
        std::optional<std::string> description;
    };
    // The name and content attributes may come in either order and in any case. The value is
    // trimmed, and one made of spaces counts as no description. References stay as written, and
    // the value ends at the first quote of either kind, so It's cut gives It.
    const Case cases[] = {
        {R"(<meta name="description" content="  Name first  ">)", "Name first"},
        {R"(<meta content="Content first" name="description">)", "Content first"},
        {R"(<META NAME='Description' CONTENT='Upper &amp; case'>)", "Upper &amp; case"},
        {R"(<meta name="description" content="It's cut">)", "It"},
        {R"(<meta name="description" content="   ">)", std::nullopt},
        {R"(<meta name="keywords" content="nothing">)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto content = extract_page_content("<html><head>" + c.head + "<title>T</title></head><body></body></html>",
                                            "https://example.com/");
        // A missing description becomes a visible text on both sides, so a failure message shows
        // which side had none.
        EXPECT_EQ(content.description.value_or("(none)"), c.description.value_or("(none)")) << c.head;
    }
}

TEST(ReadableText, PageContentFallbacks) {
    // The extractor finds nothing: the title comes from the first title element.
    auto content = extract_page_content("<html><head><title>  Only a title  </title></head><body><nav>menu</nav></body>"
                                        "</html>",
                                        "https://example.com/");
    EXPECT_EQ(content.title, "Only a title");
    EXPECT_FALSE(content.content);

    // A real article: the extractor's content, its title, no boilerplate.
    std::string page =
        "<html><head><title>Herons of the Marsh at Dawn | Nature Weekly</title>"
        "<meta name=\"description\" content=\"How herons hunt.\"></head><body>"
        "<div class=\"sidebar\"><p>Subscribe to our newsletter for weekly updates and offers.</p></div>"
        "<div class=\"article-body\"><h1>Herons of the Marsh at Dawn</h1>";
    // Numbering the paragraphs lets the check for paragraph 5 prove that the text was kept to its
    // end and not just at its start.
    for (int i = 0; i < 6; ++i)
        page += "<p>Herons stand still in shallow water for minutes, then strike at fish with a quick thrust of the "
                "neck, paragraph " + std::to_string(i) + ".</p>";
    page += "</div><div class=\"footer\"><p>All rights reserved by the publisher of this page.</p></div></body></html>";
    content = extract_page_content(page, "https://example.com/herons");
    // The site name after the bar is gone, which shows that the title came from the extractor and
    // not straight from the title element.
    EXPECT_EQ(content.title, "Herons of the Marsh at Dawn");
    EXPECT_EQ(content.description, "How herons hunt.");
    ASSERT_TRUE(content.content);
    // The text begins with the first paragraph: neither the sidebar before the article nor the
    // heading, already given as the title, comes in front.
    EXPECT_TRUE(content.content->starts_with("Herons stand still")) << *content.content;
    EXPECT_NE(content.content->find("paragraph 5."), std::string::npos);
    EXPECT_EQ(content.content->find("newsletter"), std::string::npos);
    EXPECT_EQ(content.content->find("rights reserved"), std::string::npos);

    // A page URL that does not parse makes the extractor fail; the fallback still reads.
    content = extract_page_content(page, "not a url");
    // The full title, site name included, is the sign that the fallback ran, because it takes the
    // title element as it stands.
    EXPECT_EQ(content.title, "Herons of the Marsh at Dawn | Nature Weekly");
    ASSERT_TRUE(content.content);
}

TEST(ReadableText, ExtractorTitles) {
    struct Case {
        std::string head;
        std::string h1;
        std::string title;
    };
    // A heading that matches the start of the title is preferred, also when the separator is the
    // full-width bar. An unrelated heading such as Site Logo is ignored and the title is cut at
    // the bar, but not when a single word would be left: Short | Site stays whole. A shared title
    // in the metadata wins over the title element.
    const Case cases[] = {
        {"<title>Configuring Retries - Client Guide - Acme Docs</title>", "Configuring Retries", "Configuring Retries"},
        {"<title>Tomato and Lentil Soup Recipe | Weeknight Kitchen</title>", "Tomato and Lentil Soup", "Tomato and Lentil Soup"},
        {"<title>\xE5\xB1\xB1\xE3\x81\xAE\xE6\x9D\x91\xEF\xBD\x9C\xE3\x83\x8B\xE3\x83\xA5\xE3\x83\xBC\xE3\x82\xB9</title>",
         "\xE5\xB1\xB1\xE3\x81\xAE\xE6\x9D\x91", "\xE5\xB1\xB1\xE3\x81\xAE\xE6\x9D\x91"},
        {"<title>A Long Article Title About Rivers | Site</title>", "Site Logo", "A Long Article Title About Rivers"},
        {"<title>Short | Site</title>", "Other", "Short | Site"},
        {"<title>Page</title><meta property=\"og:title\" content=\"The Shared Title\">", "Page", "The Shared Title"},
    };
    for (const auto& c : cases) {
        std::string page = "<html><head>" + c.head + "</head><body><h1>" + c.h1 + "</h1>";
        // Gives the extractor five paragraphs of 122 bytes, enough text to find an article;
        // without one there would be no title to compare.
        for (int i = 0; i < 5; ++i) page += "<p>" + sentence(120) + " " + std::to_string(i) + "</p>";
        auto article = extract_article(page + "</body></html>", "https://example.com/");
        ASSERT_TRUE(article) << c.head;
        EXPECT_EQ(article->title, c.title) << c.head;
    }
}

TEST(HtmlShape, EstimatedDepthAndAttributes) {
    struct Case {
        std::string html;
        std::size_t depth;
        std::size_t attributes;  // the most on one tag
    };
    // Elements whose end tag may be left out, void elements and self-closed tags add no depth, and
    // content of scripts, styles and comments is skipped. A stray end tag does not take the depth
    // below zero. A greater-than sign inside quotes does not end a tag. Attributes are counted as
    // written, so a repeated name counts twice, and those on an end tag count too: y z in the
    // closing div gives 2.
    const Case cases[] = {
        {"<html><body><div><div><span>x</span></div></div></body></html>", 5, 0},
        {"<div><p>a<p>b<p>c<li>d<li>e<br><img src=x><hr/></div>", 1, 1},
        {"<div><!-- <div a b c><div> --></div>", 1, 0},
        {"<script>if (a<b) { '<div x y><div><div>' }</script><div></div>", 1, 0},
        {"<STYLE>p{}</STYLE><Div><SECTION></section></DIV>", 2, 0},
        {"<custom-el><x-y/></custom-el>", 1, 0},
        {"</div></div><div>", 1, 0},
        {"text only < not a tag", 0, 0},
        {"<a href=x title='a > b' data-x=\"<div>\" hidden>t</a>", 1, 4},
        {"<p a=1 a=2 b = 3 c='' d=\"\"/>", 0, 5},
        {"<div class=x></div class=y z>", 1, 2},
        {"<img =x src=y>", 0, 2},
        {"<div a b", 0, 2},  // cut at the end: counted, never closed
    };
    for (const auto& c : cases) {
        // Limits of 100 are far above any case in the table, so the results are exact counts and
        // not values where counting stopped.
        const auto shape = html::estimate_markup_shape(c.html, {100, 100});
        EXPECT_EQ(shape.nesting_depth, c.depth) << c.html;
        EXPECT_EQ(shape.attributes, c.attributes) << c.html;
    }
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<div>";
    EXPECT_EQ(html::estimate_markup_shape(deep, {1000, 1000}).nesting_depth, 1001u);  // counting stops past the limit
    // The tag is left open here so that each use below can close it. The result 1001 is the limit
    // plus one: enough to tell that it was passed, without counting all 5,000.
    std::string crowded = "<div";
    for (int i = 0; i < 5000; ++i) crowded += " a" + std::to_string(i);
    EXPECT_EQ(html::estimate_markup_shape(crowded + ">", {1000, 1000}).attributes, 1001u);
    // Takes no limits from the caller but applies its own. Either too much depth or too many
    // attributes on one tag is enough to refuse a page.
    EXPECT_FALSE(html::within_parse_limits(deep));
    EXPECT_FALSE(html::within_parse_limits(crowded + ">"));
    EXPECT_TRUE(html::within_parse_limits("<div a b c><p>x</p></div>"));
}

// A page nested so deeply that building its tree would take hours is read as plain text.
TEST(ReadableText, DeeplyNestedPageIsReadWithoutATree) {
    // The title and the description must still be found although no tree exists to select them
    // from, so both are checked below.
    std::string page = "<html><head><title> Deep page </title><meta name=\"description\" content=\"Deep.\"></head><body>";
    for (int i = 0; i < 200'000; ++i) page += "<div>";
    page += "<script>var hidden = 1;</script><p>" + repeat("Words of the deep paragraph. ", 10) + "</p>";
    // The end tags match the start tags, so depth is the one unusual thing about this page.
    for (int i = 0; i < 200'000; ++i) page += "</div>";
    page += "</body></html>";
    const auto content = extract_page_content(page, "https://example.com/");
    EXPECT_EQ(content.title, "Deep page");
    EXPECT_EQ(content.description, "Deep.");
    ASSERT_TRUE(content.content);
    // Stripped text covers the whole page, head included, so it starts with the title; an article
    // would start with the paragraph. The script's source must still be absent.
    EXPECT_TRUE(content.content->starts_with("Deep page Words of the deep paragraph.")) << content.content->substr(0, 80);
    EXPECT_EQ(content.content->find("hidden"), std::string::npos);
    // The extractor refuses such a page itself, so calling it directly does not build the tree
    // either.
    EXPECT_FALSE(extract_article(page, "https://example.com/"));
}

// One element with 100,000 attributes: building its tree takes minutes (the parser checks
// each attribute against the ones before it), so the page is read as its tag-stripped text.
TEST(ReadableText, AnElementWithTooManyAttributesIsReadWithoutATree) {
    std::string page = "<html><head><title>Crowded &amp; page</title></head><body><div";
    // Each attribute name is different, and the nesting stays shallow, so the attribute limit
    // alone decides here.
    for (int i = 0; i < 100'000; ++i) page += " data-a" + std::to_string(i) + "=\"v\"";
    page += "><p>" + repeat("Words of the crowded paragraph &amp; more. ", 6) + "</p></div></body></html>";
    const auto content = extract_page_content(page, "https://example.com/");
    // The reference in the title is decoded on this path too, although meta descriptions are
    // returned with theirs unchanged.
    EXPECT_EQ(content.title, "Crowded & page");
    ASSERT_TRUE(content.content);
    // The expected text is the title followed by the paragraph, with references decoded. repeat
    // leaves a space at the end, so the expected part is collapsed in the same way as the page
    // text.
    EXPECT_EQ(*content.content, "Crowded & page " + html::collapse_white_space(repeat("Words of the crowded paragraph & more. ", 6)));
    EXPECT_FALSE(extract_article(page, "https://example.com/"));
}

// Past its deadline an extraction stops and the page reads as its tag-stripped text.
TEST(ReadableText, AnExtractionPastItsDeadlineReadsTheTextWithoutATree) {
    // The menu and the script tell the two ways of reading apart: stripped text includes the menu,
    // the article does not, and the script's source may not appear in either.
    std::string page = "<html><head><title>Slow</title><meta name=\"description\" content=\"Kept.\"></head><body>"
                       "<nav>Menu</nav><article>";
    for (int i = 0; i < 5; ++i) page += "<p>" + sentence(120) + " " + std::to_string(i) + "</p>";
    page += "</article><script>var hidden = 1;</script></body></html>";
    const auto now = ExtractionClock::now();
    // A deadline one second in the past has expired before the work starts, so the outcome does
    // not depend on the speed of the machine.
    const auto late = extract_page_content(page, "https://example.com/", now - std::chrono::seconds(1));
    EXPECT_EQ(late.title, "Slow");
    EXPECT_EQ(late.description, "Kept.");
    ASSERT_TRUE(late.content);
    // The title and menu text in front of the article show that the page was read as stripped
    // text. The title and description checked above are still found after the deadline.
    EXPECT_TRUE(late.content->starts_with("Slow Menu Plain words")) << late.content->substr(0, 80);
    EXPECT_EQ(late.content->find("hidden"), std::string::npos);
    // With the same expired deadline the extractor gives no article, not a partial one.
    EXPECT_FALSE(extract_article(page, "https://example.com/", now - std::chrono::seconds(1)));
    // In time, the same page reads as its article.
    const auto in_time = extract_page_content(page, "https://example.com/");
    ASSERT_TRUE(in_time.content);
    // The same page now starts at the article, so the earlier result came from the deadline and
    // not from the markup.
    EXPECT_TRUE(in_time.content->starts_with("Plain words")) << in_time.content->substr(0, 80);
}

TEST(HtmlText, TagStrippedTextDecodesReferences) {
    struct Case {
        std::string html;
        std::string text;
    };
    // A tag counts as a space, so a, c and d stay separate words. A less-than sign that opens no
    // complete tag is kept as text, as in the third case. Named and numeric references are
    // decoded, runs of white space collapse to one space, and scripts, styles and comments leave
    // nothing behind.
    const Case cases[] = {
        {"<p>Tom &amp; Jerry &lt;3 &eacute;t&eacute; &#x263A;</p>", "Tom & Jerry <3 \xC3\xA9t\xC3\xA9 \xE2\x98\xBA"},
        {"a<b>c</b>d", "a c d"},
        {"x < y and <z", "x < y and <z"},
        {"<script>hidden()</script><style>p{}</style><!-- gone -->seen", "seen"},
        {"  spaced\n\tout  ", "spaced out"},
    };
    for (const auto& c : cases) EXPECT_EQ(html::tag_stripped_text(c.html), c.text) << c.html;
}

TEST(ReadableText, StripHtmlTags) {
    struct Case {
        std::string snippet;
        std::string text;
    };
    // In contrast to tag_stripped_text, a removed tag leaves no space, so the dash follows
    // directly after here. Only some references are decoded: the one for the dash stays as
    // written. The ampersand is decoded before the quote, so a doubly escaped quote ends as a
    // plain one. Surrounding spaces are trimmed, and a snippet made only of tags gives an empty
    // text.
    const Case cases[] = {
        {"<p>Tom &amp; Jerry &lt;3</p>", "Tom & Jerry <3"},
        {"<p>say &amp;quot;hi&amp;quot;</p>", "say \"hi\""},
        {"  <blockquote><p lang=\"en\">It&#39;s <a href=\"x\">here</a></p>&mdash; Someone</blockquote>  ",
         "It's here&mdash; Someone"},
        {"<a><b></b></a>", ""},
        {"no tags", "no tags"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_html_tags(c.snippet), c.text) << c.snippet;
}

}  // namespace
}  // namespace lumeth::urls
