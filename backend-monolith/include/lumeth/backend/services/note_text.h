// The text of a note's body as it is chunked, embedded, searched and shown. The editor
// stores a body as HTML; bodies of other writers (imports, older notes, the model) are
// markdown or plain text. An HTML body reads as html::rendered_text lays it out (each
// paragraph, heading, quote and list its own paragraph, list items and table cells a line
// each, references decoded, no markup left); markup past the parse limits reads as its
// tag-stripped text. Any other body is its own text. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumeth::notes {

// How much of a body an excerpt reads: more than any snippet shows.
inline constexpr std::size_t kExcerptSourceChars = 16'384;

// True when the body, after leading white space, opens with an element that the editor
// writes or that pasted HTML commonly starts with (the same rule as the frontend's).
bool is_html_body(std::string_view body);

// The text of the body: rendered when it is HTML, else the body itself.
std::string note_body_text(std::string_view body);

// The start of note_body_text for snippets: only the first kExcerptSourceChars characters
// of an HTML body are read (an element cut at the end is dropped).
std::string note_body_excerpt(std::string_view body);

}  // namespace lumeth::notes
