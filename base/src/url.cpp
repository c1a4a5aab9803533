/*
 * Parses text into a Url and turns a Url or Host back into text. The one-argument parse_url trims
 * the input, decodes it to code points and runs a state machine that fills the Url from scheme to
 * fragment, handing the host text to parse_host. That function picks between IPv6, opaque, IPv4
 * and domain forms. The overload with a base builds an absolute string out of the base's parts and
 * the reference, then calls the first parser, so both share one set of rules. The serializers read
 * fields that are already normalized and encoded, and do no encoding themselves.
 */
#include "lumeth/base/url.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include "lumeth/base/percent.h"

namespace lumeth::net {
namespace {

// End marker for the parsers. Unicode stops at 0x10FFFF and decode_utf8 replaces bad input with
// U+FFFD, so no decoded character can equal it.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Produces one code point per valid sequence and U+FFFD for malformed bytes, so it never fails.
// U8_NEXT moves `i` forward even on bad input, which is what lets the loop end.
std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    // A code point takes at least one byte, so the byte count is an upper bound.
    out.reserve(text.size());
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(text.size());
    while (i < n) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, n, c);
        out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
    }
    return out;
}

// U8_APPEND sets `error` for surrogates and for values above 0x10FFFF; those are written as
// U+FFFD, so the output stays valid UTF-8.
void append_utf8(std::string& out, char32_t c) {
    char buf[4];
    std::int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
    if (error) {
        out += "\xEF\xBF\xBD";
        return;
    }
    out.append(buf, static_cast<std::size_t>(len));
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

// Appends one code point, percent-encoded when `set` holds it.
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
    // The conversion comes first because percent_encode_into works on bytes, and a non-ASCII code
    // point is two to four of them.
    std::string bytes;
    append_utf8(bytes, c);
    percent_encode_into(out, bytes, set);
}

// '%' is absent here, so an opaque host may carry escapes such as "a%20b". Domains use the
// stricter test below.
bool is_forbidden_host_code_point(char32_t c) {
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0A:
        case 0x0D:
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Applied to the finished ASCII domain. parse_host has already run percent_decode by then, so a
// '%' still present makes the host invalid.
bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The IPv4 number parser: decimal, 0x-hex or 0-octal; absent on failure. Values saturate.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    // An empty part is an error, which is how "1..2" gets rejected.
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        radix = 16;
        input.remove_prefix(2);
    } else if (input.size() >= 2 && input[0] == '0') {
        radix = 8;
        input.remove_prefix(1);
    }
    // Only a bare "0x" gets here, and it counts as zero. The octal branch needs two characters and
    // removes one, so it leaves at least one digit.
    if (input.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : input) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        // The digit scan accepts hex letters for every radix, so this line is what rejects "12a"
        // in decimal and "08" in octal.
        if (digit >= radix) return std::nullopt;
        // Once past max/32 the value is pinned at max/16, which is again above the threshold, so
        // it stays pinned. Below the threshold, multiplying by at most 16 and adding 15 cannot
        // overflow 64 bits.
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 5))
            value = std::numeric_limits<std::uint64_t>::max() >> 4;  // far beyond any limit
        else
            value = value * radix + digit;
    }
    return value;
}

// Returns at least one part, even for empty text, so callers may use back() unchecked. "a." gives
// "a" and "". The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (true) {
        std::size_t dot = text.find('.', pos);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(pos));
            break;
        }
        parts.push_back(text.substr(pos, dot - pos));
        pos = dot + 1;
    }
    return parts;
}

// Decides whether parse_host must treat the name as IPv4. Only the last label counts, after one
// trailing dot is dropped, so "a.1" is committed to IPv4 and then fails there instead of passing
// as a domain.
bool ends_in_a_number(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty()) {
        // A single empty part means the whole input was empty.
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // This is tested apart from the number parser because "09" is all digits yet fails as octal.
    // It must still count as a number so that the host is rejected.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // With k parts the last one may use 5 - k bytes: 256 for four parts, 65536 for three, 2^32 for
    // one. Saturated values lie far above all of these.
    std::uint64_t limit = 1;
    for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        std::uint64_t factor = 1;
        for (std::size_t k = 0; k < 3 - i; ++k) factor *= 256;
        ipv4 += numbers[i] * factor;
    }
    return static_cast<std::uint32_t>(ipv4);
}

