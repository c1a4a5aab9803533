// The chunker of graph extraction: cuts a document's extraction text into pieces of at
// most a given number of characters for one LLM call each, keeping markdown sections and
// blank-line paragraphs together where they fit, and repeating a short tail of each chunk
// at the start of the next (KG_LLM_CHUNK_OVERLAP_CHARS, at most a quarter of the limit).
// Lengths count Unicode characters; every cut falls on a character boundary. Pure apart
// from reading that one setting; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumeth::kg {

// The chunks of `text` in order, none longer than `max_chars` (at least 1). A text of at
// most `max_chars` characters after trimming comes back whole and trimmed (an empty text
// as one empty chunk).
std::vector<std::string> chunk_extraction_text(std::string_view text, std::size_t max_chars);

// The same with the overlap given instead of read from the settings.
std::vector<std::string> chunk_extraction_text(std::string_view text, std::size_t max_chars,
                                               std::size_t wanted_overlap);

}  // namespace lumeth::kg
