/*
 * Tells HTML note bodies from plain ones by their opening tag and turns the HTML ones into the
 * text they show, leaving plain bodies unchanged.
 */
#include "lumeth/backend/services/note_text.h"

#include <re2/re2.h>

#include "lumeth/backend/services/urls/html.h"
#include "lumeth/base/unicode.h"

namespace lumeth::notes {
namespace {

const RE2& html_start() {
    static const RE2 pattern(
        "(?i)^\\s*<(p|h[1-6]|ul|ol|li|blockquote|pre|hr|br|div|table|strong|b|em|i|u|s|del|code|a|span|img|section|"
        "article)(\\s[^>]*)?/?>");
    return pattern;
}

std::string render(std::string_view html) {
    // Markup over the parser's limits is not parsed; its tags are just stripped.
    if (!urls::html::within_parse_limits(html)) return urls::html::tag_stripped_text(html);
    const auto doc = urls::html::Document::parse(html);
    return urls::html::rendered_text(doc.body());
}

}  // namespace

bool is_html_body(std::string_view body) {
    return RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), html_start());
}

std::string note_body_text(std::string_view body) {
    if (!is_html_body(body)) return std::string(body);
    return render(body);
}

std::string note_body_excerpt(std::string_view body) {
    if (!is_html_body(body)) return std::string(body);
    // The source is cut before it is rendered, so a long body is not parsed whole.
    return render(take_chars(body, kExcerptSourceChars));
}

}  // namespace lumeth::notes