// Takes the text between the brackets. Pieces are stored left to right as they are read, and
// `compress` remembers the index just after a "::"; the pieces behind it are moved to the end once
// the total is known.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    // Reads past the end yield kEof, so the lookahead below needs no bounds checks.
    auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : kEof; };
    auto hex_value = [](char32_t c) -> unsigned {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return c - 'A' + 10;
    };
    // A leading ':' is valid only as part of "::". Both colons are consumed here, because the loop
    // expects the first colon of a pair to have been eaten by the piece before it.
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') return std::nullopt;
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(pointer) != kEof) {
        // Input is left although all eight pieces are filled. This check also keeps the writes to
        // `address` in range.
        if (piece_index == 8) return std::nullopt;
        if (at(pointer) == ':') {
            // A second "::" would make the number of omitted zeros ambiguous.
            if (compress) return std::nullopt;
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Stops after four digits, so `value` fits in 16 bits. A fifth digit, as in "12345",
        // matches none of the accepted followers below and fails.
        while (length < 4 && at(pointer) != kEof && is_ascii_hex(at(pointer))) {
            value = value * 0x10 + hex_value(at(pointer));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hex belong to a dotted IPv4 tail, so go back and read them
            // again as decimal.
            pointer -= length;
            // The tail fills two pieces, so it can start at index 6 at the latest.
            if (piece_index > 6) return std::nullopt;
            std::size_t numbers_seen = 0;
            while (at(pointer) != kEof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4)
                        ++pointer;
                    else
                        return std::nullopt;
                }
                if (!is_ascii_digit(at(pointer))) return std::nullopt;
                while (is_ascii_digit(at(pointer))) {
                    unsigned number = at(pointer) - '0';
                    // An empty optional marks the first digit, which separates "0" from a leading
                    // zero: "0" passes, "01" fails.
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++pointer;
                }
                // Two decimal numbers share one piece, high byte first: 192.168 gives 192 * 256 +
                // 168, or 0xC0A8. The index therefore advances after the second and fourth numbers
                // only.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(pointer) == ':') {
            ++pointer;
            // A single ':' at the end is an error. In "1::" the next character is the second
            // colon, so that form passes this check.
            if (at(pointer) == kEof) return std::nullopt;
        } else if (at(pointer) != kEof) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        // Swaps the pieces read after "::" to the back, last one first, which leaves the zeros in
        // the gap. For "1::2:3" compress is 2 and piece_index 4, so slots 3 and 2 trade with 7 and
        // 6, giving 1:0:0:0:0:0:2:3.
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

// Returns the lower-cased ASCII form of a domain, or nothing if it is empty, is rejected by ICU or
// holds a forbidden character.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    // ASCII names without punycode labels need no IDNA pass: lower-casing is all it does.
    bool plain = true;
    for (unsigned char c : domain)
        if (c >= 0x80) plain = false;
    std::string lowered = domain;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Checked on the lowered copy so that "XN--" is recognized too. Such labels go through ICU
    // even though they are ASCII, because their encoded content has to be validated.
    bool punycode = false;
    for (auto label : split_dots(lowered))
        if (label.starts_with("xn--")) punycode = true;
    std::string result;
    if (plain && !punycode) {
        result = std::move(lowered);
    } else {
        UErrorCode status = U_ZERO_ERROR;
        // Bidi rules are not enforced (as in the browsers' and node's parsers).
        const uint32_t options = UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                 UIDNA_NONTRANSITIONAL_TO_UNICODE;
        UIDNA* idna = uidna_openUTS46(options, &status);
        if (U_FAILURE(status)) return std::nullopt;
        std::string out(domain.size() * 4 + 64, '\0');
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
        // On overflow ICU returns the length it needs. Status and info must be reset before the
        // retry, since ICU functions return at once when handed a failed status. The exact size
        // leaves no room for a terminator, which ICU reports as a warning that U_FAILURE does not
        // count.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            status = U_ZERO_ERROR;
            out.assign(static_cast<std::size_t>(len), '\0');
            info = UIDNA_INFO_INITIALIZER;
            len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &status);
        }
        uidna_close(idna);
        if (U_FAILURE(status)) return std::nullopt;
        // ICU reports name problems through info.errors, not through status. Empty labels, length
        // limits and hyphen placement are tolerated; any other error bit rejects the domain.
        const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                 UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                 UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        if ((info.errors & ~ignored) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(len));
        result = std::move(out);
    }
    // A non-empty name can map to nothing, so emptiness is tested on the result.
    if (result.empty()) return std::nullopt;
    for (unsigned char c : result)
        if (c >= 0x80 || is_forbidden_domain_code_point(c)) return std::nullopt;
    return result;
}

