// The prompt guard: five pure text functions that keep untrusted text (notes, documents,
// earlier turns, user messages, titles and labels) from imitating the structure of our
// prompts before the prompt builders place it inside their quoted-content markers or on
// one line of their own text. Limits count Unicode characters. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumeth::llm {

// Breaks our own marker texts ("[QUOTED_CONTENT_START", "[DOCUMENT_END]", "[TURN
// DIRECTIVE]", ...) with a zero-width space or by turning their brackets into parentheses.
std::string sanitize_prompt_markers(std::string_view text);
// At most `max_chars` characters; white space, control characters, '"', '[' and ']' become '_'.
std::string sanitize_prompt_attribute(std::string_view value, std::size_t max_chars);
// "[user]", "[Assistant]", "[system:" ... lose their square brackets to parentheses.
std::string sanitize_role_labels(std::string_view text);
// The first `max_chars` characters as one line without '"' or square brackets.
std::string break_delimiter_runs(std::string_view text, std::size_t max_chars);
// One line of untrusted text placed inline in a prompt (a title, label, summary, angle,
// claim or session fact): the first `max_chars` characters (Unicode scalar values) of
// `text`, cleaned: U+000A, U+000D, '"', '[', ']' and every control character
// (U+0000-U+001F, U+007F-U+009F) become blanks; then the text is split at Unicode white
// space and the pieces joined with single blanks (no blank at either end). The cut comes
// first, so the result is never longer than `max_chars` characters. Invalid UTF-8 bytes
// are kept as they are.
std::string sanitize_prompt_line(std::string_view text, std::size_t max_chars);

}  // namespace lumeth::llm
