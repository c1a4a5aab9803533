// Reading a markdown file into a note: front matter, Logseq properties and bullets, the
// title fallbacks, inline tags and wiki links.
#include <gtest/gtest.h>

#include "lumeth/backend/services/local_vault/markdown.h"

namespace lumeth::local_vault {
namespace {

using Strings = std::vector<std::string>;

struct Case {
    const char* name;
    std::string path;
    std::string content;
    bool logseq;
    std::string title;
    std::string body;
    Strings tags;
    Strings links;
};

TEST(MarkdownNote, ReadsTitleBodyTagsAndLinks) {
    const Case cases[] = {
        {"front matter with inline tag and link", "n.md",
         "---\ntitle: My Note\ntags:\n  - alpha\n  - beta\n---\nSee #gamma and [[Target]]\n", false, "My Note",
         "See #gamma and [[Target]]\n", {"alpha", "beta", "gamma"}, {"Target"}},
        {"closing line without line feed is no front matter", "dir/file.md", "---\ntitle: X\n---", false, "file",
         "---\ntitle: X\n---", {}, {}},
        {"invalid YAML is cut all the same", "bad.md", "---\ntitle: [unclosed\n---\nbody\n", false, "bad", "body\n", {},
         {}},
        {"numeric title is no title", "num.md", "---\ntitle: 42\n---\nx", false, "num", "x", {}, {}},
        {"quoted digits are a title", "num.md", "---\ntitle: \"42\"\n---\nx", false, "42", "x", {}, {}},
        {"empty quoted title", "e.md", "---\ntitle: ''\n---\nx", false, "", "x", {}, {}},
        {"boolean and null titles are ignored", "b.md", "---\ntitle: true\n---\n", false, "b", "", {}, {}},
        {"tags as one string give none", "t.md", "---\ntags: alpha\n---\n", false, "t", "", {}, {}},
        {"tags keep strings once", "t.md", "---\ntags: [a, 3, a, \"7\"]\n---\n", false, "t", "", {"a", "7"}, {}},
        {"duplicate keys make the block unreadable", "d.md", "---\ntitle: A\ntitle: B\ntags: [x]\n---\nbody", false,
         "d", "body", {}, {}},
        {"front matter that is not a mapping", "l.md", "---\n- a\n- b\n---\nbody", false, "l", "body", {}, {}},
        {"one tag from three sources", "s.md", "---\ntags: [x]\n---\n- tags:: x, y\n#x #y #z", true, "s", "#x #y #z",
         {"x", "y", "z"}, {}},
        {"logseq properties and bullets", "p.md", "- title:: Page\n- tags:: one, , two\n- block text\n  - child\n",
         true, "Page", "block text\n  child", {"one", "two"}, {}},
        {"logseq properties without the bullet", "p.md", "title:: Page\n- tags:: a\n- body\n", true, "Page", "body",
         {"a"}, {}},
        {"a property after the first block stays", "p.md", "- first\n- key:: v\n", true, "p", "first\nkey:: v", {},
         {}},
        {"properties are text without logseq", "p.md", "- title:: Page\n", false, "p", "- title:: Page\n", {}, {}},
        {"front matter title wins over the property", "p.md", "---\ntitle: FM\n---\n- title:: Prop\nx", true, "FM",
         "x", {}, {}},
        {"fenced code is skipped up to the closing line", "f.md", "```\n#no [[no]]\n``` #yes\n", false, "f",
         "```\n#no [[no]]\n``` #yes\n", {"yes"}, {}},
        {"aliases, headings and spaces give one link", "w.md", "[[T|alias]] [[T#head]] [[ T ]] [[#only]]", false, "w",
         "[[T|alias]] [[T#head]] [[ T ]] [[#only]]", {}, {"T"}},
        {"upper-case extension", "Notes/Plan.MD", "text", false, "Plan", "text", {}, {}},
        {"two dots keep the first", "a/b.c.md", "", false, "b.c", "", {}, {}},
        {"carriage return after the opening line", "c.md", "---\r\ntitle: X\r\n---\r\nbody", false, "c",
         "---\r\ntitle: X\r\n---\r\nbody", {}, {}},
        {"an empty block then a later closing line", "e.md", "---\n---\ntitle: Y\n---\nrest", false, "Y", "rest", {},
         {}},
        {"what starts a tag", "t.md",
         "# Heading ##dbl a#b /#c #ok. #uni/sub-x #\xc3\x9cn\xc3\xaf\n\xc2\xa0#nbsp", false, "t",
         "# Heading ##dbl a#b /#c #ok. #uni/sub-x #\xc3\x9cn\xc3\xaf\n\xc2\xa0#nbsp",
         {"ok", "uni/sub-x", "\xc3\x9cn\xc3\xaf", "nbsp"}, {}},
        {"tags differ by case", "t.md", "#Plan #plan", false, "t", "#Plan #plan", {"Plan", "plan"}, {}},
    };
    for (const auto& c : cases) {
        const ParsedNote note = parse_markdown_note(c.path, c.content, c.logseq);
        EXPECT_EQ(note.title, c.title) << c.name;
        EXPECT_EQ(note.body, c.body) << c.name;
        EXPECT_EQ(note.tags, c.tags) << c.name;
        EXPECT_EQ(note.wikilinks, c.links) << c.name;
    }
}

TEST(MarkdownNote, StoresLinksAsACompactArray) {
    EXPECT_EQ(wikilinks_json({}), "[]");
    EXPECT_EQ(wikilinks_json({"A", "b \"c\""}), R"(["A","b \"c\""])");
}

}  // namespace
}  // namespace lumeth::local_vault