// Brackets are checked first, so IPv6 works for every scheme. `is_opaque` is set for non-special
// schemes, whose hosts are only percent-encoded: no case change, no IDNA and no IPv4 detection.
std::optional<Host> parse_host(std::u32string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        // Also rejects a lone "[", since its last character is the bracket itself. The substr
        // below can therefore rely on at least two characters.
        if (input.back() != ']') return std::nullopt;
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return std::nullopt;
        Host h;
        h.kind = HostKind::Ipv6;
        h.ipv6 = *v6;
        return h;
    }
    if (is_opaque) {
        std::string out;
        for (char32_t c : input) {
            if (is_forbidden_host_code_point(c)) return std::nullopt;
            percent_encode(out, c, EncodeSet::C0Control);
        }
        Host h;
        h.kind = HostKind::Opaque;
        h.text = std::move(out);
        return h;
    }
    // Escapes are undone before the domain and IPv4 checks, so an escaped host gets the same
    // treatment as a plain one. The decoded bytes need not be valid UTF-8, hence the decode and
    // re-encode that follows.
    const std::string domain = percent_decode(encode_utf8(input));
    // UTF-8 decode without BOM (replacement characters for invalid sequences).
    std::string decoded = encode_utf8(decode_utf8(domain));
    if (decoded.starts_with("\xEF\xBB\xBF")) decoded.erase(0, 3);
    auto ascii = domain_to_ascii(decoded);
    if (!ascii) return std::nullopt;
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::nullopt;
        Host h;
        h.kind = HostKind::Ipv4;
        h.ipv4 = *v4;
        return h;
    }
    Host h;
    h.kind = HostKind::Domain;
    h.text = std::move(*ascii);
    return h;
}

// Compares exactly, so it needs a lower-case scheme. The Scheme state lowers each letter as it
// stores it.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Matches "C:", and also "C|" unless `normalized_only` is set. This overload serves the raw host
// buffer; the one below serves encoded path segments.
bool is_windows_drive_letter(std::u32string_view s, bool normalized_only) {
    if (s.size() != 2 || !is_ascii_alpha(s[0])) return false;
    return s[1] == ':' || (!normalized_only && s[1] == '|');
}

bool is_windows_drive_letter(std::string_view s, bool normalized_only) {
    if (s.size() != 2 || !is_ascii_alpha(static_cast<unsigned char>(s[0]))) return false;
    return s[1] == ':' || (!normalized_only && s[1] == '|');
}

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}

// Escaped dots count as dots, in either case and mixed with plain ones, so "%2E." also climbs one
// level.
bool is_double_dot(std::string_view s) {
    std::string lower(s);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// States of the loop in parse_url. "file" URLs pass through File, FileSlash and FileHost instead
// of Authority, Host and Port, so they take no credentials or port. All hierarchical forms meet
// again in PathStart or Path.
enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

}  // namespace

