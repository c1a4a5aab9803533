// Percent-coding of URL parts, form fields and path segments: decoding (lenient on
// escapes: a '%' without two hex digits after it stays as written), form decoding ('+' is
// a space), and encoding by a named set of the bytes to escape. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumeth/base/result.h"

namespace lumeth::net {

// What a '+' in the encoded text stands for.
enum class PlusSign : std::uint8_t {
    Literal,  // itself (paths, URL hosts)
    Space,    // a space (application/x-www-form-urlencoded)
};

// Every "%XX" (two hex digits, either case) becomes its byte; any other '%' stays. The
// bytes come back as decoded, without a UTF-8 check.
std::string percent_decode(std::string_view text, PlusSign plus = PlusSign::Literal);

inline constexpr std::string_view kInvalidUtf8Text = "invalid UTF-8";
// percent_decode, refusing ("invalid UTF-8") a result that is not valid UTF-8.
Result<std::string, std::string> percent_decode_utf8(std::string_view text, PlusSign plus = PlusSign::Literal);

// The bytes a percent-encoding leaves as they are. C0 controls, DEL and every byte of a
// non-ASCII character are escaped by every set.
enum class EncodeSet : std::uint8_t {
    C0Control,     // URL opaque hosts and paths: nothing more
    Fragment,      // + space " < > `
    Query,         // + space " # < >
    SpecialQuery,  // the query of http(s), ws(s), ftp and file URLs: Query and '
    Path,          // Query and ? ` { }
    Userinfo,      // Path and / : ; = @ [ \ ] ^ |
    Unreserved,    // all but the unreserved A-Z a-z 0-9 - . _ ~ (query values of a URL template)
    Form,          // all but A-Z a-z 0-9 * - . _, and a space is written '+' (form fields)
};

// Appends `bytes` to `out`, each byte of `set` written "%XX" with upper-case hex digits.
void percent_encode_into(std::string& out, std::string_view bytes, EncodeSet set);
std::string percent_encode(std::string_view bytes, EncodeSet set);

}  // namespace lumeth::net
