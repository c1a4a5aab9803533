// Unicode text helpers on ICU: character counts in scalar values, trimming by the
// White_Space property, root-locale lower-casing, UTF-8 validation and safe cutting; and
// the ASCII case-insensitive comparison of protocol names; plain byte replacement. Pure
// functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeth {

// Number of Unicode scalar values (UTF-8 lead bytes) in `text`.
std::size_t char_count(std::string_view text);
// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);
// Trimmed copy of an optional text; blank or absent gives absent.
std::optional<std::string> trim_optional(std::optional<std::string> text);
// True when every character is White_Space (the empty text included).
bool is_blank(std::string_view text);
// Full lower-casing with the root locale (ICU u_strToLower), not the process locale.
std::string to_lower_root(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Copy with invalid sequences replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_utf8_bytes(std::string_view text, std::size_t max_bytes);
// The first `max_chars` characters.
std::string_view take_chars(std::string_view text, std::size_t max_chars);
// Splits at every `sep`, trims each piece by White_Space, drops empty pieces.
std::vector<std::string> split_trimmed(std::string_view text, char sep);
// Equal when only the case of ASCII letters differs (header names, media types); every
// other byte must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b);
// Copy with the ASCII letters A-Z lowered; every other byte is kept.
std::string ascii_lower(std::string_view text);
// Copy with every occurrence of `from` replaced by `to`, left to right, without scanning
// the replacements again. An empty `from` leaves the text as it is.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace lumeth
