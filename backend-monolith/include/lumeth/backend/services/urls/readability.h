// The readable-content extractor: finds the part of a web page that holds its article by
// scoring paragraphs into their ancestors (commas, length, class and id hints, link
// density), gathers the best candidate's related siblings and cleans the result of
// navigation, forms, hidden and boilerplate blocks. It gives the page title, the
// article's HTML and its plain text. Pure; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lumeth/base/result.h"

namespace lumeth::urls {

struct ReadableArticle {
    std::string title;         // the page's own title, trimmed (may be empty)
    std::string content_html;  // the article inside one wrapping div
    std::string text;          // the article's text, blocks separated by blank lines
};

// Fails (with the reason) when the page URL cannot be parsed, the page is past the parse
// limits (html::within_parse_limits) or has no body, no text is left after cleaning, or
// `deadline` passes before the article is found.
Result<ReadableArticle, std::string> extract_article(
    std::string_view page, std::string_view page_url,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace lumeth::urls
