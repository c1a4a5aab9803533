// The text rules of drafting: the citation markers [N] of a draft and which numbers they
// may name, the citation section a model may append (cut off before storing), the citations
// a draft's markers make of its evidence, the keywords of an outline section and the
// sections that lack evidence, and the JSON cut out of an outline answer. Pure functions;
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/outputs/evidence.h"
#include "lumeth/backend/services/outputs/records.h"

namespace lumeth::outputs {

// The distinct numbers N of every "[N]" (decimal digits only, leading zeros allowed, zero
// included; a number past 64 bits is no marker, nor is the text of a markdown link
// "[N](...)"), in order of first appearance.
std::vector<std::uint64_t> extract_citation_markers(std::string_view text);

// The text cut at the earliest of the headings "\n## Citations", "\n## CITATIONS", "\n##
// References", "\n## REFERENCES", "\n## Sources", "\n## SOURCES", "\n---\nCitations",
// "\n---\nReferences" that is followed by the end, a line end or a colon; trailing white
// space removed either way.
std::string strip_citation_section(std::string_view text);

// True when every marker of the text names an available number: a citation's positive
// `number`, or its position (from 1) when it has none.
bool citation_markers_available(std::string_view text, const std::vector<Citation>& citations);

// One citation per distinct marker N of the answer with 1 <= N <= the evidence count, from
// evidence item N, in order of first appearance; each with a new id.
std::vector<Citation> citations_from_markers(std::string_view answer, const std::vector<EvidenceItem>& evidence);

// The words of the text (split at white space, stripped of leading and trailing characters
// that are not letters or digits) of at least 4 bytes, lower-cased, in order.
std::vector<std::string> section_keywords(std::string_view text);

// "Section '{title}' has limited evidence" for each outline item that no evidence item's
// title and snippet mention by one of its keywords (every item when there is no evidence;
// none for an item without keywords).
std::vector<std::string> section_warnings(const std::vector<OutlineItem>& outline,
                                          const std::vector<EvidenceItem>& evidence);

// The JSON text of an outline answer (trimmed and not empty): the inside of a closed code
// fence, else from the first "[" to the last "]", else from the first "{" to the last "}",
// else the answer.
std::string extract_outline_json(std::string_view answer);

}  // namespace lumeth::outputs
