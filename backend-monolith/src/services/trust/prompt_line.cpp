/*
 * Turns arbitrary text into one line for a prompt: control characters, white space, double quotes
 * and square brackets count as blanks, and a run of blanks becomes a single space, with none at
 * either end. The text is read one UTF-8 sequence at a time through sequence_length and decode,
 * and kept sequences are copied byte for byte. The limit counts characters read, dropped ones
 * included, not characters written.
 */
#include "lumeth/backend/services/trust/prompt_line.h"

#include <algorithm>

namespace lumeth::trust {
namespace {

// The length of the UTF-8 sequence that starts with `lead`, or 1 for a byte that starts
// none (kept as one unit).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// The scalar value of a well-formed sequence; U+FFFD otherwise.
char32_t decode(std::string_view unit) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(unit[i]); };
    switch (unit.size()) {
        case 1: return b(0) < 0x80 ? b(0) : U'\uFFFD';
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blanked(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '[' || c == ']'; }

}  // namespace

std::string sanitize_prompt_line(std::string_view text, std::size_t max_chars) {
    std::string out;
    out.reserve(std::min(text.size(), max_chars));
    bool pending_blank = false;  // white space seen since the last kept character
    std::size_t taken = 0;
    for (std::size_t i = 0; i < text.size() && taken < max_chars; ++taken) {
        std::size_t length = sequence_length(static_cast<unsigned char>(text[i]));
        if (i + length > text.size()) length = 1;
        // A missing continuation byte cuts the unit to one byte, which also ends this loop; the
        // bytes after it are then read afresh as units of their own.
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) length = 1;
        const std::string_view unit = text.substr(i, length);
        i += length;
        const char32_t c = decode(unit);
        if (is_blanked(c) || is_white_space(c)) {
            // Blanks before the first kept character are forgotten, and blanks at the end go
            // unwritten because the space is added together with the next kept character. So x "y"
            // comes out as x y.
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        out += unit;
    }
    return out;
}

}  // namespace lumeth::trust
