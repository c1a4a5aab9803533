#include "lumeth/backend/services/session_turn/intent.h"

#include <array>
#include <utility>
#include <vector>

#include "lumeth/base/unicode.h"

namespace lumeth::session_turn {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTags = {{
    {"[assumption]", "assumption"},
    {"[risk]", "risk"},
    {"[alternatives]", "alternatives"},
    {"[clarification]", "clarification"},
    {"[root-cause]", "root-cause"},
}};

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Where `tag` (lower-case ASCII) first occurs in `text` with the letter case of ASCII
// letters ignored. The tags are ASCII and no other character lower-cases into one of their
// letters, so this finds the same occurrence as a search in the Unicode-lower-cased text,
// at its place in the text as written.
std::size_t find_tag(std::string_view text, std::string_view tag) {
    if (tag.size() > text.size()) return std::string_view::npos;
    for (std::size_t i = 0; i + tag.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < tag.size() && ascii_lower_char(text[i + k]) == tag[k]) ++k;
        if (k == tag.size()) return i;
    }
    return std::string_view::npos;
}

std::vector<std::string_view> split_paragraphs(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find("\n\n", start);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 2;
    }
}

}  // namespace

CoachingIntent parse_coaching_intent(std::string_view text) {
    CoachingIntent result{std::string(text), std::nullopt, std::nullopt};
    if (text.find('[') == std::string_view::npos) return result;
    const std::vector<std::string_view> paragraphs = split_paragraphs(text);
    for (std::size_t p = paragraphs.size(); p-- > 0;) {
        const std::string_view paragraph = paragraphs[p];
        for (const auto& [tag, label] : kTags) {
            const std::size_t at = find_tag(paragraph, tag);
            if (at == std::string_view::npos) continue;
            std::string rest = std::string(paragraph.substr(0, at)) + std::string(paragraph.substr(at + tag.size()));
            const std::string_view question = trim_white_space(rest);
            result.intent = std::string(label);
            if (!question.empty()) result.question = std::string(question);
            result.cleaned.clear();
            for (std::size_t k = 0; k < paragraphs.size(); ++k) {
                if (k == p) continue;
                const std::string_view kept = trim_white_space(paragraphs[k]);
                if (kept.empty()) continue;
                if (!result.cleaned.empty()) result.cleaned += "\n\n";
                result.cleaned += kept;
            }
            return result;
        }
    }
    return result;
}

}  // namespace lumeth::session_turn
