#include "lumeth/providers/lib/prompt_guard.h"

#include <array>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "lumeth/base/unicode.h"

namespace lumeth::llm {
namespace {

#define ZWSP "\xE2\x80\x8B"

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kMarkers = {{
    {"[QUOTED_CONTENT_START", "[QUOTED" ZWSP "_CONTENT_START"},
    {"[QUOTED_CONTENT_END]", "[QUOTED" ZWSP "_CONTENT_END]"},
    {"[DOCUMENT_START", "[DOCUMENT" ZWSP "_START"},
    {"[DOCUMENT_END]", "[DOCUMENT" ZWSP "_END]"},
    {"[TURN DIRECTIVE]", "(TURN DIRECTIVE)"},
    {"[/TURN DIRECTIVE]", "(/TURN DIRECTIVE)"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kRoleLabels = {{
    {"[user]", "(user)"},
    {"[User]", "(User)"},
    {"[USER]", "(USER)"},
    {"[assistant]", "(assistant)"},
    {"[Assistant]", "(Assistant)"},
    {"[ASSISTANT]", "(ASSISTANT)"},
    {"[system]", "(system)"},
    {"[System]", "(System)"},
    {"[SYSTEM]", "(SYSTEM)"},
    {"[coach]", "(coach)"},
    {"[Coach]", "(Coach)"},
    {"[COACH]", "(COACH)"},
    {"[user:", "(user:"},
    {"[assistant:", "(assistant:"},
    {"[system:", "(system:"},
    {"[coach:", "(coach:"},
}};

}  // namespace

std::string sanitize_prompt_markers(std::string_view text) {
    std::string out(text);
    for (const auto& [from, to] : kMarkers) out = replace_all(std::move(out), from, to);
    return out;
}

std::string sanitize_prompt_attribute(std::string_view value, std::size_t max_chars) {
    std::string out;
    out.reserve(value.size());
    std::size_t chars = 0;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(value.size());
    while (i < length && chars < max_chars) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(value.data(), i, length, c);
        ++chars;
        const bool replace = c < 0 || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || c <= 0x1F ||
                             (c >= 0x7F && c <= 0x9F) || c == '"' || c == '[' || c == ']';
        // An invalid sequence (c < 0) counts as one character and is replaced.
        if (replace) {
            out += '_';
        } else {
            out.append(value.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

std::string sanitize_role_labels(std::string_view text) {
    std::string out(text);
    for (const auto& [from, to] : kRoleLabels) out = replace_all(std::move(out), from, to);
    return out;
}

std::string break_delimiter_runs(std::string_view text, std::size_t max_chars) {
    std::string out = sanitize_prompt_markers(take_chars(text, max_chars));
    for (char& c : out) {
        switch (c) {
            case '"':
                c = '\'';
                break;
            case '\n':
            case '\r':
                c = ' ';
                break;
            case '[':
                c = '(';
                break;
            case ']':
                c = ')';
                break;
            default:
                break;
        }
    }
    return out;
}

}  // namespace lumeth::llm
