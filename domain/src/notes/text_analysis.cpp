/*
 * Derives tags and a language code from a note's title and body. Every tag, whether given by the
 * user or found in the text, passes through normalize_tag, so duplicates and stop words are
 * compared in one lower-case form. Derived tags come from hashtags first, and the most frequent
 * words fill the places left. Bodies are reduced to text by removing tags and then decoding
 * character references, and both tag derivation and language detection rely on that order. The
 * patterns and the stop words are built on first use and only read afterwards.
 */
#include "lumeth/domain/notes/text_analysis.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "lumeth/domain/indexing/language.h"
#include "lumeth/base/unicode.h"

namespace lumeth::notes {
namespace {

// The five patterns, compiled once. RE2 reads UTF-8 and its \p classes are Unicode's;
// \S is spelled out because RE2's own \s knows only ASCII white space.
constexpr const char* kWhiteSpaceClass =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

// Any '<' opens a match that runs to the next '>', even over line breaks, so "a < b > c" loses its
// middle. A '<' with no '>' after it stays.
const RE2& html_tag_re() {
    static const RE2 re("(?s)<[^>]*>");
    return re;
}
// Matches from three or more backticks, through the rest of that line, to the nearest later run of
// three or more; tildes work the same way, and the two kinds don't close each other. A fence that
// is never closed doesn't match and stays in the text.
const RE2& fenced_code_re() {
    static const RE2 re("(?s)`{3,}[^\\n]*\\n.*?`{3,}|~{3,}[^\\n]*\\n.*?~{3,}");
    return re;
}
// The hashtag and word patterns, "#([\p{L}\p{N}_-]{2,30})" and "[\p{L}\p{N}]{2,24}", are
// matched as whole runs of their class and cut into pieces here: the counted forms compile
// into programs too large for RE2's DFA. A run holds no character outside the class (and no
// "#"), so cutting it gives exactly the leftmost-first matches of the counted patterns.
const RE2& hashtag_run_re() {
    static const RE2 re("#([\\p{L}\\p{N}_-]+)");
    return re;
}
// An address runs up to the next white space, so punctuation attached to its end goes with it.
const RE2& web_address_re() {
    static const RE2 re(std::string("https?://[^") + kWhiteSpaceClass + "]+");
    return re;
}
// Without '_' and '-' in the class, "foo-bar" counts as two words, while the hashtag "#foo-bar"
// stays whole.
const RE2& word_run_re() {
    static const RE2 re("([\\p{L}\\p{N}]+)");
    return re;
}

// Byte length of the first `n` characters of `text` (all of it when shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t n) { return take_chars(text, n).size(); }

// Each match becomes a space instead of nothing, so the words on either side of it don't fuse.
std::string replace_all(std::string_view text, const RE2& re) {
    std::string out(text);
    RE2::GlobalReplace(&out, re, " ");
    return out;
}

// The Alphabetic property is wider than the letter categories: it also covers many combining vowel
// signs, which words in scripts such as Devanagari need. The number categories add digits and
// forms such as superscripts.
bool keeps(UChar32 c) {
    if (c == '_' || c == '-') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// Appends the full lower-case mapping of one character (root locale, no context).
void append_lower(UChar32 c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        return;
    }
    // ICU maps case on UTF-16, where a character past U+FFFF takes two units.
    UChar source[2];
    int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, c);
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale is ICU's root, so the result doesn't depend on the machine's settings. One
    // character can become several: U+0130 gives "i" followed by a combining dot.
    const int32_t n = u_strToLower(lowered, 8, source, source_length, "", &status);
    if (U_FAILURE(status) || n > 8) {
        lowered[0] = source[0];
        lowered[1] = source[1];
    }
    const int32_t count = U_FAILURE(status) || n > 8 ? source_length : n;
    // U16_NEXT advances i itself, by two units for a surrogate pair, so the loop has no step of
    // its own.
    for (int32_t i = 0; i < count;) {
        UChar32 d = 0;
        U16_NEXT(lowered, i, count, d);
        char buffer[4];
        int32_t length = 0;
        U8_APPEND_UNSAFE(buffer, length, d);
        out.append(buffer, static_cast<std::size_t>(length));
    }
}

// The named character references of HTML 4 (and &apos;), in ascending byte order of their
// names; the editor and pasted pages write these, and HTML 5 keeps every one of them.
struct NamedReference {
    std::string_view name;
    char32_t code_point;
};
// The lookup is a binary search, so a new entry must go in its byte-order place: capitals before
// small letters, and "sup" before "sup1". A name longer than eight characters also needs a larger
// kLongestName in reference_at.
constexpr NamedReference kNamedReferences[] = {
    {"AElig", 0xC6}, {"Aacute", 0xC1}, {"Acirc", 0xC2}, {"Agrave", 0xC0}, {"Alpha", 0x391}, {"Aring", 0xC5},
    {"Atilde", 0xC3}, {"Auml", 0xC4}, {"Beta", 0x392}, {"Ccedil", 0xC7}, {"Chi", 0x3A7}, {"Dagger", 0x2021},
    {"Delta", 0x394}, {"ETH", 0xD0}, {"Eacute", 0xC9}, {"Ecirc", 0xCA}, {"Egrave", 0xC8}, {"Epsilon", 0x395},
    {"Eta", 0x397}, {"Euml", 0xCB}, {"Gamma", 0x393}, {"Iacute", 0xCD}, {"Icirc", 0xCE}, {"Igrave", 0xCC},
    {"Iota", 0x399}, {"Iuml", 0xCF}, {"Kappa", 0x39A}, {"Lambda", 0x39B}, {"Mu", 0x39C}, {"Ntilde", 0xD1},
    {"Nu", 0x39D}, {"OElig", 0x152}, {"Oacute", 0xD3}, {"Ocirc", 0xD4}, {"Ograve", 0xD2}, {"Omega", 0x3A9},
    {"Omicron", 0x39F}, {"Oslash", 0xD8}, {"Otilde", 0xD5}, {"Ouml", 0xD6}, {"Phi", 0x3A6}, {"Pi", 0x3A0},
    {"Prime", 0x2033}, {"Psi", 0x3A8}, {"Rho", 0x3A1}, {"Scaron", 0x160}, {"Sigma", 0x3A3}, {"THORN", 0xDE},
    {"Tau", 0x3A4}, {"Theta", 0x398}, {"Uacute", 0xDA}, {"Ucirc", 0xDB}, {"Ugrave", 0xD9}, {"Upsilon", 0x3A5},
    {"Uuml", 0xDC}, {"Xi", 0x39E}, {"Yacute", 0xDD}, {"Yuml", 0x178}, {"Zeta", 0x396}, {"aacute", 0xE1},
    {"acirc", 0xE2}, {"acute", 0xB4}, {"aelig", 0xE6}, {"agrave", 0xE0}, {"alefsym", 0x2135}, {"alpha", 0x3B1},
    {"amp", 0x26}, {"and", 0x2227}, {"ang", 0x2220}, {"apos", 0x27}, {"aring", 0xE5}, {"asymp", 0x2248},
    {"atilde", 0xE3}, {"auml", 0xE4}, {"bdquo", 0x201E}, {"beta", 0x3B2}, {"brvbar", 0xA6}, {"bull", 0x2022},
    {"cap", 0x2229}, {"ccedil", 0xE7}, {"cedil", 0xB8}, {"cent", 0xA2}, {"chi", 0x3C7}, {"circ", 0x2C6},
    {"clubs", 0x2663}, {"cong", 0x2245}, {"copy", 0xA9}, {"crarr", 0x21B5}, {"cup", 0x222A}, {"curren", 0xA4},
    {"dArr", 0x21D3}, {"dagger", 0x2020}, {"darr", 0x2193}, {"deg", 0xB0}, {"delta", 0x3B4}, {"diams", 0x2666},
    {"divide", 0xF7}, {"eacute", 0xE9}, {"ecirc", 0xEA}, {"egrave", 0xE8}, {"empty", 0x2205}, {"emsp", 0x2003},
    {"ensp", 0x2002}, {"epsilon", 0x3B5}, {"equiv", 0x2261}, {"eta", 0x3B7}, {"eth", 0xF0}, {"euml", 0xEB},
    {"euro", 0x20AC}, {"exist", 0x2203}, {"fnof", 0x192}, {"forall", 0x2200}, {"frac12", 0xBD}, {"frac14", 0xBC},
    {"frac34", 0xBE}, {"frasl", 0x2044}, {"gamma", 0x3B3}, {"ge", 0x2265}, {"gt", 0x3E}, {"hArr", 0x21D4},
    {"harr", 0x2194}, {"hearts", 0x2665}, {"hellip", 0x2026}, {"iacute", 0xED}, {"icirc", 0xEE}, {"iexcl", 0xA1},
    {"igrave", 0xEC}, {"image", 0x2111}, {"infin", 0x221E}, {"int", 0x222B}, {"iota", 0x3B9}, {"iquest", 0xBF},
    {"isin", 0x2208}, {"iuml", 0xEF}, {"kappa", 0x3BA}, {"lArr", 0x21D0}, {"lambda", 0x3BB}, {"lang", 0x2329},
    {"laquo", 0xAB}, {"larr", 0x2190}, {"lceil", 0x2308}, {"ldquo", 0x201C}, {"le", 0x2264}, {"lfloor", 0x230A},
    {"lowast", 0x2217}, {"loz", 0x25CA}, {"lrm", 0x200E}, {"lsaquo", 0x2039}, {"lsquo", 0x2018}, {"lt", 0x3C},
    {"macr", 0xAF}, {"mdash", 0x2014}, {"micro", 0xB5}, {"middot", 0xB7}, {"minus", 0x2212}, {"mu", 0x3BC},
    {"nabla", 0x2207}, {"nbsp", 0xA0}, {"ndash", 0x2013}, {"ne", 0x2260}, {"ni", 0x220B}, {"not", 0xAC},
    {"notin", 0x2209}, {"nsub", 0x2284}, {"ntilde", 0xF1}, {"nu", 0x3BD}, {"oacute", 0xF3}, {"ocirc", 0xF4},
    {"oelig", 0x153}, {"ograve", 0xF2}, {"oline", 0x203E}, {"omega", 0x3C9}, {"omicron", 0x3BF}, {"oplus", 0x2295},
    {"or", 0x2228}, {"ordf", 0xAA}, {"ordm", 0xBA}, {"oslash", 0xF8}, {"otilde", 0xF5}, {"otimes", 0x2297},
    {"ouml", 0xF6}, {"para", 0xB6}, {"part", 0x2202}, {"permil", 0x2030}, {"perp", 0x22A5}, {"phi", 0x3C6},
    {"pi", 0x3C0}, {"piv", 0x3D6}, {"plusmn", 0xB1}, {"pound", 0xA3}, {"prime", 0x2032}, {"prod", 0x220F},
    {"prop", 0x221D}, {"psi", 0x3C8}, {"quot", 0x22}, {"rArr", 0x21D2}, {"radic", 0x221A}, {"rang", 0x232A},
    {"raquo", 0xBB}, {"rarr", 0x2192}, {"rceil", 0x2309}, {"rdquo", 0x201D}, {"real", 0x211C}, {"reg", 0xAE},
    {"rfloor", 0x230B}, {"rho", 0x3C1}, {"rlm", 0x200F}, {"rsaquo", 0x203A}, {"rsquo", 0x2019}, {"sbquo", 0x201A},
    {"scaron", 0x161}, {"sdot", 0x22C5}, {"sect", 0xA7}, {"shy", 0xAD}, {"sigma", 0x3C3}, {"sigmaf", 0x3C2},
    {"sim", 0x223C}, {"spades", 0x2660}, {"sub", 0x2282}, {"sube", 0x2286}, {"sum", 0x2211}, {"sup", 0x2283},
    {"sup1", 0xB9}, {"sup2", 0xB2}, {"sup3", 0xB3}, {"supe", 0x2287}, {"szlig", 0xDF}, {"tau", 0x3C4},
    {"there4", 0x2234}, {"theta", 0x3B8}, {"thetasym", 0x3D1}, {"thinsp", 0x2009}, {"thorn", 0xFE}, {"tilde", 0x2DC},
    {"times", 0xD7}, {"trade", 0x2122}, {"uArr", 0x21D1}, {"uacute", 0xFA}, {"uarr", 0x2191}, {"ucirc", 0xFB},
    {"ugrave", 0xF9}, {"uml", 0xA8}, {"upsih", 0x3D2}, {"upsilon", 0x3C5}, {"uuml", 0xFC}, {"weierp", 0x2118},
    {"xi", 0x3BE}, {"yacute", 0xFD}, {"yen", 0xA5}, {"yuml", 0xFF}, {"zeta", 0x3B6}, {"zwj", 0x200D},
    {"zwnj", 0x200C}
};

// The macro doesn't check its argument, so c must be a valid code point. Both sources meet this:
// the table by its contents, numeric_reference by replacing bad values.
void append_utf8(char32_t c, std::string& out) {
    char buffer[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
    out.append(buffer, static_cast<std::size_t>(length));
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The character a numeric reference's digits give, as HTML reads them: U+FFFD for zero, a
// surrogate or a value past U+10FFFF (however many digits).
char32_t numeric_reference(std::string_view digits, bool hex) {
    // Hex digits "41" give 4 * 16 + 1 = 65, the letter A. The cap at 0x110000 stops overflow,
    // since even 0x110000 * 16 + 15 fits in 32 bits, and a capped value stays capped, so it is
    // still recognised as too large.
    std::uint32_t value = 0;
    for (const char c : digits) {
        // A hex letter's value, whatever its case: (c | 0x20) is its lower-case form.
        const auto digit = static_cast<std::uint32_t>(is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + digit, 0x110000);
    }
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return U'\uFFFD';
    return static_cast<char32_t>(value);
}

std::optional<char32_t> named_reference(std::string_view name) {
    const auto* end = std::end(kNamedReferences);
    const auto* found = std::lower_bound(std::begin(kNamedReferences), end, name,
                                         [](const NamedReference& r, std::string_view n) { return r.name < n; });
    // The search stops at the first name not below the one sought, so "ampx" lands on "and" and
    // only this comparison rejects it. Case matters: "Alpha" and "alpha" are different characters.
    if (found == end || found->name != name) return std::nullopt;
    return found->code_point;
}

// The reference that opens `text` (at its "&"): the character and the bytes it takes, its
// ";" included; none when no reference HTML would read opens there.
std::optional<std::pair<char32_t, std::size_t>> reference_at(std::string_view text) {
    constexpr std::size_t kLongestName = 8;  // "thetasym"
    // Position 0 is the '&' the caller found, so reading starts just after it.
    std::size_t i = 1;
    if (i < text.size() && text[i] == '#') {
        ++i;
        const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
        if (hex) ++i;
        const std::size_t digits = i;
        while (i < text.size() && (hex ? is_ascii_hex_digit(text[i]) : is_ascii_digit(text[i]))) ++i;
        // At least one digit and the closing semicolon are required, so "&#;" and "&#65" stay
        // text. "&#65;" gives the letter A and a length of 5.
        if (i == digits || i == text.size() || text[i] != ';') return std::nullopt;
        return std::pair{numeric_reference(text.substr(digits, i - digits), hex), i + 1};
    }
    while (i < text.size() && i <= kLongestName && is_ascii_alnum(text[i])) ++i;
    // The scan stops after eight characters, so a longer run fails here for lack of a semicolon.
    // For "&amp;" it stops at i = 4, the name is the three bytes from 1, and the length returned
    // is 5.
    if (i == 1 || i == text.size() || text[i] != ';') return std::nullopt;
    const auto c = named_reference(text.substr(1, i - 1));
    if (!c) return std::nullopt;
    return std::pair{*c, i + 1};
}

bool ascii_digits_only(std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Expects a word already in normalised form: the entries are lower case, so "The" would not be
// found.
bool is_stop_word(std::string_view word) {
    static const std::unordered_set<std::string_view> words = {
        "the",   "and",   "for",   "with",  "that",   "this",   "from",  "into",  "about", "have", "has",
        "had",   "are",   "was",   "were",  "will",   "would",  "could", "should", "you",  "your", "they",
        "them",  "their", "our",   "ours",  "his",    "her",    "its",   "not",   "but",   "can",  "just",
        "than",  "then",  "when",  "where", "what",   "which",  "how",   "why",   "who",   "whom", "been",
        "being", "also",  "저",    "제",    "이",     "그",     "저희",  "그리고", "또한", "에서", "으로",
        "관련",  "대한",  "하기",  "합니다"};
    return words.contains(word);
}

// Trims, drops leading '#' signs, removes characters that keeps rejects and lower-cases the rest.
// " ##C++ Tips! " becomes "ctips" before the length check, since inner spaces go as well.
std::optional<std::string> normalize_tag(std::string_view tag) {
    std::string_view rest = trim_white_space(tag);
    while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;

    std::string out;
    out.reserve(rest.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(rest.data());
    const auto length = static_cast<std::int32_t>(rest.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        // U8_NEXT gives a negative value for malformed bytes and has already moved past them, so
        // skipping can't stall the loop.
        if (c < 0 || !keeps(c)) continue;
        append_lower(c, out);
    }
    // The limits count UTF-8 bytes of the finished tag, not characters: one Hangul syllable
    // already takes three.
    if (out.size() < kMinTagBytes || out.size() > kMaxTagBytes) return std::nullopt;
    return out;
}

std::vector<std::string> normalize_tags(const std::vector<std::string>& tags) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& given : tags) {
        // Only accepted tags count towards the limit, so rejected and repeated ones don't use up
        // places.
        if (out.size() >= kMaxGivenTags) break;
        auto tag = normalize_tag(given);
        // Duplicates are compared after normalising, so "Go" and "#go" give one tag, at the place
        // of the first.
        if (!tag || is_stop_word(*tag) || seen.contains(*tag)) continue;
        // Must come before the move on the next line, which leaves the tag's content unspecified.
        seen.insert(*tag);
        out.push_back(std::move(*tag));
    }
    return out;
}

std::string strip_html(std::string_view text) { return replace_all(text, html_tag_re()); }

// Works in a single pass and doesn't rescan what it wrote, so "&amp;lt;" becomes "&lt;" and not
// "<".
std::string decode_html_entities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    for (std::size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', i)) {
        out.append(text.substr(i, amp - i));
        if (const auto reference = reference_at(text.substr(amp))) {
            append_utf8(reference->first, out);
            i = amp + reference->second;
        } else {
            // Only the '&' itself is consumed, so a reference starting right after it is still
            // decoded: "&&amp;" gives "&&".
            out.push_back('&');
            i = amp + 1;
        }
    }
    // Also correct when a reference ended the text: i then equals the size, and the substring is
    // empty.
    out.append(text.substr(i));
    return out;
}

// Tags go first, so an escaped "&lt;b&gt;" survives as the visible text "<b>". Decoding first
// would turn it into a tag and remove it.
std::string html_plain_text(std::string_view text) { return decode_html_entities(strip_html(text)); }

std::vector<std::string> derive_tags(std::string_view title, std::string_view body) {
    // Fenced code goes before the tags do, because a '<' inside code could otherwise pair with a
    // later '>' and take the closing fence or ordinary text with it.
    const std::string cleaned = html_plain_text(replace_all(body, fenced_code_re()));
    std::string joined;
    joined.reserve(title.size() + 1 + cleaned.size());
    // The line break keeps the last word of the title from merging with the first word of the
    // body.
    joined.append(title).append("\n").append(cleaned);
    if (is_blank(joined)) return {};

    std::vector<std::string> chosen;
    auto already = [&](const std::string& tag) { return std::find(chosen.begin(), chosen.end(), tag) != chosen.end(); };

    // Only a view into joined: each successful match moves its start forward, so joined must stay
    // unchanged during the loop.
    re2::StringPiece input(joined);
    re2::StringPiece capture;
    while (RE2::FindAndConsume(&input, hashtag_run_re(), &capture)) {
        const std::string_view run(capture.data(), capture.size());
        if (char_count(run) < 2) continue;
        // Keeps the first 30 characters of a longer run and drops the rest, which holds no '#'
        // that could start another hashtag.
        auto tag = normalize_tag(run.substr(0, prefix_bytes(run, 30)));
        if (!tag || is_stop_word(*tag) || already(*tag)) continue;
        chosen.push_back(std::move(*tag));
        // Hashtags alone can fill the list, and the words are then not counted at all.
        if (chosen.size() == kMaxDerivedTags) return chosen;
    }

    // Without this, "https" and the parts of each address would be counted as words. The hashtag
    // pass above still saw the addresses.
    const std::string words_text = replace_all(joined, web_address_re());
    std::unordered_map<std::string, std::size_t> counts;
    input = re2::StringPiece(words_text);
    while (RE2::FindAndConsume(&input, word_run_re(), &capture)) {
        std::string_view run(capture.data(), capture.size());
        while (!run.empty()) {
            const std::string_view piece = run.substr(0, prefix_bytes(run, 24));
            run.remove_prefix(piece.size());
            // A run of 50 characters is cut into 24, 24 and 2, all counted; one of 49 leaves a
            // single character, which is dropped. Only the last piece can be this short, so
            // leaving the loop loses nothing else.
            if (char_count(piece) < 2) break;
            auto word = normalize_tag(piece);
            // Plain numbers are refused here but not in the hashtag pass, so "2024" can become a
            // tag only when written as "#2024".
            if (!word || is_stop_word(*word) || ascii_digits_only(*word)) continue;
            ++counts[std::move(*word)];
        }
    }
    std::vector<std::pair<std::string, std::size_t>> ranked(counts.begin(), counts.end());
    // The map has no fixed order, so ties are broken by byte order to make the result repeatable:
    // counts of cat 3, bee 2 and ant 2 rank as cat, ant, bee.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    for (auto& [word, n] : ranked) {
        if (chosen.size() == kMaxDerivedTags) break;
        // A word already chosen as a hashtag is passed over without using a place.
        if (already(word)) continue;
        chosen.push_back(word);
    }
    return chosen;
}

std::string resolve_language_code(const std::optional<std::string>& given, std::string_view title,
                                   std::string_view body) {
    // A given code wins over detection unless it is blank. It is trimmed and its ASCII letters are
    // lowered, but it isn't compared with any list: " EN-us " gives "en-us".
    if (given) {
        const std::string_view trimmed = trim_white_space(*given);
        if (!trimmed.empty()) {
            std::string code(trimmed);
            for (char& c : code)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
            return code;
        }
    }
    std::string sample(title);
    sample.append("\n").append(html_plain_text(body));
    // Cut after cleaning, so markup doesn't use up the sample. The result is a view into sample,
    // which must outlive it.
    const std::string_view head = take_chars(sample, kLanguageSampleChars);
    // With nothing but white space to judge by, the default is returned and detection isn't
    // called.
    if (is_blank(head)) return std::string(indexing::kDefaultLanguage);
    return std::string(indexing::remembered_language(head));
}

}  // namespace lumeth::notes
