// Query text analysis, the FTS5 match expression, snippets, metadata match forms and
// scores, and graph terms: pure functions pinned to their worked examples.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumeth/backend/services/retrieval/graph.h"
#include "lumeth/backend/services/retrieval/hydration.h"
#include "lumeth/backend/services/retrieval/keyword.h"
#include "lumeth/backend/services/retrieval/metadata.h"
#include "lumeth/backend/services/retrieval/text.h"

namespace lumeth::retrieval {
namespace {

using Strings = std::vector<std::string>;
using namespace std::string_literals;

// Joins n copies of the piece end to end, and n = 0 gives an empty string. The length tests rely
// on exact sizes: repeat("heron ", 20) is 120 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(QueryText, FoldForMatchIgnoresCaseAccentsAndSpacing) {
    // Some literals are split in two, as in "\xC3\xAF" "code", because a hex escape takes in every
    // hex digit after it: joined up, the c would be read as part of the escape.
    struct Case {
        std::string text, folded;
    } cases[] = {
        {"  \xC3\x9Cn\xC3\xAF" "code\tTEXT ", "unicode text"},
        {"", ""},
        {" \t\xE3\x80\x80 ", ""},  // an ideographic space is white space too
        {"Cr\xC3\xA8me  Br\xC3\xBBl\xC3\xA9" "e", "creme brulee"},
        {"Stra\xC3\x9F" "e", "strasse"},
        {"\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1", "athena"},  // Αθήνα
        {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", "moskva"},  // Москва
        {"heron \xF0\x9F\x98\x80", "heron [?]"},  // an emoji has no transliteration
        {"Brand\xE2\x84\xA2", "brand[?]"},  // nor has ™ under Latin-ASCII
        {"ASCII stays, punctuation too!", "ascii stays, punctuation too!"},
    };
    for (const auto& c : cases) EXPECT_EQ(fold_for_match(c.text), c.folded) << c.text;
}

// Pins only what holds for any script: the result is ASCII and not empty. The exact romanisation
// is left open, so a change in transliteration rules can pass here. The zero-width space and the
// stacked accent are the inputs most likely to vanish or to leave a stray non-ASCII mark.
TEST(QueryText, TransliterationIsAlwaysAscii) {
    for (std::string text : {"\xEB\xB0\x95", "\xE5\x8C\x97\xE4\xBA\xAC", "\xE3\x81\x8B\xE3\x81\xAA", "\xF0\x9F\x90\xA6",
                             "\xE2\x80\x8B", "\xC3\xA9\xCC\x81"}) {
        const std::string out = transliterate_to_ascii(text);
        EXPECT_TRUE(is_ascii(out)) << text << " -> " << out;
        EXPECT_FALSE(out.empty()) << text;
    }
    // Plain ASCII must come back unchanged, since ascii_query_variant has to tell when
    // transliteration made no difference.
    EXPECT_EQ(transliterate_to_ascii("plain ascii"), "plain ascii");
}

TEST(QueryText, NormalizeAndSplitWords) {
    // Unlike fold_for_match, this form keeps the accent; only case and runs of spaces are evened
    // out.
    EXPECT_EQ(normalize_query_text("Caf\xC3\xA9  Noir"), "caf\xC3\xA9 noir");
    // Lower-casing depends on context: a capital sigma at the end of a word becomes CF 82, not the
    // CF 83 that a character-by-character mapping would give.
    EXPECT_EQ(normalize_query_text("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // final sigma
    // Words are lower-cased and split at anything not alphanumeric, and one-character words fall
    // out: "a b-c" leaves nothing. The list stops at eight words, and repeats are kept, so twenty
    // times "ab" gives eight.
    struct Case {
        std::string text;
        Strings words;
    } cases[] = {
        {"AI, ML & a b-c", {"ai", "ml"}},
        {"x", {}},
        {repeat("ab ", 20), Strings(8, "ab")},
        {"Caf\xC3\xA9-Noir 42", {"caf\xC3\xA9", "noir", "42"}},
        {"\xEC\x84\x9C\xEC\x9A\xB8 \xEC\x97\xAC\xED\x96\x89", {"\xEC\x84\x9C\xEC\x9A\xB8", "\xEC\x97\xAC\xED\x96\x89"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_alphanumeric_words(c.text), c.words) << c.text;
}

TEST(QueryText, AsciiVariantOnlyWhenTransliterationChangesSomething) {
    EXPECT_EQ(ascii_query_variant("Cr\xC3\xA8me  br\xC3\xBBl\xC3\xA9" "e"), "Creme brulee");
    // Collapsing the spaces does change this text, yet no variant is returned: only a change of
    // letters counts. Where there is a variant, it keeps its capitals, as in "Creme brulee".
    EXPECT_EQ(ascii_query_variant("Hello   World"), std::nullopt);
    EXPECT_EQ(ascii_query_variant("   "), std::nullopt);
}

TEST(QueryText, SpellingVariants) {
    // The order of the variants is part of the result. For "byeon", b becomes p or stays while y
    // becomes e, i or stays, so the input itself comes last; "vp" and "Yoga" do not list theirs.
    // Hangul, a single letter and empty text give none.
    struct Case {
        std::string text;
        Strings variants;
    } cases[] = {
        {"byeon", {"peeon", "pieon", "pyeon", "beeon", "bieon", "byeon"}},
        {"vp", {"bp", "fp", "pp"}},
        {"\xEB\xB0\x95", {}},
        {"a", {}},
        {"", {}},
        {"philip", {"bhilip", "filip", "philip"}},
        {"Yoga", {"eoga", "ioga"}},
    };
    for (const auto& c : cases) EXPECT_EQ(spelling_variants(c.text), c.variants) << c.text;
    // These inputs are packed with replaceable letters so that combinations pile up. Whatever the
    // text, the list must respect the cap and no variant may shrink below two bytes.
    for (std::string text : {"byeyvph", "pyvvy", "bb", "yy", "vvvv phph", "py", "by yb", "ppppp"}) {
        const auto variants = spelling_variants(text);
        EXPECT_LE(variants.size(), kMaxSpellingVariants) << text;
        for (const auto& v : variants) EXPECT_GE(v.size(), 2u) << text;
    }
}

TEST(QueryText, ContentWordsDropStopWords) {
    // Words keep their spelling and order, and a repeat that differs only in case is dropped in
    // favour of the first. The joined text exists only when at least two words remain: "heron"
    // alone gives a word but no joined text.
    struct Case {
        std::string text;
        Strings words;
        std::optional<std::string> joined;
    } cases[] = {
        {"What is the best way to learn Korean?", {"way", "learn", "Korean"}, "way learn Korean"},
        {"what is the", {}, std::nullopt},
        {"Seoul seoul Busan", {"Seoul", "Busan"}, "Seoul Busan"},
        {"heron", {"heron"}, std::nullopt},
        {"\xEA\xB7\xB8\xEB\xA6\xAC\xEA\xB3\xA0 \xEC\x84\x9C\xEC\x9A\xB8 \xEC\x97\xAC\xED\x96\x89",  // 그리고 서울 여행
         {"\xEC\x84\x9C\xEC\x9A\xB8", "\xEC\x97\xAC\xED\x96\x89"},
         "\xEC\x84\x9C\xEC\x9A\xB8 \xEC\x97\xAC\xED\x96\x89"},
    };
    for (const auto& c : cases) {
        const auto content = query_content_words(c.text);
        EXPECT_EQ(content.words, c.words) << c.text;
        EXPECT_EQ(content.joined, c.joined) << c.text;
    }
}

TEST(QueryText, GraphTermCollection) {
    // Punctuation is trimmed from the ends of a token only, so "(AI)" becomes "AI" while "e-mail,"
    // keeps its hyphen. Stop words are matched without regard to case, and tokens made only of
    // dashes or of one letter add nothing.
    struct Case {
        Strings tokens;
        Strings terms;
    } cases[] = {
        {{"--", "a"}, {}},
        {{"Seoul", "seoul"}, {"Seoul"}},
        {{"(AI)", "e-mail,"}, {"AI", "e-mail"}},
        {{"the", "With", "heron"}, {"heron"}},
        {{"\xE2\x80\x94\xE2\x80\x94"}, {}},
    };
    for (const auto& c : cases) {
        Strings terms;
        // The caller owns both the list and the set of seen terms, and they must be passed
        // together through all calls for one query; a fresh set would let "seoul" in after
        // "Seoul".
        std::set<std::string> seen;
        for (const auto& t : c.tokens) collect_graph_term(terms, seen, t);
        EXPECT_EQ(terms, c.terms);
    }
    Strings terms;
    std::set<std::string> seen;
    // All fifteen terms differ, so only the cap can stop the list from growing. The check needs
    // kMaxGraphTerms to be at most 15; raise the loop count if the cap goes above that.
    for (int i = 0; i < 15; ++i) collect_graph_term(terms, seen, "term" + std::to_string(i));
    EXPECT_EQ(terms.size(), kMaxGraphTerms);
}

// Labels are trimmed and lower-cased, and an underscore becomes a hyphen, so differently written
// language codes compare equal. Blank input gives an empty label rather than an error.
TEST(QueryText, Labels) {
    EXPECT_EQ(normalize_label("  pt_BR "), "pt-br");
    EXPECT_EQ(normalize_label(" \t "), "");
    EXPECT_EQ(normalize_label("EN"), "en");
}

TEST(QueryText, VariantListIsDeduplicatedByFoldedKey) {
    // The search text leads, then the query, the rewrites and the spelling variants, each kept
    // only if its folded key is new. So "byeon" is not repeated at the end of its own variants,
    // and the ASCII form of "Crème" adds nothing because both fold to "creme". With three rewrites
    // given, the third is left out.
    struct Case {
        std::string search_text, query;
        std::optional<Strings> rewrites;
        Strings variants;
    } cases[] = {
        {"byeon", "byeon", std::nullopt, {"byeon", "peeon", "pieon", "pyeon", "beeon", "bieon"}},
        {" Heron ", "HERON", std::nullopt, {"Heron"}},
        {"heron pond notes", "heron", std::nullopt, {"heron pond notes", "heron"}},
        {"Cr\xC3\xA8me", "Cr\xC3\xA8me", std::nullopt, {"Cr\xC3\xA8me"}},
        {"the heron pond", "the heron pond", Strings{"Heron Pond", "wading birds", "third"},
         {"the heron pond", "Heron Pond", "wading birds"}},
        {"best heron", "best heron", std::nullopt, {"best heron", "pest heron"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_query_variants(c.search_text, c.query, c.rewrites).texts, c.variants) << c.search_text;
}

TEST(QueryText, FilterNormalisation) {
    // Empty filters with an unlimited scope reduce to no filter at all. For keyword search,
    // missing filters with the global scope do so too, while an empty filter object with that
    // scope keeps it, as the last check of this test shows.
    SearchFilters none;
    EXPECT_FALSE(normalize_semantic_filters(none, scope::All{}));
    EXPECT_FALSE(normalize_keyword_filters(none, scope::All{}));
    EXPECT_FALSE(normalize_keyword_filters(std::nullopt, scope::Global{}));

    // Semantic filters turn a scope into a list of project ids, with "global" put first, so a
    // search within p1 also covers global documents.
    struct Case {
        scope::ScopeFilter scope;
        std::optional<Strings> project_ids;
    } scopes[] = {
        {scope::Global{}, Strings{"global"}},
        {scope::Project{"p1"}, Strings{"global", "p1"}},
        {scope::Projects{{"p1", "p2"}}, Strings{"global", "p1", "p2"}},
    };
    for (const auto& c : scopes) {
        auto semantic = normalize_semantic_filters(none, c.scope);
        // Must stop the test here on failure, as the next line reads through the optional.
        ASSERT_TRUE(semantic);
        EXPECT_EQ(semantic->project_ids, c.project_ids);
    }

    // Blank entries are removed from lists, and a blank source type becomes no value; otherwise
    // the search would look for documents whose type is a space.
    SearchFilters f;
    f.doc_types = Strings{" note ", "  "};
    f.language_codes = Strings{"EN_us", " "};
    f.source_type = " ";
    f.exclude_source_type = " imported ";
    auto keyword = normalize_keyword_filters(f, scope::Project{"p1"});
    ASSERT_TRUE(keyword);
    EXPECT_EQ(keyword->doc_types, Strings{"note"});
    EXPECT_EQ(keyword->language_codes, Strings{"en-us"});
    EXPECT_EQ(keyword->source_type, std::nullopt);
    EXPECT_EQ(keyword->exclude_source_type, "imported");
    // The keyword scope carries just the project ids, without the "global" entry that the semantic
    // form adds. std::get throws if the scope holds another alternative, so this line checks the
    // kind as well as the content.
    EXPECT_EQ(std::get<Strings>(keyword->scope), Strings{"p1"});
    EXPECT_TRUE(std::holds_alternative<scope::Global>(normalize_keyword_filters(none, scope::Global{})->scope));
}

TEST(KeywordSearch, MatchExpressionByteForByte) {
    // One character over the longest text that still gets a phrase part. The final "x" adds only
    // length, since one-character words are dropped.
    const std::string long_text = repeat("heron ", 20) + "x";  // 121 characters
    ASSERT_EQ(long_text.size(), 121u);
    const std::string exact_120 = repeat("ab", 60);
    // The left part is the whole text as a quoted FTS5 phrase, with inner quotes doubled; the
    // right part lists the words, with a star for prefix matching from three characters up, so
    // "hi" has none. Lower-casing the words matters: FTS5 reads AND, OR and NOT as operators only
    // in capitals. If no word of two characters is left, there is no expression. The s suffix on
    // "he\0ron" keeps the bytes after the NUL, which then acts as a space.
    struct Case {
        std::string text;
        std::optional<std::string> expression;
    } cases[] = {
        {"ai", "(\"ai\") OR (ai)"},
        {"heron", "(\"heron\") OR (heron*)"},
        {"  Herons   wait ", "(\"Herons wait\") OR (herons* wait*)"},
        {"say \"hi\" now", "(\"say \"\"hi\"\" now\") OR (say* hi now*)"},
        {"AND OR NOT", "(\"AND OR NOT\") OR (and* or not*)"},
        {long_text, "heron* heron* heron* heron* heron* heron* heron* heron*"},
        {exact_120, "(\"" + exact_120 + "\") OR (" + exact_120 + "*)"},
        {"a b c", std::nullopt},
        {"x", std::nullopt},
        {"", std::nullopt},
        {"NEAR(heron fish)", "(\"NEAR(heron fish)\") OR (near* heron* fish*)"},
        {"he\0ron"s, "(\"he ron\") OR (he ron*)"},
        {"title:heron*", "(\"title:heron*\") OR (title* heron*)"},
    };
    for (const auto& c : cases) EXPECT_EQ(fts_match_expression(c.text), c.expression) << c.text;
}

// Both cutters count characters, not bytes: 221 copies of é are 442 bytes and lose just one
// character. The ellipsis comes on top of the limit, which is 220 for truncate_snippet and 200 for
// truncate_with_ellipsis.
TEST(Snippets, CuttersKeepTheirLimits) {
    const std::string a220 = repeat("a", 220);
    EXPECT_EQ(truncate_snippet(a220), a220);
    EXPECT_EQ(truncate_snippet(a220 + "b"), a220 + "...");
    // The cut at 220 characters leaves a space at the end, which is removed before the ellipsis.
    // truncate_with_ellipsis keeps such a space, as its last row shows.
    EXPECT_EQ(truncate_snippet(repeat("a", 219) + " b"), repeat("a", 219) + "...");
    EXPECT_EQ(truncate_snippet(repeat("\xC3\xA9", 221)), repeat("\xC3\xA9", 220) + "...");
    EXPECT_EQ(truncate_with_ellipsis(repeat("b", 200)), repeat("b", 200));
    EXPECT_EQ(truncate_with_ellipsis(repeat("b", 201)), repeat("b", 200) + "...");
    EXPECT_EQ(truncate_with_ellipsis(repeat("b", 199) + "  "), repeat("b", 199) + " ...");
}

TEST(MetadataSearch, MatchFormsAndPhoneticKeys) {
    // The forms run from the text itself to the text without spaces, then the same pair without
    // accents, and last the phonetic key behind "pk:". Forms equal to an earlier one are not
    // repeated, so "report" has only two.
    struct Case {
        std::string text;
        Strings forms;
    } cases[] = {
        {"report", {"report", "pk:lblt"}},
        {"Annual Report", {"annual report", "annualreport", "pk:nlblt"}},
        {"", {}},
        {"Caf\xC3\xA9 Noir", {"caf\xC3\xA9 noir", "caf\xC3\xA9noir", "cafe noir", "cafenoir", "pk:kbnl"}},
        {"a", {"a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(text_match_variants(c.text), c.forms) << c.text;

    // Vowels and h drop out, similar consonants share a letter, and neighbours that are then equal
    // merge, even across a space. "annual report" becomes n, l, l, b, l, t and so "nlblt"; "bob"
    // shrinks to "b". Digits stay, and text made only of vowels has an empty key.
    struct Key {
        std::string folded, key;
    } keys[] = {{"annual report", "nlblt"}, {"philip", "blb"}, {"kim 2024", "kn2024"},
                {"ssss", "s"},              {"bob", "b"},       {"Heron", "ln"},
                {"jazz", "js"},             {"a e i o u", ""}};
    for (const auto& k : keys) EXPECT_EQ(phonetic_key(k.folded), k.key) << k.folded;

    Strings tokens;
    insert_alphanumeric_tokens("Heron-pond, HERON x", tokens);
    EXPECT_EQ(tokens, (Strings{"heron", "pond"}));
}

TEST(MetadataSearch, FieldScoresFollowTheWeights) {
    // The fields stand in the order title, URL, file name, description. A score is a sum of
    // weighted matches: 15.98 is 9.0 + 2.4 + 0.86 * 3.0 + 2.0. With the file name also standing in
    // as title, 7.0 + 1.9 + 0.86 * 2.4 + 1.6 is added, 28.544 in all. An exact URL scores 8 more
    // than one that only contains the query.
    struct Case {
        const char* name;
        std::string query;
        MetadataFields fields;
        float score;
    } cases[] = {
        {"worked example", "report", {"Annual Report", "", "", ""}, 15.98f},
        {"url equal", "heron", {"", "heron", "", ""}, 29.512f},
        {"url contains", "heron", {"", "heron-pond", "", ""}, 21.512f},
        {"no title uses the file name twice", "heron", {"heron.pdf", "", "heron.pdf", ""},
         9.0f + 7.0f + 2.4f + 1.9f + 0.86f * 3.0f + 0.86f * 2.4f + 2.0f + 1.6f},
        {"description", "heron", {"", "", "", "a heron stands"}, 4.0f + 1.1f + 0.86f * 1.2f + 0.9f},
        {"nothing", "heron", {"Fish", "", "", ""}, 0.0f},
        {"phonetic-only query", "pk:lblt", {"Annual Report", "", "", ""}, 3.0f},
    };
    for (const auto& c : cases) {
        const auto query = metadata_query(c.query);
        // The scores are sums of floats, so they are compared with a small tolerance; exact
        // equality would depend on the order of the additions.
        EXPECT_NEAR(metadata_score(query.forms, query.tokens, c.fields), c.score, 1e-4) << c.name;
    }
}

TEST(MetadataSearch, HitOrder) {
    // Equal scores are settled by the first field, larger value first, and hits without one come
    // last. A higher score wins even without that field, as "best" shows.
    std::vector<DocumentMetadataHit> hits = {
        {std::nullopt, "none", "", "", {}, {}, 5.0f},
        {10, "older", "", "", {}, {}, 5.0f},
        {20, "newer", "", "", {}, {}, 5.0f},
        {std::nullopt, "best", "", "", {}, {}, 9.0f},
    };
    sort_metadata_hits(hits);
    Strings order;
    for (const auto& h : hits) order.push_back(h.doc_id);
    EXPECT_EQ(order, (Strings{"best", "newer", "older", "none"}));
}

TEST(GraphSearch, TermsAndPatterns) {
    // Each word is followed by its ASCII form if that differs, and then by spelling variants, so
    // "brûlée" leads to "brulee" and "prulee". Repeats that differ only in case are dropped.
    struct Case {
        std::string text;
        Strings terms;
    } cases[] = {
        {"it is a", {"it is a"}},  // only stop words and letters: the whole text is the term
        {"what is a", {"what"}},   // "what" is not one of the 48 graph stop words
        {"?", {}},
        {"a", {}},
        {"Seoul seoul", {"Seoul"}},
        {"Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e", {"Cr\xC3\xA8me", "Creme", "br\xC3\xBBl\xC3\xA9" "e", "brulee", "prulee"}},
        {"the heron and the pond", {"heron", "pond"}},
    };
    for (const auto& c : cases) EXPECT_EQ(graph_terms(c.text), c.terms) << c.text;
    // The wildcards % and _ and the backslash itself are escaped so that they match literally.
    // SQLite's LIKE has no escape character by default, so a query using this pattern must name
    // the backslash in an ESCAPE clause.
    EXPECT_EQ(like_pattern("a%b_c\\"), "%a\\%b\\_c\\\\%");
    // The quotes inside the pattern tie the match to a complete quoted tag; without them "off"
    // would also match inside "50%_off".
    EXPECT_EQ(tag_pattern("50%_off"), "%\"50\\%\\_off\"%");
}

TEST(Hydration, VerifiedRankFromTheVerificationState) {
    // The state is trimmed and compared without regard to case. A missing or different state, such
    // as "draft", ranks 0 rather than failing.
    struct Case {
        std::optional<std::string> state;
        std::int64_t rank;
    } cases[] = {{"verified", 2}, {" Verified ", 2}, {"active", 1}, {"confirmed", 1},
                 {"draft", 0},    {"archived", 0},   {std::nullopt, 0}};
    for (const auto& c : cases) EXPECT_EQ(verified_rank_of(c.state), c.rank) << c.state.value_or("(none)");
}

}  // namespace
}  // namespace lumeth::retrieval
