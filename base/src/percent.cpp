/*
 * Percent-encodes bytes for the parts of a URL or a form body, and decodes them again. Encoding
 * asks one rule function about each byte, with larger sets built on smaller ones; decoding is
 * lenient and copies malformed escapes through as they are. The functions share no state, and only
 * the UTF-8 variant can refuse its input.
 */
#include "lumeth/base/percent.h"

#include "lumeth/base/unicode.h"

namespace lumeth::net {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// '%' itself is escaped only by Unreserved and Form. With the other sets an escape already present
// in the text passes through unchanged, so a literal "%41" would decode to "A".
bool escaped(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery:
            return escaped(c, EncodeSet::Query) || c == '\'';
        case EncodeSet::Path:
            return escaped(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return escaped(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
        case EncodeSet::Unreserved:
            return !(is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~');
        case EncodeSet::Form:
            return !(is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_');
    }
    return true;
}

}  // namespace

std::string percent_decode(std::string_view text, PlusSign plus) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text: for "%4" the test is 0 + 2 < 2, so the '%' is
        // copied as it is.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2B" gives 2 * 16 + 11 = 43, a '+' that skips the replacement below and so
                // stays a plus sign.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (c == '+' && plus == PlusSign::Space) ? ' ' : c;
    }
    return out;
}

Result<std::string, std::string> percent_decode_utf8(std::string_view text, PlusSign plus) {
    std::string out = percent_decode(text, plus);
    // Checked only after decoding, since the bytes of one character may come from several escapes.
    if (!is_valid_utf8(out)) return std::unexpected(std::string(kInvalidUtf8Text));
    return out;
}

void percent_encode_into(std::string& out, std::string_view bytes, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up.
    for (unsigned char c : bytes) {
        if (set == EncodeSet::Form && c == ' ') {
            out += '+';
        } else if (!escaped(c, set)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
    std::string out;
    out.reserve(bytes.size());
    percent_encode_into(out, bytes, set);
    return out;
}

}  // namespace lumeth::net
