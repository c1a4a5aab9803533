// Reading a markdown file into a note: front matter, Logseq properties and bullets, the
// title fallbacks, inline tags and wiki links.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "lumeth/backend/services/local_vault/markdown.h"
#include "support/yaml_fan_out.h"

namespace lumeth::local_vault {
namespace {

using Strings = std::vector<std::string>;
using testing::alias_fan_out;
using testing::merge_fan_out;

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
        {"an empty quoted title is no title", "e.md", "---\ntitle: ''\n---\nx", false, "e", "x", {}, {}},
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
        {"an alias gives the title and a tag", "a.md", "---\nname: &n Plan\ntitle: *n\ntags: [*n, x]\n---\n", false,
         "Plan", "", {"Plan", "x"}, {}},
        {"an alias names a shared mapping twice", "a.md",
         "---\nbase: &b {k: 1, j: 2}\none: *b\ntwo: *b\ntitle: T\n---\n", false, "T", "", {}, {}},
        {"equal mapping keys are duplicates", "k.md", "---\n? [a, {b: 1}]\n: x\n? [a, {b: 1}]\n: y\ntitle: T\n---\n",
         false, "k", "", {}, {}},
        {"a duplicate key inside an aliased mapping", "k.md", "---\nm: &m {a: 1, a: 2}\nn: *m\ntitle: T\n---\n", false,
         "k", "", {}, {}},
    };
    for (const auto& c : cases) {
        const ParsedNote note = parse_markdown_note(c.path, c.content, c.logseq);
        EXPECT_EQ(note.title, c.title) << c.name;
        EXPECT_EQ(note.body, c.body) << c.name;
        EXPECT_EQ(note.tags, c.tags) << c.name;
        EXPECT_EQ(note.wikilinks, c.links) << c.name;
    }
}

