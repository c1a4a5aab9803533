/*
 * Cuts the part of a model's answer that looks like JSON out of the prose around it. A closed code
 * fence wins over brackets, and the rule argument settles how brackets are chosen when no fence
 * matches. Nothing is parsed, and the result is a view into the caller's text, so that text must
 * outlive it.
 */
#include "lumeth/providers/lib/json_text.h"

#include "lumeth/base/unicode.h"

namespace lumeth::llm {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kTaggedFence = "```json";
constexpr auto npos = std::string_view::npos;

std::string_view between(std::string_view t, std::size_t open_end, std::size_t close) {
    return trim_white_space(t.substr(open_end, close - open_end));
}

std::string_view span(std::string_view t, std::size_t first, std::size_t last) {
    return t.substr(first, last - first + 1);
}

// The span from the first `open` to the last `close`, when the close lies after the open.
std::string_view bracket_span(std::string_view t, char open, char close) {
    const std::size_t first = t.find(open);
    // The default view has a null data(), which is how the callers tell "no span" from a found
    // one.
    if (first == npos) return {};
    const std::size_t last = t.rfind(close);
    if (last == npos || last <= first) return {};
    return span(t, first, last);
}

}  // namespace

std::string_view cut_json_text(std::string_view answer, UnfencedRule rule) {
    const std::string_view t = trim_white_space(answer);

    if (std::size_t open = t.find(kTaggedFence); open != npos) {
        const std::size_t body = open + kTaggedFence.size();
        // The search for the closing fence starts behind the opening one, or it would find the
        // opening again. Without a close, control falls through to the looser searches.
        if (std::size_t close = t.find(kFence, body); close != npos) return between(t, body, close);
    }
    if (std::size_t open = t.find(kFence); open != npos) {
        const std::size_t body = open + kFence.size();
        if (std::size_t close = t.find(kFence, body); close != npos) return between(t, body, close);
    }

    const std::size_t first_brace = t.find('{');
    const std::size_t first_bracket = t.find('[');
    const bool array_first = first_bracket != npos && (first_brace == npos || first_bracket < first_brace);

    // Here the bracket that opens first decides alone; if it has no later close, the whole trimmed
    // text is returned and the other kind is not tried.
    if (rule == UnfencedRule::FirstOpening) {
        if (array_first) {
            const std::string_view s = bracket_span(t, '[', ']');
            return s.data() ? s : t;
        }
        if (first_brace != npos) {
            const std::string_view s = bracket_span(t, '{', '}');
            return s.data() ? s : t;
        }
        return t;
    }

    // Objects first, except that an array enclosing every object (an answer that is a list
    // of records) comes back whole; prose with brackets before an object does not count.
    const std::size_t last_brace = t.rfind('}');
    const std::size_t last_bracket = t.rfind(']');
    // In [{"a":1}] the brackets at 0 and 8 lie outside the braces at 1 and 7, so the array is
    // taken. In "see [1]: {"a":2}" the last brace follows the last bracket, so the object is.
    const bool array_encloses = array_first && last_bracket != npos && (last_brace == npos || last_bracket > last_brace);
    if (array_encloses) {
        if (std::string_view s = bracket_span(t, '[', ']'); s.data()) return s;
    }
    if (std::string_view s = bracket_span(t, '{', '}'); s.data()) return s;
    // Reached when the braces give no span, as in "{ [1]", which yields "[1]".
    if (std::string_view s = bracket_span(t, '[', ']'); s.data()) return s;
    return t;
}

}  // namespace lumeth::llm
