// The coaching tags a model may still write: which paragraph leaves the answer, and what
// becomes the intent and the question.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lumeth/backend/services/session_turn/intent.h"

namespace lumeth::session_turn {
namespace {

TEST(CoachingIntentTags, TakeTheLastTaggedParagraph) {
    struct Case {
        std::string text;
        std::string cleaned;
        std::optional<std::string> intent;
        std::optional<std::string> question;
    };
    const Case cases[] = {
        {"  no tag here\n\nat all  ", "  no tag here\n\nat all  ", std::nullopt, std::nullopt},
        {"see [1] and [2]", "see [1] and [2]", std::nullopt, std::nullopt},
        {"I hear a tension.\n\n[Assumption] What are you assuming about growth?", "I hear a tension.", "assumption",
         "What are you assuming about growth?"},
        {"[risk]", "", "risk", std::nullopt},
        {"[risk] first\n\nmiddle\n\n[alternatives] last?", "[risk] first\n\nmiddle", "alternatives", "last?"},
        {"Reflect.\n\nBoth [root-cause] and [risk] here?", "Reflect.", "risk", "Both [root-cause] and  here?"},
        {"one\n[clarification] two\nthree", "", "clarification", "one\n two\nthree"},
        {"  a  \n\n\n\n  b \n\n[risk] q", "a\n\nb", "risk", "q"},
        // A capital dotted I changes length when lower-cased; the tag is cut where it stands.
        {"\xC4\xB0stanbul [RISK] move?", "", "risk", "\xC4\xB0stanbul  move?"},
    };
    for (const auto& c : cases) {
        const CoachingIntent parsed = parse_coaching_intent(c.text);
        EXPECT_EQ(parsed.cleaned, c.cleaned) << c.text;
        EXPECT_EQ(parsed.intent, c.intent) << c.text;
        EXPECT_EQ(parsed.question, c.question) << c.text;
    }
}

}  // namespace
}  // namespace lumeth::session_turn