// The reader's work follows the size of the file, not the size of what its aliases could
// unfold to, the square of its number of names, or the length of an anchored text times the
// number of its aliases. The ceiling is far above the time taken (milliseconds for the
// aliases, under a second for the 100,000 tags and for the long anchored text in this
// unoptimised build) and below the time these files took when the reader unfolded aliases
// (hours), searched its lists (many minutes) or copied and hashed the anchored text for
// each alias of it as a key (most of a minute) or a tag (half a minute).
TEST(MarkdownNote, ReadsHostileAndHugeFilesInTimeThatFollowsTheirSize) {
    constexpr int kHalf = 50000;  // 100,000 distinct tags: half in the front matter, half inline
    std::string many = "---\ntitle: Many\ntags:\n";
    for (int i = 0; i < kHalf; ++i) many += "  - fm" + std::to_string(i) + "\n";
    many += "---\n";
    for (int i = 0; i < kHalf; ++i) many += "#t" + std::to_string(i) + " [[L" + std::to_string(i) + "]]\n";
    // 8 MiB of text, then aliases of it: each the key of a mapping of its own, or a tag.
    const std::string big = "big: &big " + std::string(8 * 1024 * 1024, 'x') + "\n";
    std::string alias_keys = "---\n" + big + "title: Alias keys\nl:\n";
    for (int i = 0; i < 20'000; ++i) alias_keys += "- *big : 1\n";
    std::string alias_tags = "---\n" + big + "title: Alias tags\ntags: [a";
    for (int i = 0; i < 45'000; ++i) alias_tags += ", *big";

    struct Case {
        const char* name;
        std::string content;
        std::string title;
        std::size_t tags;
        std::size_t links;
    };
    const Case cases[] = {
        {"ten levels of aliases", "---\n" + alias_fan_out(10) + "title: Bomb\ntags: [a]\n---\nbody", "Bomb", 1, 0},
        {"aliases as keys", "---\n" + alias_fan_out(10) + "m1: {? *l10 : 1}\nm2: {? *l10 : 2}\ntitle: Keys\n---\n",
         "Keys", 0, 0},
        {"a sequence that holds itself is unreadable", "---\nloop: &l [*l, *l, *l, *l, *l, *l, *l, *l]\ntitle: T\n---\nx",
         "c", 0, 0},
        {"100k tags and 50k links", many, "Many", 2 * kHalf, kHalf},
        {"ten levels of merge keys", "---\n" + merge_fan_out(10) + "title: Merged\ntags: [a]\n---\nbody", "Merged", 1,
         0},
        {"aliases of a long text as keys", alias_keys + "---\n", "Alias keys", 0, 0},
        {"aliases of a long text as tags", alias_tags + "]\n---\n", "Alias tags", 2, 0},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const ParsedNote note = parse_markdown_note("c.md", c.content, false);
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s: %zu bytes read in %.3f s\n", c.name, c.content.size(), took);
        EXPECT_LT(took, 30.0) << c.name;
        EXPECT_EQ(note.title, c.title) << c.name;
        EXPECT_EQ(note.tags.size(), c.tags) << c.name;
        EXPECT_EQ(note.wikilinks.size(), c.links) << c.name;
    }
}

// Resident memory of this process, in KiB.
long resident_kib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Front matters of 10 MiB that a reader building every node would hold node by node
// (gigabytes): flow brackets opened ten million times, a flow list never closed, a flow
// mapping of bare keys (a key and a null each), nesting of block sequences, and brackets
// behind a quote that the parser does not open (inside a plain scalar) or never closes; and
// a tag directive whose 20 KB prefix comes back with each of 24,000 tagged items (half a
// gigabyte of tags from 164 KB). They read as unreadable, the title from the file name and
// the block still cut, in a child process whose peak memory stays within a small margin
// over what it started with. The margin is far above what the reader needs and far below
// the gigabytes these files took before.
TEST(MarkdownNote, ReadsHostileFrontMattersAsUnreadableInBoundedMemory) {
    constexpr std::size_t kSize = 10 * 1024 * 1024;
    std::string open_list = "---\ntags: [a,";
    while (open_list.size() < kSize) open_list += "a,";
    // Fewer commas than the node limit, but a key and a null for each: the reader would build
    // twice as many nodes, so the block is unreadable, titled or not.
    std::string bare_keys = "---\ntitle: Kept\nm: {";
    for (int k = 0; k < 99'000; ++k) bare_keys += "k" + std::to_string(k) + std::string(99, 'x') + ", ";
    bare_keys += "}\n---\nafter";
    std::string nested = "---\n";
    while (nested.size() < kSize) nested += "- ";
    nested += "a\n---\nafter";
    const std::string brackets(kSize, '[');
    std::string deep_below_cap = "---\nk: " + std::string(65, '[') + std::string(65, ']') + "\ntitle: Deep\n---\nx";
    std::string tagged = "---\n%TAG !e! tag:example.com,2000:" + std::string(20 * 1024, 'p') +
                         ":\n--- \ntitle: Tagged\ntags: [!e!a";
    for (int i = 1; i < 24'000; ++i) tagged += ", !e!a";
    tagged += "]\n---\nafter";
    struct Case {
        const char* name;
        std::string content;
        std::string title;
    };
    const Case cases[] = {
        {"ten million brackets", "---\nk: " + brackets + "\n---\nafter", "huge"},
        {"ten million braces", "---\nk: " + std::string(kSize, '{') + "\n---\nafter", "huge"},
        {"brackets and braces in turn", "---\nk: " + std::string(kSize / 2, '[') + std::string(kSize / 2, '{') +
                                            "\n---\nafter",
         "huge"},
        {"a list never closed", open_list + "\n---\nafter", "huge"},
        {"a flow mapping of bare keys", bare_keys, "huge"},
        {"block sequences nested in one another", nested, "huge"},
        {"brackets after a quote inside a plain scalar", "---\na: x'y\n" + brackets + "\n---\nafter", "huge"},
        {"brackets after a quote within a plain scalar's words", "---\na: b 'c\n" + brackets + "'\n---\nafter", "huge"},
        {"brackets after a quote never closed", "---\na: 'x\n" + brackets + "\n---\nafter", "huge"},
        {"brackets past the depth guard", deep_below_cap, "huge"},
        {"a tag prefix repeated by every tagged item", tagged, "huge"},
        {"brackets and quotes within the guard",
         "---\nk: " + std::string(64, '[') + std::string(64, ']') +
             "\nq: 'it''s [[[' # [[[[\nd: \"\\\" {{\"\ntitle: it's [fine]\n---\nx",
         "it's [fine]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long before = resident_kib();
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const ParsedNote note = parse_markdown_note("dir/huge.md", c.content, false);
            const bool cut = note.body == "after" || note.body == "x";
            _exit(note.title == c.title && cut && note.tags.empty() ? 0 : 1);
        }
        int status = 0;
        rusage usage{};
        ASSERT_EQ(wait4(child, &status, 0, &usage), child);
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s: %zu bytes read in %.3f s, peak %ld KiB (started at %ld KiB)\n", c.name, c.content.size(), took,
                    usage.ru_maxrss, before);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "title, body or tags differ";
        EXPECT_LT(usage.ru_maxrss - before, 256 * 1024) << "KiB over the parent's resident memory";
        EXPECT_LT(took, 30.0);
    }
}

// Front matters of real notes whose quoted texts, comments and block scalars hold many
// brackets, colons or commas keep their title and tags; what sits inside a quote, a comment
// or a block scalar is one scalar or nothing, however the block scalar is introduced (an
// indentation indicator), whatever line breaks it holds (carriage returns), and whatever
// tag the title carries (a verbatim one).
TEST(MarkdownNote, QuotedTextsCommentsAndBlockScalarsKeepTheFrontMatterReadable) {
    std::string intervals, brackets(70, '['), colons(60000, ':'), chapters, rows, crlf_rows;
    for (int i = 0; i < 65; ++i) intervals += (i ? ", [" : "[") + std::to_string(i) + ", " + std::to_string(i + 1) + ")";
    for (int i = 0; i < 30000; ++i) chapters += (i ? " " : "") + std::string("01:02:03");
    for (int i = 0; i < 12000; ++i) {
        rows += "    row " + std::to_string(i) + ": [a, b], {c: d}\n";
        crlf_rows += "  row " + std::to_string(i) + ": [a, b], {c: d}\r\n";
    }
    const std::string tags = "tags:\n  - alpha\n  - \"beta\"\n";
    struct Case {
        const char* name;
        std::string front;
        std::string title_line = "title: Kept\n";
    };
    const Case cases[] = {
        {"half-open intervals in a quoted summary", "summary: \"" + intervals + "\"\n"},
        {"brackets in a comment line", "# TODO " + brackets + "\n"},
        {"brackets in a comment after a value", "status: open # " + brackets + "\n"},
        {"colons in a quoted description", "description: \"" + colons + "\"\n"},
        {"timestamps in a single-quoted line", "chapters: '" + chapters + "'\n"},
        {"brackets in a block scalar", "notes: |\n  " + brackets + "\n  " + intervals + "\n"},
        {"brackets in a folded block scalar", "notes: >-\n  " + intervals + "\n\n  " + brackets + "\n"},
        {"quotes within quotes", "q: 'it''s " + brackets + "'\nd: \"say \\\" " + brackets + "\"\n"},
        {"flow rows under an indentation indicator", "code: |2\n" + rows},
        {"the same rows without one", "code: |\n" + rows},
        {"flow rows with carriage returns", "code: |\n" + crlf_rows},
        {"a verbatim tag on the title", "code: |\n" + rows, "title: !<tag:yaml.org,2002:str> Kept\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = "---\n" + c.title_line + c.front + tags + "---\nbody";
        const ParsedNote note = parse_markdown_note("n.md", content, false);
        EXPECT_EQ(note.title, "Kept");
        EXPECT_EQ(note.tags, (Strings{"alpha", "beta"}));
        EXPECT_EQ(note.body, "body");
    }
}

// Titles past the notes' limit are cut to it on a character boundary, wherever they come
// from; a blank one gives way to the next source.
TEST(MarkdownNote, CutsTitlesToTheNotesLimit) {
    std::string cjk;
    for (int i = 0; i < 600; ++i) cjk += "\xe6\xbc\xa2";
    const std::string five_mb(5 * 1024 * 1024, 't');
    struct Case {
        const char* name;
        std::string content;
        bool logseq;
        std::string title;
    };
    const Case cases[] = {
        {"600 characters of three bytes", "---\ntitle: " + cjk + "\n---\n", false, cjk.substr(0, 1500)},
        {"5 MB of one letter", "---\ntitle: " + five_mb + "\n---\n", false, std::string(500, 't')},
        {"a Logseq title property", "title:: " + cjk + "\nbody", true, cjk.substr(0, 1500)},
        {"500 characters stay whole", "---\ntitle: " + cjk.substr(0, 1500) + "\n---\n", false, cjk.substr(0, 1500)},
        // A blank title is none: the file's name stands in, as for a note without one.
        {"an empty quoted title", "---\ntitle: \"\"\n---\n", false, "t"},
        {"a quoted title of spaces", "---\ntitle: \"   \"\n---\n", false, "t"},
        {"a title of ideographic spaces", "---\ntitle: \"\u3000\"\n---\n", false, "t"},
        {"a Logseq title of spaces", "title::    \nbody", true, "t"},
        {"a blank front matter title before a Logseq one", "---\ntitle: ''\n---\ntitle:: Page\nbody", true, "Page"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_markdown_note("t.md", c.content, c.logseq).title, c.title) << c.name;
}

TEST(MarkdownNote, StoresLinksAsACompactArray) {
    EXPECT_EQ(wikilinks_json({}), "[]");
    EXPECT_EQ(wikilinks_json({"A", "b \"c\""}), R"(["A","b \"c\""])");
}

}  // namespace
}  // namespace lumeth::local_vault
