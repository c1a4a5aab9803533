// Coaching intent tags: the five bracketed tags the coach is told not to write
// ("[assumption]", "[risk]", "[alternatives]", "[clarification]", "[root-cause]"). When an
// answer still carries one, the paragraph that holds it leaves the text; the tag's kind
// becomes the coaching intent and the rest of the paragraph the coaching question. Pure;
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumeth::session_turn {

struct CoachingIntent {
    std::string cleaned;                    // the text without the tagged paragraph
    std::optional<std::string> intent;      // "assumption", "risk", ...
    std::optional<std::string> question;    // the tagged paragraph without its tag, trimmed
};

// A text without "[" comes back unchanged after one scan. Otherwise the paragraphs
// (between "\n\n") are searched from the last: the first paragraph that holds a tag (tags
// tried in table order, letter case ignored) is taken out; its first occurrence of that tag
// is removed and the rest, trimmed, is the question (none when empty); the other
// paragraphs, each trimmed and the empty ones dropped, are joined by "\n\n". No tag: the
// text unchanged.
CoachingIntent parse_coaching_intent(std::string_view text);

}  // namespace lumeth::session_turn