std::string format_ipv4(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string format_ipv6(const std::array<std::uint16_t, 8>& pieces) {
    // The first longest run of two or more zero pieces is compressed.
    std::optional<std::size_t> compress;
    // Starting at 1 keeps a lone zero piece from being compressed, and the strict comparison below
    // keeps the first of two equally long runs.
    std::size_t best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best_len = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out;
    bool ignore0 = false;
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 8; ++i) {
        // Skips the rest of the compressed run. The first non-zero piece clears the flag, so later
        // zeros are written out as "0".
        if (ignore0 && pieces[i] == 0) continue;
        ignore0 = false;
        if (compress && *compress == i) {
            // A piece before the run has already written its own ':', so one more completes the
            // "::". At index 0 nothing came before, so both are written: 1,0,0,0,0,0,0,1 gives
            // "1::1".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string hex;
        std::uint16_t v = pieces[i];
        // A do-while, so that a zero piece still yields one digit.
        do {
            hex.insert(hex.begin(), kHex[v & 0xF]);
            v = static_cast<std::uint16_t>(v >> 4);
        } while (v != 0);
        out += hex;
        if (i != 7) out += ':';
    }
    return out;
}

std::string Host::serialize() const {
    switch (kind) {
        case HostKind::Ipv4:
            return format_ipv4(ipv4);
        case HostKind::Ipv6:
            return "[" + format_ipv6(ipv6) + "]";
        case HostKind::Empty:
            return "";
        // Domain and Opaque hosts keep their final form in `text`.
        default:
            return text;
    }
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::host_text() const { return host ? host->serialize() : std::string(); }

// Each segment brings its own leading slash, so a trailing slash is stored as an empty last
// segment: "a", "" gives "/a/".
std::string Url::pathname() const {
    if (has_opaque_path) return opaque_path;
    std::string out;
    for (const auto& segment : path) out += "/" + segment;
    return out;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host->serialize();
        if (port) out += ":" + std::to_string(*port);
    } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
        out += "/.";
    }
    out += pathname();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// The port shows up only when it was explicit and not the scheme's default, because the parser
// drops default ports. "file" and non-special schemes give "null".
std::string Url::origin() const {
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
        std::string out = scheme + "://" + host_text();
        if (port) out += ":" + std::to_string(*port);
        return out;
    }
    return "null";
}

// Empty when no port is stored and the scheme has no default, as with "file".
std::optional<std::uint16_t> Url::port_or_default() const {
    if (port) return port;
    return default_port(scheme);
}

