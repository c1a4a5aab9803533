/*
 * Checks the page that tells the user why startup failed, from the choice of language to the
 * finished address. A language tag picks a row of texts, the row and the escaped error message
 * make up the HTML, and the HTML is packed as base64 into a data URL. The functions are called
 * directly, with no window or desktop object. The last test changes environment variables of the
 * whole process and puts them back at its end.
 */
#include <gtest/gtest.h>

#include "lumeth/desktop/core/error_page.h"
#include "lumeth/base/crypto.h"

namespace lumeth::desktop {
namespace {

// Just the part before the first separator counts, in any case: "zh-Hant-TW" gives zh and "EN-us"
// gives en. Languages without a row, such as "de-DE", and an empty tag fall back to English.
TEST(ErrorPage, ChoosesTheRowByThePrimarySubtag) {
    const struct {
        std::string language;
        std::string_view code;
    } cases[] = {
        {"ko-KR", "ko"}, {"zh-Hant-TW", "zh"}, {"pt_BR", "pt"}, {"EN-us", "en"}, {"ja_JP.UTF-8", "ja"},
        {"fr", "fr"},    {"es-419", "es"},     {"de-DE", "en"}, {"yue", "en"},  {"", "en"},
        {"C.UTF-8", "en"}, {"KO", "ko"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_page_texts(c.language).code, c.code) << c.language;
}

// Replacing ampersands last would spoil the other replacements, turning "<" into "&amp;lt;". Text
// that already looks escaped is escaped again, so "&amp;" becomes "&amp;amp;" and shows as it was
// written.
TEST(ErrorPage, EscapesTheFiveCharactersAmpersandsFirst) {
    EXPECT_EQ(escape_page_text(R"(<b a="1" c='2'>&amp;</b>)"),
              "&lt;b a=&quot;1&quot; c=&#39;2&#39;&gt;&amp;amp;&lt;/b&gt;");
}

TEST(ErrorPage, ShowsTheErrorsOwnMessageBetweenTheSentencesAsText) {
    const std::string page = startup_error_page("fr-FR", "Failed <to> open \"db\"");
    EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"fr\">"));
    EXPECT_NE(page.find("<title>Erreur de démarrage de Lumeth</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>Lumeth n&#39;a pas pu démarrer</h1>"), std::string::npos);
    EXPECT_NE(page.find("<p>Lumeth n&#39;a pas pu terminer son démarrage.\n\nFailed &lt;to&gt; open &quot;db&quot;\n\n"
                        "Consultez les logs du bureau"),
              std::string::npos);
    // The page separates the sentences and the message by line breaks; without pre-wrap a browser
    // would collapse them into spaces.
    EXPECT_NE(page.find("p { margin: 0; line-height: 1.6; color: #d1d5db; white-space: pre-wrap; word-break: break-word; }"),
              std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<link"), std::string::npos);
}

TEST(ErrorPage, TravelsAsABase64DataUrl) {
    const std::string url = startup_error_data_url("", "boom");
    ASSERT_TRUE(url.starts_with("data:text/html;base64,"));
    auto decoded = base64_decode(url.substr(std::string_view("data:text/html;base64,").size()));
    ASSERT_TRUE(decoded);
    // The decoded bytes must equal the page built directly from the same arguments, so the packing
    // may change nothing.
    EXPECT_EQ(*decoded, startup_error_page("", "boom"));
    EXPECT_NE(decoded->find("<html lang=\"en\">"), std::string::npos);
}

// The variables are set from the weakest to the strongest, so each step shows the new one
// overriding those before it: LANG, then LC_ALL, then LANGUAGE. LC_MESSAGES is only cleared and
// restored.
TEST(ErrorPage, ReadsThePreferredLanguageLikeTheMessageCatalogues) {
    const char* saved[4];
    const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    for (int i = 0; i < 4; ++i) saved[i] = std::getenv(names[i]);
    std::string keep[4];
    // The texts are copied now, since changing the environment may invalidate the pointers from
    // getenv. Afterwards a saved pointer only tells whether the variable was set.
    for (int i = 0; i < 4; ++i) keep[i] = saved[i] ? saved[i] : "";
    for (auto n : names) unsetenv(n);
    EXPECT_EQ(preferred_language_from_environment(), "");
    setenv("LANG", "ja_JP.UTF-8", 1);
    EXPECT_EQ(preferred_language_from_environment(), "ja_JP.UTF-8");
    setenv("LC_ALL", "ko_KR.UTF-8", 1);
    EXPECT_EQ(preferred_language_from_environment(), "ko_KR.UTF-8");
    // LANGUAGE may hold a list separated by colons, of which the first entry is taken.
    setenv("LANGUAGE", "pt_BR:en", 1);
    EXPECT_EQ(preferred_language_from_environment(), "pt_BR");
    for (int i = 0; i < 4; ++i) {
        // A variable that was not set is removed again rather than left as an empty one.
        if (saved[i]) setenv(names[i], keep[i].c_str(), 1); else unsetenv(names[i]);
    }
}

}  // namespace
}  // namespace lumeth::desktop
