// The prompt guard: four pure text functions that keep untrusted text (notes, documents,
// earlier turns, user messages) from imitating the structure of our prompts before the
// prompt builders place it inside their quoted-content markers. Limits count Unicode
// characters. Thread-safe.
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

}  // namespace lumeth::llm