Result<Url, std::string> parse_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
    std::size_t begin = 0, end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
    std::string cleaned;
    cleaned.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') cleaned += raw[i];
    const std::u32string input = decode_utf8(cleaned);

    // The steps below move `pointer` by hand. "--pointer" cancels the loop's increment, so the
    // next state sees the same character again, and that holds for kEof too. "++pointer" skips a
    // character already checked by lookahead.
    Url url;
    State state = State::SchemeStart;
    std::u32string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    std::string path_buffer;  // the path state's buffer, already percent-encoded
    std::u32string query_buffer;
    const auto fail = [](std::string why) { return std::unexpected(std::move(why)); };

    auto shorten_path = [&] {
        if (url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true)) return;
        if (!url.path.empty()) url.path.pop_back();
    };

    const auto n = static_cast<std::ptrdiff_t>(input.size());
    for (std::ptrdiff_t pointer = 0;; ++pointer) {
        const char32_t c = pointer >= 0 && pointer < n ? input[static_cast<std::size_t>(pointer)] : kEof;
        auto remaining_starts_with = [&](char32_t x) {
            return pointer + 1 < n && input[static_cast<std::size_t>(pointer + 1)] == x;
        };
        switch (state) {
            case State::SchemeStart:
                if (c != kEof && is_ascii_alpha(c)) {
                    buffer.push_back(ascii_lower(c));
                    state = State::Scheme;
                } else {
                    return fail("invalid URL: missing scheme");
                }
                break;
            case State::Scheme:
                if (c != kEof && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
                    buffer.push_back(ascii_lower(c));
                } else if (c == ':') {
                    url.scheme = encode_utf8(buffer);
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (url.is_special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with('/')) {
                        state = State::PathOrAuthority;
                        ++pointer;
                    } else {
                        // No slash after a non-special scheme, as in "mailto:x", means the rest is
                        // one opaque string and is not split into segments.
                        url.has_opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    return fail("invalid URL: missing scheme");
                }
                break;
            case State::SpecialAuthoritySlashes:
                if (c == '/' && remaining_starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --pointer;
                }
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --pointer;
                }
                break;
            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --pointer;
                }
                break;
            case State::Authority:
                // Only the last '@' separates credentials from host. When another one turns up,
                // the earlier '@' was part of the credentials and is put back as %40 ahead of the
                // text that followed it.
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, U"%40");
                    at_sign_seen = true;
                    for (char32_t cp : buffer) {
                        // Only the first ':' splits user name from password; later ones belong to
                        // the password. The flag outlives this loop, so text before a further '@'
                        // goes on being added to the password.
                        if (cp == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(password_token_seen ? url.password : url.username, cp, EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return fail("invalid URL: missing host");
                    pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(c);
                }
                break;
            case State::Host:
                // Colons inside brackets belong to an IPv6 address and do not start a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail("invalid URL: missing host");
                    auto host = parse_host(buffer, !url.is_special());
                    if (!host) return fail("invalid URL: invalid host");
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                    --pointer;
                    if (url.is_special() && buffer.empty()) return fail("invalid URL: missing host");
                    if (buffer.empty()) {
                        Host h;
                        h.kind = HostKind::Empty;
                        url.host = h;
                    } else {
                        auto host = parse_host(buffer, !url.is_special());
                        if (!host) return fail("invalid URL: invalid host");
                        url.host = std::move(*host);
                    }
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(c);
                }
                break;
            case State::Port:
                if (c != kEof && is_ascii_digit(c)) {
                    buffer.push_back(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint64_t port = 0;
                        for (char32_t d : buffer) {
                            port = port * 10 + (d - '0');
                            // Checked after each digit, so a long digit string fails before the
                            // sum could overflow.
                            if (port > 65535) return fail("invalid URL: invalid port");
                        }
                        if (default_port(url.scheme) == port)
                            url.port.reset();
                        else
                            url.port = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --pointer;
                } else {
                    return fail("invalid URL: invalid port");
                }
                break;
            case State::File:
                url.scheme = "file";
                url.host = Host{HostKind::Empty, {}, 0, {}};
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --pointer;
                }
                break;
            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --pointer;
                }
                break;
            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer;
                    if (is_windows_drive_letter(std::u32string_view(buffer), false)) {
                        // The buffer becomes the first path segment.
                        for (char32_t cp : buffer) percent_encode(path_buffer, cp, EncodeSet::Path);
                        buffer.clear();
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host = Host{HostKind::Empty, {}, 0, {}};
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return fail("invalid URL: invalid host");
                        // Compared after parse_host, so "LOCALHOST" matches as well. A port cannot
                        // follow here: the ':' stays in the buffer and makes parse_host fail.
                        if (host->kind == HostKind::Domain && host->text == "localhost")
                            host = Host{HostKind::Empty, {}, 0, {}};
                        url.host = std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;
            case State::PathStart:
                if (url.is_special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --pointer;
                } else if (c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --pointer;
                }
                break;
            case State::Path:
                if (c == kEof || c == '/' || (url.is_special() && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (url.is_special() && c == '\\');
                    // A final ".." or "." leaves an empty segment to keep the trailing slash:
                    // "/a/b/.." becomes "/a/", while "/a/b/../c" becomes "/a/c". A "." followed by
                    // a slash adds nothing.
                    if (is_double_dot(path_buffer)) {
                        shorten_path();
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot(path_buffer) && !slash) {
                        url.path.emplace_back();
                    } else if (!is_single_dot(path_buffer)) {
                        // Only the first segment of a "file" path can be a drive letter, and "C|"
                        // is stored as "C:" there. shorten_path relies on this form.
                        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(path_buffer, false))
                            path_buffer[1] = ':';
                        url.path.push_back(path_buffer);
                    }
                    path_buffer.clear();
                    if (c == '?') {
                        url.query = std::string();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    }
                } else {
                    percent_encode(path_buffer, c, EncodeSet::Path);
                }
                break;
            case State::OpaquePath:
                if (c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    percent_encode(url.opaque_path, c, EncodeSet::C0Control);
                }
                break;
            case State::Query:
                if (c == kEof || c == '#') {
                    // Special schemes use a different encode set for the query, so the scheme
                    // decides here.
                    const EncodeSet set = url.is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
                    for (char32_t cp : query_buffer) percent_encode(*url.query, cp, set);
                    query_buffer.clear();
                    if (c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    }
                } else {
                    query_buffer.push_back(c);
                }
                break;
            case State::Fragment:
                if (c != kEof) percent_encode(*url.fragment, c, EncodeSet::Fragment);
                break;
        }
        // Tested after the switch, so the state that meets kEof can finish its work. A state that
        // stepped back is below n again and hands kEof on to the next one.
        if (pointer >= n) break;
    }
    return url;
}


