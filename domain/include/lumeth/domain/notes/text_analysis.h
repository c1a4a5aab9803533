// What a note's own text tells about it: the normalised form of the tags a user gives,
// up to five tags derived from the title and body when none are given, the language code
// of a version, and the plain text of a body (HTML tags removed, then its character
// references decoded). Pure functions that never fail; the regular expressions, the stop
// list and the table of named references are built once and shared by every thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeth::notes {

inline constexpr std::size_t kMinTagBytes = 2;
inline constexpr std::size_t kMaxTagBytes = 30;
inline constexpr std::size_t kMaxGivenTags = 24;
inline constexpr std::size_t kMaxDerivedTags = 5;
inline constexpr std::size_t kLanguageSampleChars = 4000;

// Trim, drop leading '#', keep letters, digits, '_' and '-', lower-case each character;
// none when the result is not 2 to 30 bytes long.
std::optional<std::string> normalize_tag(std::string_view tag);
// Each tag normalised; stop words, empty results and repeats dropped; at most 24, in order.
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags);
// Up to five tags from hashtags first, then the most frequent words of the title and of the
// body's plain text (fenced code left out).
std::vector<std::string> derive_tags(std::string_view title, std::string_view body);
// A given code (trimmed, ASCII lower-cased) when it is not blank; else the detected language
// of the title and the body's plain text; "en" when there is no text.
std::string resolve_language_code(const std::optional<std::string>& given, std::string_view title,
                                   std::string_view body);
// Every HTML tag replaced by one space.
std::string strip_html(std::string_view text);
// Every character reference decoded that HTML itself would read as a character: numeric
// ones (&#39; &#x27;; zero, a surrogate or a value past U+10FFFF give U+FFFD) and the
// named ones of HTML 4 with &apos; (&amp; &lt; &gt; &quot; &nbsp; &eacute; &mdash; ...),
// each only with its closing ";". An unknown name or a lone "&" stays as it is written;
// a decoded "&" is never read again.
std::string decode_html_entities(std::string_view text);
// The text a body shows as words: strip_html, then decode_html_entities.
std::string html_plain_text(std::string_view text);
// True for the words that never become tags (compared after normalize_tag).
bool is_stop_word(std::string_view word);

}  // namespace lumeth::notes
