/*
 * Rewrites text so that section markers, bracketed role labels, quotes and line breaks inside it
 * no longer read as prompt structure. Two functions replace fixed strings from the tables below,
 * and break_delimiter_runs adds a length cut and a bytewise swap to the marker pass. The attribute
 * and line cleaners instead walk the text one UTF-8 character at a time and judge each character
 * by its code point. The functions share no mutable state; each returns a new string.
 */
#include "lumeth/providers/lib/prompt_guard.h"

#include <algorithm>
#include <array>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "lumeth/base/unicode.h"

namespace lumeth::llm {
namespace {

#define ZWSP "\xE2\x80\x8B"

// The first four entries put a zero-width space inside the marker, so it looks the same to a
// reader but no longer matches byte for byte; the last two swap brackets for parentheses. The
// START entries leave off the closing bracket, so a marker followed by attributes matches too.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kMarkers = {{
    {"[QUOTED_CONTENT_START", "[QUOTED" ZWSP "_CONTENT_START"},
    {"[QUOTED_CONTENT_END]", "[QUOTED" ZWSP "_CONTENT_END]"},
    {"[DOCUMENT_START", "[DOCUMENT" ZWSP "_START"},
    {"[DOCUMENT_END]", "[DOCUMENT" ZWSP "_END]"},
    {"[TURN DIRECTIVE]", "(TURN DIRECTIVE)"},
    {"[/TURN DIRECTIVE]", "(/TURN DIRECTIVE)"},
}};

// Matching is by exact bytes: [User] becomes (User), while [uSer] stays as it is. The entries
// ending in a colon catch labels that carry more text, so [user: x] becomes (user: x].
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

// The length of the UTF-8 sequence that starts with `lead`, or 1 for a byte that starts
// none (kept as one unit).
std::size_t line_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// The scalar value of a well-formed sequence; U+FFFD otherwise.
char32_t decode_unit(std::string_view unit) {
    // Without the cast, a signed char would make a byte such as 0xE2 negative, and it would pass
    // the ASCII test in case 1.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(unit[i]); };
    switch (unit.size()) {
        case 1: return b(0) < 0x80 ? b(0) : U'\uFFFD';
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        // For example E2 80 8B gives 0x2000 | 0 | 0x0B, which is U+200B.
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

bool is_line_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_line_blanked(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '[' || c == ']'; }

}  // namespace

std::string sanitize_prompt_markers(std::string_view text) {
    std::string out(text);
    for (const auto& [from, to] : kMarkers) out = replace_all(out, from, to);
    return out;
}

// Puts one underscore in place of each refused character and does not merge neighbours, so a "b"
// becomes a__b_. The limit counts characters read, not bytes.
std::string sanitize_prompt_attribute(std::string_view value, std::size_t max_chars) {
    std::string out;
    out.reserve(value.size());
    std::size_t chars = 0;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(value.size());
    while (i < length && chars < max_chars) {
        // U8_NEXT moves i past the character it decodes, so the start must be saved to copy the
        // original bytes later.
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
    for (const auto& [from, to] : kRoleLabels) out = replace_all(out, from, to);
    return out;
}

std::string break_delimiter_runs(std::string_view text, std::size_t max_chars) {
    // The cut comes before the marker pass, so zero-width spaces added by that pass can make the
    // result longer than max_chars.
    std::string out = sanitize_prompt_markers(take_chars(text, max_chars));
    // Going byte by byte cannot split a character, because ASCII values do not occur inside a
    // multi-byte UTF-8 sequence.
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

std::string sanitize_prompt_line(std::string_view text, std::size_t max_chars) {
    std::string out;
    out.reserve(std::min(text.size(), max_chars));
    bool pending_blank = false;  // white space seen since the last kept character
    std::size_t taken = 0;
    // The limit counts characters read, including blanks that are then dropped, so the result may
    // hold fewer than max_chars.
    for (std::size_t i = 0; i < text.size() && taken < max_chars; ++taken) {
        std::size_t length = line_sequence_length(static_cast<unsigned char>(text[i]));
        // This must come before the continuation check, which would otherwise read past the end
        // when the text stops inside a sequence.
        if (i + length > text.size()) length = 1;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) length = 1;
        const std::string_view unit = text.substr(i, length);
        i += length;
        const char32_t c = decode_unit(unit);
        if (is_line_blanked(c) || is_line_white_space(c)) {
            // Blanks are only noted here and written before the next kept character. Leading and
            // trailing runs therefore vanish and inner runs shrink to one space: a ["b"] becomes a
            // b.
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        out += unit;
    }
    return out;
}

}  // namespace lumeth::llm
