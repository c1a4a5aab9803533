// Tag normalisation, tag derivation, language resolution and language detection.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/domain/indexing/language.h"
#include "lumeth/domain/notes/text_analysis.h"

namespace lumeth::notes {
namespace {

using Tags = std::vector<std::string>;

std::string repeat(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(NormalizeTag, Cases) {
    struct Case {
        std::string given;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"#Garden", "garden"},
        {"##AI", "ai"},
        {"#a", std::nullopt},
        {"A+", std::nullopt},
        {"Q&A", "qa"},
        {"Machine Learning", "machinelearning"},
        {repeat("a", 30), repeat("a", 30)},
        {repeat("a", 31), std::nullopt},
        {repeat("가", 10), repeat("가", 10)},  // 30 bytes
        {repeat("가", 11), std::nullopt},      // 33 bytes
        {"   ", std::nullopt},
        {"  #snake_case-Tag ", "snake_case-tag"},
        {"İstanbul", "i̇stanbul"},  // the dotted capital I lower-cases to two characters
        {"ΣΟΦΙΑ", "σοφια"},         // per character: no final sigma
        {"x#y", "xy"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_tag(c.given), c.expected) << c.given;
}

TEST(NormalizeTags, MergesRepeatsDropsStopWordsAndKeepsTwentyFour) {
    EXPECT_EQ(normalize_tags({"Garden", "garden", "#garden", "The"}), Tags{"garden"});
    Tags thirty;
    for (int i = 0; i < 30; ++i) thirty.push_back("tag" + std::to_string(i));
    const Tags kept = normalize_tags(thirty);
    ASSERT_EQ(kept.size(), 24u);
    EXPECT_EQ(kept.front(), "tag0");
    EXPECT_EQ(kept.back(), "tag23");
}

TEST(DeriveTags, Cases) {
    struct Case {
        const char* name;
        std::string title;
        std::string body;
        Tags expected;
    };
    const Case cases[] = {
        {"hashtag first, then words", "#Garden", "Garden garden GARDEN notes notes", {"garden", "notes"}},
        {"fenced code never counts", "plan", "```js\nsecret secret secret #hidden\n```\nplan", {"plan"}},
        {"tilde fences too", "", "~~~\nzzz zzz\n~~~\nkept", {"kept"}},
        {"html element names never count", "", "<strong>bold</strong> and <em>bold</em>", {"bold"}},
        {"fragment hashtag, address words dropped", "", "see https://example.org/page#section now",
         {"section", "now", "see"}},
        {"digit-only words never count", "", "2024 2024 2024", {}},
        {"digit hashtags do", "", "#2024", {"2024"}},
        {"letters with digits count", "", "abc123", {"abc123"}},
        {"ties by bytes", "", "beta alpha gamma alpha beta", {"alpha", "beta", "gamma"}},
        {"two-letter words count, one-letter never", "", "is is a", {"is"}},
        {"long runs split at 24", "", repeat("x", 30), {repeat("x", 6), repeat("x", 24)}},
        {"blank text", "  ", "\n ", {}},
        {"at most five", "", "one two three four five six", {"five", "four", "one", "six", "three"}},
        {"stop words and hashtag repeats", "#Plan", "#plan the the the plan", {"plan"}},
        // The editor's HTML writes &, <, >, quotes and hard spaces as references: they are
        // the characters the note shows, never words of their own.
        {"references are characters, not words", "",
         "<p>Vent when temp &lt; 5 &amp; humidity &gt; 80 &amp; dew.</p>", {"dew", "humidity", "temp", "vent"}},
        {"quotes and apostrophes, named or numeric", "",
         "<p>&quot;Frost&quot; can&#39;t wait&apos;s &#x27;quot&#X27;&nbsp;nbsp</p>",
         {"frost", "nbsp", "quot", "wait"}},
        {"named letters and numeric ones join their words", "", "<p>caf&eacute; caf&#233; na&#xEF;ve</p>",
         {"café", "naïve"}},
        {"a reference spelling a hashtag is one", "", "<p>&#35;greenhouse</p>", {"greenhouse"}},
        {"markup written as text stays text", "", "<p>&lt;strong&gt;kept&lt;/strong&gt;</p>", {"strong", "kept"}},
    };
    for (const auto& c : cases) EXPECT_EQ(derive_tags(c.title, c.body), c.expected) << c.name;
}

TEST(ResolveLanguageCode, GivenCodesWinWhenNotBlank) {
    EXPECT_EQ(resolve_language_code(std::string("EN "), "t", "b"), "en");
    EXPECT_EQ(resolve_language_code(std::string(" FR "), "t", "b"), "fr");
    EXPECT_EQ(resolve_language_code(std::string("xx-Custom"), "t", "b"), "xx-custom");
    EXPECT_EQ(resolve_language_code(std::string("   "), "", ""), "en");
    EXPECT_EQ(resolve_language_code(std::nullopt, " ", "<p></p>"), "en");
    EXPECT_EQ(resolve_language_code(std::string(" "), "회의록", "오늘 회의"), "ko");
}

TEST(ResolveLanguageCode, ReadsTheCharactersReferencesStandFor) {
    // 온실 계획 and 温室の計画 written as numeric references, as pasted pages may hold them.
    EXPECT_EQ(resolve_language_code(std::nullopt, "Plan", "<p>&#50728;&#49892; &#xACC4;&#xD68D;</p>"), "ko");
    EXPECT_EQ(resolve_language_code(std::nullopt, "Plan", "<p>&#28201;&#23460;&#12398;&#35336;&#30011;</p>"), "ja");
}

TEST(StripHtml, ReplacesEveryTagByOneSpace) {
    EXPECT_EQ(strip_html("a<b>c</b>\n<div\nclass='x'>d"), "a c \n d");
}

TEST(DecodeHtmlEntities, Cases) {
    struct Case {
        std::string text;
        std::string decoded;
    };
    const Case cases[] = {
        {"&amp; &lt; &gt; &quot; &#39; &apos;", "& < > \" ' '"},
        {"a&nbsp;b", "a\u00A0b"},
        {"&eacute;&Eacute;&mdash;&hellip;&euro;&thetasym;", "éÉ—…€ϑ"},
        {"&#233;&#x E9;&#xe9;&#XE9;&#x1F331;", "é&#x E9;éé🌱"},
        {"&amp;lt; stays one level deep", "&lt; stays one level deep"},
        {"&#0; &#xD800; &#1114112; &#99999999999999999999;", "\uFFFD \uFFFD \uFFFD \uFFFD"},
        {"AT&T, Q&A, R&amp;D, a & b", "AT&T, Q&A, R&D, a & b"},
        {"&amp &copy &unknown; &AMP; &; &#; &#x; &#12a; &", "&amp &copy &unknown; &AMP; &; &#; &#x; &#12a; &"},
        {"&averyveryverylongname; &amp;", "&averyveryverylongname; &"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_html_entities(c.text), c.decoded) << c.text;
}

}  // namespace
}  // namespace lumeth::notes

namespace lumeth::indexing {
namespace {

TEST(DetectLanguage, ScriptsShortTextsAndAccents) {
    struct Case {
        std::string text;
        std::string_view expected;
    };
    const std::string english = "The quick brown fox jumps over the lazy dog and keeps running through the field. ";
    const Case cases[] = {
        {"", "en"},
        {"   123 456  ", "en"},
        {"!!! ... ???", "en"},
        {english + "한", "ko"},
        {english + "の", "ja"},
        {english + "・", "ja"},  // the Katakana middle dot is Kana
        {"漢字語ab", "zh"},      // 3 Han of 5 letters
        {"¿é?", "es"},           // Spanish 3
        {"çã", "pt"},            // Portuguese 4, French 1
        {"œuvre", "fr"},         // French 3
        {"café", "en"},          // é adds nothing
        {"áó", "es"},            // Spanish 2, Portuguese 2: Spanish wins the tie
        {"Der schnelle braune Fuchs springt über den faulen Hund und läuft weiter durch das Feld.", "en"},
        {"El rápido zorro marrón salta sobre el perro perezoso y sigue corriendo por el campo abierto.", "es"},
        {"Le renard brun rapide saute par-dessus le chien paresseux et continue de courir dans le champ.", "fr"},
        {"A rápida raposa marrom pula sobre o cão preguiçoso e continua correndo pelo campo aberto hoje.", "pt"},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_language(c.text), c.expected) << c.text;
}

TEST(DetectLanguage, HanShareMustBeOverHalf) {
    // Two Han and two Latin letters are not Chinese; the short text then falls to the accent rule.
    EXPECT_EQ(detect_language("漢字ab"), "en");
}

TEST(DetectLanguage, OnlyTheFirstTenThousandBytesCount) {
    std::string text(kLanguageSampleBytes, 'a');
    text += "한";
    EXPECT_EQ(detect_language(text), "en");
    // A multi-byte character across the boundary is cut out whole, never split.
    std::string straddling(kLanguageSampleBytes - 1, ' ');
    straddling += "한";
    EXPECT_EQ(detect_language(straddling), "en");
    straddling.replace(kLanguageSampleBytes - 4, 3, "한");
    EXPECT_EQ(detect_language(straddling), "ko");
}

TEST(DetectLanguage, DetectorConfidenceDecidesAroundPointNine) {
    DetectorAnswer answer;
    ASSERT_TRUE(ask_detector(
        "Le renard brun rapide saute par-dessus le chien paresseux et continue de courir dans le champ.", answer));
    EXPECT_EQ(answer.code, "fr");
    EXPECT_GT(answer.confidence, kDetectorMinConfidence);
    // A mixed text: the detector's share of the top language stays below the bar, so the
    // accent rule decides (French 3 from œ, Spanish 0).
    const std::string mixed =
        "Hello my friends, this is plain English text. Le renard brun saute par-dessus le chien œ";
    DetectorAnswer mixed_answer;
    if (ask_detector(mixed, mixed_answer) && mixed_answer.confidence > kDetectorMinConfidence)
        EXPECT_EQ(detect_language(mixed), mixed_answer.code);
    else
        EXPECT_EQ(detect_language(mixed), "fr");
}

// Texts in several languages of the kind a note holds: a title, a line feed, a body of
// sentences; the same seed gives the same texts.
std::vector<std::string> note_texts(std::size_t count) {
    const std::vector<std::vector<std::string>> vocabularies = {
        {"the", "garden", "meeting", "project", "plan", "weekly", "review", "notes", "with", "and", "about"},
        {"el", "jardín", "reunión", "proyecto", "plan", "semana", "revisión", "notas", "con", "niño", "mañana"},
        {"le", "jardin", "réunion", "projet", "être", "où", "revue", "notes", "avec", "ça", "très"},
        {"o", "jardim", "reunião", "projeto", "então", "não", "coração", "notas", "com", "você", "está"},
        {"der", "Garten", "Besprechung", "Projekt", "über", "Woche", "Zeit", "Notizen", "mit", "und", "nicht"},
        {"정원", "회의", "프로젝트", "계획", "주간"},
        {"庭", "会議", "の", "プロジェクト", "計画"},
        {"花园", "会议", "项目", "计划", "每周", "笔记"},
    };
    const std::vector<std::string> titles = {"Note 5", "Plan", "Réunion du lundi", "Proyecto", "정원", "x", "Q3"};
    std::uint64_t x = 88172645463325252ull;
    const auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& words = vocabularies[next() % vocabularies.size()];
        std::string text = titles[next() % titles.size()] + "\n";
        const std::size_t n = 1 + next() % 120;
        for (std::size_t w = 0; w < n; ++w) text += words[next() % words.size()] + (next() % 7 ? " " : ". ");
        out.push_back(std::move(text));
    }
    return out;
}

// The text with a full stop directly before its first line feed.
std::string with_stop(const std::string& text) {
    std::string out = text;
    out.insert(out.find('\n'), ".");
    return out;
}

// What remembered_language relies on: the detector reads letters, so a full stop before a
// line feed changes neither its verdict nor its confidence.
TEST(DetectLanguage, AFullStopBeforeALineFeedChangesNothing) {
    for (const auto& text : note_texts(2000)) {
        SCOPED_TRACE(text);
        DetectorAnswer plain, stopped;
        const bool plain_answered = ask_detector(text, plain);
        ASSERT_EQ(ask_detector(with_stop(text), stopped), plain_answered);
        if (!plain_answered) continue;
        EXPECT_EQ(stopped.code, plain.code);
        EXPECT_EQ(stopped.confidence, plain.confidence);
    }
}

TEST(RememberedLanguage, GivesDetectLanguagesAnswer) {
    std::vector<std::string> texts;
    for (const auto& text : note_texts(300)) {
        texts.push_back(text);
        texts.push_back(with_stop(text));
    }
    // The stop brings this text to the 20 characters from which the detector is asked, and
    // the detector's answer differs from the accent rule's.
    const std::string short_text = "Plan\nle chat noir d";
    ASSERT_NE(detect_language(short_text), detect_language(with_stop(short_text)));
    texts.push_back(short_text);
    texts.push_back(with_stop(short_text));
    texts.push_back(with_stop(short_text + "o"));
    // A text cut at the bytes examined, a text that is not UTF-8, one stop after another.
    texts.push_back(with_stop("Titre\n" + std::string(kLanguageSampleBytes, 'e')));
    texts.push_back(with_stop("Titre\nœuvre \xff\xfe ça"));
    texts.push_back("Plan..\nLe renard brun rapide saute par-dessus le chien paresseux.");
    // Twice over, in both orders, so that every text is also answered from what was kept.
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::string& text = pass == 0 ? texts[i] : texts[texts.size() - 1 - i];
            EXPECT_EQ(remembered_language(text), detect_language(text)) << text;
        }
}

}  // namespace
}  // namespace lumeth::indexing
