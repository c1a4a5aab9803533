// Reading a YAML front matter for its title and tags: what is a string, how keys match and
// repeat, aliases, documents and directives, the reasons a block is unreadable, and each
// budget at its edge.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "lumeth/backend/services/local_vault/front_matter.h"

namespace lumeth::local_vault::front_matter_test {
namespace {

using Strings = std::vector<std::string>;
using Error = FrontMatterError;

struct Reading {
    std::optional<std::string> title;
    Strings tags;
};

struct Case {
    const char* name;
    std::string yaml;
    std::expected<Reading, Error> reading;
};

void expect_reading(const Case& c) {
    SCOPED_TRACE(c.name);
    const auto read = read_front_matter(c.yaml);
    ASSERT_EQ(read.has_value(), c.reading.has_value())
        << (read ? "read" : "unreadable: " + std::to_string(static_cast<int>(read.error())));
    if (!read) {
        EXPECT_EQ(read.error(), c.reading.error());
        return;
    }
    EXPECT_EQ(read->title, c.reading->title);
    EXPECT_EQ(read->tags, c.reading->tags);
}

std::unexpected<Error> unreadable(Error e) { return std::unexpected(e); }

TEST(FrontMatter, TakesStringTitlesAsTheSchemaReadsThem) {
    const std::optional<std::string> none;
    const Case cases[] = {
        {"plain", "title: My Note", Reading{"My Note", {}}},
        {"single quoted digits", "title: '42'", Reading{"42", {}}},
        {"double quoted with an escape", "title: \"a\\tb\"", Reading{"a\tb", {}}},
        {"an empty quoted title stays empty", "title: ''", Reading{"", {}}},
        {"!!str digits", "title: !!str 42", Reading{"42", {}}},
        {"the non-specific tag", "title: ! 42", Reading{"42", {}}},
        {"a verbatim str tag", "title: !<tag:yaml.org,2002:str> Verbatim", Reading{"Verbatim", {}}},
        {"a literal block", "title: |\n  two\n  lines\n", Reading{"two\nlines\n", {}}},
        {"a folded block with an indentation indicator", "title: >2-\n   indented\n  text\n",
         Reading{" indented\ntext", {}}},
        {"a plain scalar over two lines", "title: one\n  two", Reading{"one two", {}}},
        {"looks like a number but is not", "title: 1.2.3", Reading{"1.2.3", {}}},
        {"a yes is a string in the core schema", "title: yes", Reading{"yes", {}}},
        {"a number", "title: 42", Reading{none, {}}},
        {"a float", "title: -1.5e3", Reading{none, {}}},
        {"hexadecimal", "title: 0x1F", Reading{none, {}}},
        {"octal", "title: 0o17", Reading{none, {}}},
        {"infinity", "title: .inf", Reading{none, {}}},
        {"not a number", "title: .NaN", Reading{none, {}}},
        {"a boolean", "title: True", Reading{none, {}}},
        {"null", "title: ~", Reading{none, {}}},
        {"an empty value", "title:", Reading{none, {}}},
        {"a local tag", "title: !note Text", Reading{none, {}}},
        {"an int tag on text", "title: !!int Text", Reading{none, {}}},
        {"a list", "title: [a]", Reading{none, {}}},
        {"a mapping", "title: {a: b}", Reading{none, {}}},
        {"keys match exactly", "Title: A\ntitle : B\ntitles: C", Reading{"B", {}}},
        {"a quoted key", "\"title\": Quoted", Reading{"Quoted", {}}},
        {"a tagged key by its text", "!!str title: Tagged key", Reading{"Tagged key", {}}},
        {"a key inside a list is not the root's", "list:\n  - title: Inner", Reading{none, {}}},
        {"an alias as the title", "name: &n Plan\ntitle: *n", Reading{"Plan", {}}},
        {"an alias of a number", "n: &n 7\ntitle: *n", Reading{none, {}}},
        {"an alias as the key", "name: &t title\n*t : Through an alias", Reading{"Through an alias", {}}},
        {"a title behind a merge key is not the root's", "base: &b {title: B}\n<<: *b", Reading{none, {}}},
    };
    for (const auto& c : cases) expect_reading(c);
}

TEST(FrontMatter, TakesTheStringItemsOfATagsSequenceOnce) {
    const Case cases[] = {
        {"a block sequence", "tags:\n  - alpha\n  - \"beta\"\n  - 'gamma'", Reading{{}, {"alpha", "beta", "gamma"}}},
        {"strings once, other items skipped", "tags: [a, 3, a, \"7\", true, ~, [b], {c: d}, '', #x\n ]",
         Reading{{}, {"a", "7", ""}}},
        {"texts differ by case", "tags: [Plan, plan]", Reading{{}, {"Plan", "plan"}}},
        {"a leading # stays", "tags: ['#x']", Reading{{}, {"#x"}}},
        {"one string is no list", "tags: alpha", Reading{{}, {}}},
        {"a mapping is no list", "tags: {a: b}", Reading{{}, {}}},
        {"aliases of strings", "n: &n Plan\ntags: [*n, x, *n]", Reading{{}, {"Plan", "x"}}},
        {"an alias and the same text written out", "n: &n Plan\ntags: [Plan, *n]", Reading{{}, {"Plan"}}},
        {"an alias of a number", "n: &n 3\ntags: [*n, x]", Reading{{}, {"x"}}},
        {"an alias of a whole list", "common: &c [a, b, a, 1]\ntags: *c", Reading{{}, {"a", "b"}}},
        {"a list of aliases behind an alias", "n: &n Plan\nl: &l [*n, *n, q]\ntags: *l", Reading{{}, {"Plan", "q"}}},
        {"an anchored tags list", "tags: &t [a, b]\nagain: *t", Reading{{}, {"a", "b"}}},
        {"title and tags", "title: T\ntags: [a, b]", Reading{"T", {"a", "b"}}},
    };
    for (const auto& c : cases) expect_reading(c);
}

// Shapes of real front matters, brackets and colons inside quotes, comments and block
// scalars among them.
TEST(FrontMatter, ReadsTheShapesOfRealFrontMatters) {
    const Case cases[] = {
        {"quoted tags and a quoted summary",
         "title: T\ntags:\n  - a\n  - \"b\"\n  - 'c'\nsummary: \"[0, 1), [1, 2)\"\n", Reading{"T", {"a", "b", "c"}}},
        {"sequences of mappings", "key:\n- a\n- b: c\n  d: [e, {f: g, h}]\ntags: [x]\n", Reading{{}, {"x"}}},
        {"block scalars", "notes: |\n  [[[ line\n   ## more\n\nnext: >-\n  folded\ntitle: '[T]' # [[\n",
         Reading{"[T]", {}}},
        {"bare keys and explicit keys in flow", "m: {a, b, c: d, ? e}\nl: [a: b, ? d]\ntitle: T\n", Reading{"T", {}}},
        {"nested sequences and an explicit key", "- - - a\n  - b\n- ? x\n  : y\n", unreadable(Error::NotAMapping)},
        {"an anchor on a mapping named inside it", "a: &anchor\n  b: *anchor\nc: !!str 1\n",
         unreadable(Error::HoldsItself)},
        {"Obsidian properties",
         "aliases: [Plan B]\ncssclasses: wide\ncreated: 2024-01-05T10:00\ntags:\n  - project/x\n",
         Reading{{}, {"project/x"}}},
    };
    for (const auto& c : cases) expect_reading(c);
}

// A repeated key anywhere in the block, a node that holds itself, an alias of no anchor, a
// root that is not a mapping and text the parser refuses make the block unreadable.
TEST(FrontMatter, RefusesBlocksThatAreNotOneWellFormedMapping) {
    const Case cases[] = {
        {"the same key twice", "title: A\ntitle: B\ntags: [x]", unreadable(Error::RepeatedKey)},
        {"a repeated key deep inside", "title: A\nm:\n  n: [{a: 1, a: 2}]", unreadable(Error::RepeatedKey)},
        {"a quoted and a plain key", "'k': a\nk: b", unreadable(Error::RepeatedKey)},
        {"an alias key and the same text written out", "a: &k k\nm: {*k : 1, k: 2}", unreadable(Error::RepeatedKey)},
        {"two alias keys of one anchor", "a: &k k\nm: {*k : 1, *k : 2}", unreadable(Error::RepeatedKey)},
        {"equal mapping keys", "? [a, {b: 1}]\n: x\n? [a, {b: 1}]\n: y\ntitle: T", unreadable(Error::RepeatedKey)},
        {"an alias key equal to a written key", "l: &l [a, {b: 1}]\n? [a, {b: 1}]\n: x\n*l : y",
         unreadable(Error::RepeatedKey)},
        {"inside an aliased mapping", "m: &m {a: 1, a: 2}\nn: *m\ntitle: T", unreadable(Error::RepeatedKey)},
        {"two merge keys", "b: &b {x: 1}\nm: {<<: *b, <<: *b}", unreadable(Error::RepeatedKey)},
        {"a sequence that holds itself", "loop: &l [*l]\ntitle: T", unreadable(Error::HoldsItself)},
        {"a mapping that holds itself", "m: &m {k: {j: *m}}", unreadable(Error::HoldsItself)},
        {"an alias of no anchor", "title: *nowhere", unreadable(Error::UnknownAlias)},
        {"an alias before its anchor", "a: *n\nb: &n x", unreadable(Error::UnknownAlias)},
        {"a list", "- a\n- b", unreadable(Error::NotAMapping)},
        {"a scalar", "just text", unreadable(Error::NotAMapping)},
        {"an empty document", "---", unreadable(Error::NotAMapping)},
        {"unclosed brackets", "title: [unclosed", unreadable(Error::Syntax)},
        {"bad indentation", "title: T\n  tags: [a]\n bad: x", unreadable(Error::Syntax)},
        {"a tab for indentation", "m:\n\t- a", unreadable(Error::Syntax)},
        {"an undeclared tag handle", "title: !e!x T", unreadable(Error::Syntax)},
        {"a repeated tag directive", "%TAG !e! a:\n%TAG !e! b:\n---\ntitle: T", unreadable(Error::Syntax)},
    };
    for (const auto& c : cases) expect_reading(c);
}

// A scalar key is named by its type and its text: a plain 1 is an integer and a quoted or
// !!str one a string, so the two are two keys, while two strings (or two integers) of one
// text are one key written twice, however they are tagged or quoted.
TEST(FrontMatter, TellsScalarKeysApartByTheirTypeAndText) {
    const Case cases[] = {
        {"an integer and a string", "1: one\n\"1\": quoted one\ntitle: T", Reading{"T", {}}},
        {"a boolean and a string", "true: a\n'true': b\ntitle: T", Reading{"T", {}}},
        {"a null and a string", "null: a\n\"null\": b\n~: c\n'~': d\ntitle: T", Reading{"T", {}}},
        {"a float and a string", "1.0: a\n\"1.0\": b\ntitle: T", Reading{"T", {}}},
        {"a hexadecimal integer and a string", "0x1F: a\n'0x1F': b\ntags: [x]", Reading{{}, {"x"}}},
        {"!!str beside a plain integer", "!!str 1: a\n1: b\ntitle: T", Reading{"T", {}}},
        {"inside a nested mapping", "m: {1: a, \"1\": b, true: c, 'true': d}\ntitle: T", Reading{"T", {}}},
        {"an alias of a string beside an integer", "n: &n \"1\"\nm: {*n : a, 1: b}\ntitle: T", Reading{"T", {}}},
        {"lists whose items differ in type", "? [1]\n: a\n? [\"1\"]\n: b\ntitle: T", Reading{"T", {}}},
        {"two strings, quoted and plain", "a: x\n\"a\": y\ntitle: T", unreadable(Error::RepeatedKey)},
        {"!!str and a quoted string", "!!str 1: a\n\"1\": b\ntitle: T", unreadable(Error::RepeatedKey)},
        {"the non-specific tag and a quoted string", "! 1: a\n'1': b", unreadable(Error::RepeatedKey)},
        {"a verbatim str tag and a plain string", "!<tag:yaml.org,2002:str> k: a\nk: b", unreadable(Error::RepeatedKey)},
        {"!!int and a plain integer", "!!int \"1\": a\n1: b", unreadable(Error::RepeatedKey)},
        {"two booleans", "m: {true: a, true: b}\ntitle: T", unreadable(Error::RepeatedKey)},
        {"a quoted title and a plain one", "\"title\": A\ntitle: B", unreadable(Error::RepeatedKey)},
        {"an integer title key is no title", "!!int title: A", Reading{std::nullopt, {}}},
    };
    for (const auto& c : cases) expect_reading(c);
}

// Aliases stand for their anchor's node wherever they appear; a later anchor of the same
// name takes the name over, also from inside the node that first had it.
TEST(FrontMatter, ReadsAliasesAsTheirAnchorsNodes) {
    const Case cases[] = {
        {"a shared mapping named twice", "base: &b {k: 1, j: 2}\none: *b\ntwo: *b\ntitle: T", Reading{"T", {}}},
        {"different mappings as keys", "? {a: 1}\n: x\n? {a: 2}\n: y\ntitle: T", Reading{"T", {}}},
        {"an alias key beside a different written key", "l: &l [a]\n? [b]\n: x\n*l : y\ntitle: T", Reading{"T", {}}},
        {"a renamed anchor inside its first node", "l: &a [&a x, *a]\ntitle: *a", Reading{"x", {}}},
        {"the last anchor of a name", "a: &n One\nb: &n Two\ntitle: *n", Reading{"Two", {}}},
        {"merge keys are plain keys", "base: &b {title: B}\nm:\n  <<: *b\n  k: v\ntitle: T", Reading{"T", {}}},
    };
    for (const auto& c : cases) expect_reading(c);
}

// The block is the first document: directives and a document marker may open it, and what
// follows its end is not read. Without a document there is nothing to read.
TEST(FrontMatter, ReadsTheFirstDocument) {
    const Case cases[] = {
        {"an empty block", "", Reading{}},
        {"only comments and blank lines", "# nothing\n\n  # here", Reading{}},
        {"a version directive", "%YAML 1.1\n---\ntitle: T", Reading{"T", {}}},
        {"a tag directive in use", "%TAG !e! tag:example.com,2000:\n--- \ntitle: !e!str T\ntags: [!!str a]",
         Reading{{}, {"a"}}},
        {"an explicit start", "--- \ntitle: T", Reading{"T", {}}},
        {"an explicit end, then anything", "title: T\n...\n%TAG !x! y\n{[ unread", Reading{"T", {}}},
        {"a second document", "title: A\n--- \ntitle: B\ntitle: B", Reading{"A", {}}},
        {"a start marker with content", "--- {title: Flow}", Reading{"Flow", {}}},
    };
    for (const auto& c : cases) expect_reading(c);
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Each budget, just within and just past it.
TEST(FrontMatter, ReadsUpToEachBudgetAndNoFurther) {
    // The root, the key, the list and the title's key and value are five nodes; the rest are
    // the list's items.
    const auto list_of = [](std::size_t nodes) { return "k: [" + repeat("a,", nodes - 5) + "]\ntitle: T"; };
    // Flow sequences nested inside one another, the innermost at that depth.
    const auto nested = [](std::size_t depth) {
        return "k: " + std::string(depth, '[') + std::string(depth, ']') + "\ntitle: T";
    };
    // Block mappings, each a key's value, around an empty flow mapping at that depth.
    const auto block_nested = [](std::size_t depth) {
        std::string yaml = "title: T\nk:";
        for (std::size_t i = 1; i < depth; ++i) yaml += "\n" + std::string(i, ' ') + "k:";
        return yaml + " {}\n";
    };
    // Lines as the parser breaks them: at a line feed, a carriage return or a next-line
    // character, after a byte order mark or not, with comments between.
    const auto directives = [](std::size_t count, std::string_view line_break = "\n", std::string_view start = "") {
        std::string yaml(start);
        for (std::size_t i = 0; i < count; ++i)
            yaml += "%TAG !t" + std::to_string(i) + "! tag:example.com,2000:" + std::string(line_break) + "# c\n";
        return yaml + "---\ntitle: T";
    };
    // "title", "T" and "k" are seven bytes; the value is the rest.
    const auto text_of = [](std::size_t bytes) { return "title: T\nk: " + std::string(bytes - 7, 'x'); };
    const Case cases[] = {
        {"nodes at the limit", list_of(kMaxFrontMatterNodes), Reading{"T", {}}},
        {"nodes past the limit", list_of(kMaxFrontMatterNodes + 1), unreadable(Error::TooManyNodes)},
        {"depth at the limit", nested(kMaxFrontMatterDepth), Reading{"T", {}}},
        {"depth past the limit", nested(kMaxFrontMatterDepth + 1), unreadable(Error::TooDeep)},
        {"block mappings at the limit", block_nested(kMaxFrontMatterDepth), Reading{"T", {}}},
        {"block mappings past the limit", block_nested(kMaxFrontMatterDepth + 1), unreadable(Error::TooDeep)},
        {"directives at the limit", directives(kMaxFrontMatterDirectives), Reading{"T", {}}},
        {"directives past the limit", directives(kMaxFrontMatterDirectives + 1), unreadable(Error::TooManyDirectives)},
        {"directives on lines of carriage returns", directives(kMaxFrontMatterDirectives + 1, "\r"),
         unreadable(Error::TooManyDirectives)},
        {"directives on lines of next-line characters", directives(kMaxFrontMatterDirectives + 1, "\xc2\x85"),
         unreadable(Error::TooManyDirectives)},
        {"directives after a byte order mark", directives(kMaxFrontMatterDirectives + 1, "\n", "\xef\xbb\xbf"),
         unreadable(Error::TooManyDirectives)},
        {"directives at the limit after a byte order mark", directives(kMaxFrontMatterDirectives, "\n", "\xef\xbb\xbf"),
         Reading{"T", {}}},
        {"text at the limit", text_of(kMaxFrontMatterTextBytes), Reading{"T", {}}},
        {"text past the limit", text_of(kMaxFrontMatterTextBytes + 1), unreadable(Error::TooMuchText)},
        {"a tag prefix repeated by every node",
         "%TAG !e! tag:example.com,2000:" + std::string(64 * 1024, 'p') + ":\n--- \ntitle: T\ntags: [" +
             repeat("!e!a, ", kMaxFrontMatterTextBytes / (64 * 1024) + 1) + "]",
         unreadable(Error::TooMuchText)},
        {"anchor names", "title: T\nl: [" + repeat("&" + std::string(1024, 'a') + " x, ", 20 * 1024 + 1) + "]",
         unreadable(Error::TooMuchText)},
    };
    for (const auto& c : cases) expect_reading(c);
}

// Texts strung together at random from the pieces YAML gives meaning to, and front matters
// of random lines as people write them: every one is read or refused for a reason, and a
// reading holds each tag once.
TEST(FrontMatter, ReadsRandomTextsWithoutFailing) {
    const std::vector<std::string> pieces = {
        "a",     "bc",  " ",    "  ",      "\n",     "\n  ",   "\n    ", "- ",  "-",
        ": ",    ":",   "? ",   "?",       ",",      ", ",     "[",      "]",   "{",
        "}",     "'",   "''",   "\"",      "\\",     "#",      " #",     "|",   ">",
        "|-",    "|2",  "&x ",  "*x",      "!t ",    "!!str ", "!<x> ",  "x'y", "\t",
        "--",    "---", "...",  "a:b",     "\n- ",   "\nk: ",  "\n  - ", "%",   "%TAG !e! p\n",
        "!e!s ", "\r",  "\r\n", "title: ", "tags: ", "<<: "};
    const std::vector<std::string> values = {
        "a",    "b c", "x'y",  "it's",    "[[[",  "a,b",     "{k}",         "1:2:3",     "a #b",
        "#c",   "-d",  "?e",   ":f",      "'q'",  "'q''r'",  "\"d\\\"e\"",  "\"[[\"",    "'[,]'",
        "&a v", "*a",  "!t v", "!!str v", "|",    ">-",      "[a, [b, c]]", "{a: b, c}", "[a: b]",
        "'",    "\"",  "",     "~",       "x\ty", "&l [*a]", "42"};
    const std::vector<std::string> keys = {"title", "tags", "k1", "k2", "'title'", "*a", "[a]"};
    std::mt19937 random(20261216);
    const auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    int read = 0, titled = 0, tagged = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string yaml;
        if (round % 2 == 0) {
            for (unsigned k = 0; k <= random() % 30; ++k) yaml += pick(pieces);
        } else {
            for (unsigned k = 0; k <= random() % 10; ++k) {
                std::string line(random() % 4, ' ');
                if (random() % 3 == 0) line += "- ";
                line += random() % 2 ? pick(keys) + ": " + pick(values) : pick(values);
                yaml += line + (random() % 5 ? "\n" : " # c\n");
            }
        }
        const auto reading = read_front_matter(yaml);
        if (!reading) continue;
        ++read;
        titled += reading->title.has_value();
        tagged += !reading->tags.empty();
        const std::set<std::string> once(reading->tags.begin(), reading->tags.end());
        ASSERT_EQ(once.size(), reading->tags.size()) << ::testing::PrintToString(yaml);
    }
    // Often well formed, and then often with a title or tags.
    EXPECT_GT(read, 1000);
    EXPECT_GT(titled, 100);
    EXPECT_GT(tagged, 0);
}

}  // namespace
}  // namespace lumeth::local_vault::front_matter_test
