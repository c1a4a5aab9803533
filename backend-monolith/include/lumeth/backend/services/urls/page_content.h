// A fetched page reduced to what a web source keeps: its title, its meta description and
// its readable body text (the readable-content extractor first, then fixed content
// selectors whose blocks are filtered for length, boilerplate and repeats, then the whole
// page), and the plain text of an embedded post's HTML. Pure; thread-safe (the two
// patterns are compiled once and shared).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lumeth/backend/services/urls/html.h"

namespace lumeth::urls {

struct PageContent {
    std::optional<std::string> title;
    std::optional<std::string> description;  // the meta description, trimmed
    std::optional<std::string> content;      // the readable text
};

inline constexpr std::size_t kMinCandidateBytes = 161;  // a candidate needs more than 160 bytes
inline constexpr std::size_t kMinBlockBytes = 30;
inline constexpr std::size_t kMaxKeptBlocks = 300;
inline constexpr std::size_t kMaxTextBytes = 50'000;  // longer text keeps its first 50,000 characters
// The time one page's extraction may take from its start.
inline constexpr std::chrono::seconds kExtractionTimeLimit{5};

using ExtractionClock = std::chrono::steady_clock;

// Never fails: anything that goes wrong inside leaves its field absent. A page past the
// parse limits (html::within_parse_limits), or one whose extraction is still running at
// `deadline`, is read without a tree: its title element and its tag-stripped text
// (html::tag_stripped_text) stand in. The first form allows kExtractionTimeLimit.
PageContent extract_page_content(std::string_view page, std::string_view page_url);
PageContent extract_page_content(std::string_view page, std::string_view page_url,
                                 ExtractionClock::time_point deadline);

// The readable text of the first accepted element under the content selectors, in their
// order (at most three elements each), or none (also once `deadline` has passed).
std::optional<std::string> select_readable_content(const html::Document& doc,
                                                   ExtractionClock::time_point deadline = ExtractionClock::time_point::max());

// The element's kept blocks (h1, h2, h3, p, li, blockquote outside pre, code, script and
// style; at least 30 bytes; no boilerplate phrase; no repeat) joined by blank lines, else
// its whole text; cut to 50,000 characters when longer than 50,000 bytes. Each piece of
// text counts once: a block holds its own text, and a block nested in it ends the piece
// before it (a quote's paragraphs are its pieces, not the quote written whole and then
// each paragraph again).
std::string extract_readable_text(const html::Node* element);

// Tags removed, trimmed, then &amp; &lt; &gt; &quot; &#39; decoded in that order.
std::string strip_html_tags(std::string_view snippet);

}  // namespace lumeth::urls
