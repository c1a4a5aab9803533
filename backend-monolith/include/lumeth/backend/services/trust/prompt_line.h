// One line of untrusted text for a prompt: cut to a number of characters, with line ends,
// double quotes, square brackets and control characters blanked and every run of white
// space made one blank. Used for claim statements in the opinion digest and for quotes,
// names and titles that other prompt builders place inline. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumeth::trust {

// The first `max_chars` characters (Unicode scalar values) of `text`, cleaned: U+000A,
// U+000D, '"', '[', ']' and every control character (U+0000-U+001F, U+007F-U+009F) become
// blanks; then the text is split at Unicode white space and the pieces joined with single
// blanks (no blank at either end). The cut comes first, so the result is never longer
// than `max_chars` characters. Invalid UTF-8 bytes are kept as they are.
std::string sanitize_prompt_line(std::string_view text, std::size_t max_chars);

}  // namespace lumeth::trust