namespace {

// The reference with the base's tabs, line breaks and surrounding blanks rule applied.
std::string cleaned_reference(std::string_view raw) {
    // Cleaning has to come before the reference is classified, since its first characters decide
    // which form it is. A leading blank would otherwise hide a scheme or slash.
    std::size_t begin = 0, end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') out += raw[i];
    return out;
}

// The scheme that opens `text` (lower-cased), when it has one.
std::optional<std::string> leading_scheme(std::string_view text) {
    // A scheme starts with a letter and must reach a ':' before any character not allowed in it,
    // so "a/b:c" has none and is treated as a path.
    if (text.empty() || !is_ascii_alpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == ':') {
            std::string scheme(text.substr(0, i));
            for (auto& ch : scheme) ch = static_cast<char>(ascii_lower(static_cast<unsigned char>(ch)));
            return scheme;
        }
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::nullopt;
}

// Backslashes count as slashes here because the base is required to have a special scheme.
bool is_slash(char c) { return c == '/' || c == '\\'; }

}  // namespace

Result<Url, std::string> parse_url(std::string_view raw, const Url& base) {
    // With these checks passed the base has a host to dereference and a path made of segments,
    // which the code below depends on.
    if (!base.is_special() || base.has_opaque_path || !base.host) return std::unexpected(std::string("invalid base URL"));
    std::string input = cleaned_reference(raw);
    if (auto scheme = leading_scheme(input)) {
        // "http:p" against an http base is relative; with two slashes it is a whole URL.
        if (*scheme != base.scheme) return parse_url(input);
        // The same scheme without "//" is dropped and the remainder resolved as a relative
        // reference: "http:p" becomes "p".
        std::string rest = input.substr(scheme->size() + 1);
        if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') return parse_url(input);
        input = std::move(rest);
    }

    // Every other form becomes the absolute URL it stands for, then goes through the parser.
    std::string authority = base.scheme + "://";
    if (!base.username.empty() || !base.password.empty()) {
        authority += base.username;
        if (!base.password.empty()) authority += ":" + base.password;
        authority += "@";
    }
    authority += base.host->serialize();
    if (base.port) authority += ":" + std::to_string(*base.port);

    // Two slashes replace the host as well, so only the base's scheme is kept. This must be tested
    // before the single-slash case, which would match it too.
    if (input.size() >= 2 && is_slash(input[0]) && is_slash(input[1])) return parse_url(base.scheme + ":" + input);
    if (!input.empty() && is_slash(input[0])) return parse_url(authority + input);

    std::string path_and_query = base.pathname();
    if (base.query) path_and_query += "?" + *base.query;
    // An empty reference keeps path and query but not the base's fragment.
    if (input.empty()) return parse_url(authority + path_and_query);
    if (input[0] == '#') return parse_url(authority + path_and_query + input);
    // A new query replaces the old one, so the path is taken without base.query.
    if (input[0] == '?') return parse_url(authority + base.pathname() + input);

    // A path-relative reference replaces the base's last segment.
    std::string directory;
    // Writing i + 1 < size avoids the wrap that size - 1 would cause on an empty path. For base
    // "/a/b/c" and "../d" the string is "/a/b/../d", and the Path state reduces it to "/a/d".
    for (std::size_t i = 0; i + 1 < base.path.size(); ++i) directory += "/" + base.path[i];
    return parse_url(authority + directory + "/" + input);
}

}  // namespace lumeth::net
