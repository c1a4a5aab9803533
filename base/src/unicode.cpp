/*
 * Counts, trims, lowers, checks, cuts and splits UTF-8 text. Trimming, validation and full
 * lowercasing decode through ICU, whose 32-bit lengths limit the text they can take; the counting
 * and cutting functions just tell continuation bytes from the rest. Functions that return a
 * string_view point into the caller's text, which must outlive the result.
 */
#include "lumeth/base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace lumeth {
namespace {

// Decodes the character at `pos`; returns its code point (negative when ill-formed) and advances.
UChar32 next_char(std::string_view s, std::size_t& pos) {
    // `pos` must be inside the text. U8_NEXT moves at least one byte even on ill-formed input, so
    // the callers' loops end.
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
    pos = static_cast<std::size_t>(i);
    return c;
}

}  // namespace

// Counts the bytes that are not continuation bytes (10xxxxxx): C3 A9 counts as one character, and
// a stray continuation byte as none.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t pos = start;
        UChar32 c = next_char(text, pos);
        // An ill-formed byte ends the trimming and stays in the result.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = pos;
    }
    std::size_t end = text.size();
    while (end > start) {
        int32_t i = static_cast<int32_t>(end);
        UChar32 c;
        // Steps back over one whole character, but not past start.
        U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(start), i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = static_cast<std::size_t>(i);
    }
    return text.substr(start, end - start);
}

// Absent and blank text both give nullopt. The trimmed view points into the parameter, so it is
// copied before returning.
std::optional<std::string> trim_optional(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    auto trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Ill-formed input becomes U+FFFD; if a conversion fails, the text is returned unchanged.
std::string to_lower_root(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::u16string wide;
    int32_t wide_len = 0;
    u_strFromUTF8WithSub(nullptr, 0, &wide_len, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &status);
    // The measuring call reports a buffer overflow, and ICU functions do nothing when entered with
    // a failure status, so it is cleared before each real call.
    status = U_ZERO_ERROR;
    wide.resize(static_cast<std::size_t>(wide_len));
    u_strFromUTF8WithSub(wide.data(), wide_len, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                         nullptr, &status);
    // An exactly filled buffer yields just a missing-terminator warning, which U_FAILURE does not
    // count.
    if (U_FAILURE(status)) return std::string(text);
    status = U_ZERO_ERROR;
    // Measured again because lowercasing can change the length.
    int32_t lower_len = u_strToLower(nullptr, 0, wide.data(), wide_len, "", &status);
    std::u16string lower(static_cast<std::size_t>(lower_len), u'\0');
    status = U_ZERO_ERROR;
    u_strToLower(lower.data(), lower_len, wide.data(), wide_len, "", &status);
    if (U_FAILURE(status)) return std::string(text);
    status = U_ZERO_ERROR;
    int32_t out_len = 0;
    u_strToUTF8(nullptr, 0, &out_len, lower.data(), lower_len, &status);
    std::string out(static_cast<std::size_t>(out_len), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), out_len, nullptr, lower.data(), lower_len, &status);
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size())
        if (next_char(text, pos) < 0) return false;
    return true;
}

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        // One U+FFFD stands for each ill-formed sequence, so the result can be longer than the
        // input.
        if (next_char(text, pos) < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(text.substr(start, pos - start));
    }
    return out;
}

std::string_view truncate_utf8_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[end] is the first byte dropped; if it continues a character, the cut moves back to that
    // character's start. For 61 C3 A9 and a limit of 2, end goes to 1 and just 61 is kept.
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string_view take_chars(std::string_view text, std::size_t max_chars) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Cuts where the next character starts, so the last one kept retains its continuation
            // bytes.
            if (count == max_chars) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

// Pieces that are blank after trimming are dropped: "a,, b" gives "a" and "b", and empty text an
// empty list. `sep` should be ASCII, since another byte could split a character.
std::vector<std::string> split_trimmed(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(sep, start);
        auto piece = trim_white_space(text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                       : end - start));
        if (!piece.empty()) out.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

namespace {

// Bytes outside A-Z pass unchanged, which keeps multi-byte characters whole whatever the C locale.
char lower_letter(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_letter(a[i]) != lower_letter(b[i])) return false;
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_letter(c);
    return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // An empty `from` would match without advancing, and the loop would never end.
    if (from.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
        out.append(text, pos, hit - pos);
        out.append(to);
        // The search resumes after the match in the source text, so inserted text is not searched:
        // "aa" to "b" turns "aaa" into "ba".
        pos = hit + from.size();
    }
    out.append(text, pos, std::string_view::npos);
    return out;
}

}  // namespace lumeth
