// Tag normalisation, tag derivation, language resolution and language detection.
#include <gtest/gtest.h>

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

TEST(StripHtml, ReplacesEveryTagByOneSpace) {
    EXPECT_EQ(strip_html("a<b>c</b>\n<div\nclass='x'>d"), "a c \n d");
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

}  // namespace
}  // namespace lumeth::indexing
