/*
 * Parses HTML with gumbo and works on the resulting tree: it reads tags, attributes and text,
 * writes markup back, lays out readable text and finds elements by CSS selector. The Document owns
 * the tree, so the node pointers and attribute views handed out here are valid only while it
 * lives. estimate_markup_shape scans raw markup without building a tree, which lets
 * within_parse_limits be asked before Document::parse. A selector text becomes a list of
 * alternatives through SelectorParser, and select tests elements against them in document order.
 */
#include "lumeth/backend/services/urls/html.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "lumeth/base/unicode.h"

namespace lumeth::urls::html {

// Holds the source next to the tree because nodes refer back into it; tag_name reads unknown tags
// from there. The destructor body runs before the members are destroyed, so the tree is freed
// while its text still exists.
struct Document::Parsed {
    std::string text;  // gumbo points into it
    GumboOutput* output = nullptr;
    ~Parsed() {
        if (output) gumbo_destroy_output(&kGumboDefaultOptions, output);
    }
};

Document Document::parse(std::string_view html) {
    Document doc;
    doc.parsed_ = std::make_unique<Parsed>();
    // The text is copied into its final place before parsing and must not be changed afterwards,
    // as the tree keeps pointers into it. It lives on the heap inside Parsed, so moving the
    // Document does not move it.
    doc.parsed_->text.assign(html);
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // the error list is never read
    doc.parsed_->output =
        gumbo_parse_with_options(&options, doc.parsed_->text.data(), doc.parsed_->text.size());
    return doc;
}

// These are defaulted here and not in the class because Parsed is complete only in this file. A
// move leaves the source Document without a tree, so root and body must not be called on it.
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

// This is the document node above the html element, not the html element itself.
const Node* Document::root() const { return parsed_->output->document; }

// Looks among the direct children of the html element. A page may have none, as with a frameset,
// and then the result is null.
const Node* Document::body() const {
    for (const Node* child : children(parsed_->output->root))
        if (tag_name(child) == "body") return child;
    return nullptr;
}

namespace {

// The children of a document and of an element sit in different members of a union, so the node
// type decides which one may be read. Null, text and comment nodes give null, which callers take
// as having no children.
const GumboVector* child_vector(const Node* node) {
    if (!node) return nullptr;
    switch (node->type) {
        case GUMBO_NODE_DOCUMENT:
            return &node->v.document.children;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
            return &node->v.element.children;
        default:
            return nullptr;
    }
}

bool is_text_node(const Node* node) {
    return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA || node->type == GUMBO_NODE_WHITESPACE;
}

// Changes ASCII letters only, so the bytes of UTF-8 sequences pass through untouched and the
// result does not depend on the locale.
std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

bool is_element(const Node* node) {
    return node && (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE);
}

// Gives a lower-case name, or an empty string for anything but an element. A tag gumbo does not
// know is cut out of the source text, so My-Widget with its attributes becomes my-widget.
std::string tag_name(const Node* node) {
    if (!is_element(node)) return {};
    const GumboElement& element = node->v.element;
    if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
    GumboStringPiece piece = element.original_tag;
    gumbo_tag_from_original_text(&piece);
    return ascii_lowered(std::string_view(piece.data, piece.length));
}

// Tells a missing attribute (nullopt) from an empty one (an empty view). The name is compared
// exactly, so pass it in the lower case gumbo gives to HTML attribute names.
std::optional<std::string_view> attribute(const Node* node, std::string_view name) {
    if (!is_element(node)) return std::nullopt;
    const GumboVector& attrs = node->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto* attr = static_cast<const GumboAttribute*>(attrs.data[i]);
        if (name == attr->name) return std::string_view(attr->value);
    }
    return std::nullopt;
}

std::vector<const Node*> children(const Node* node) {
    std::vector<const Node*> out;
    if (const GumboVector* list = child_vector(node)) {
        out.reserve(list->length);
        for (unsigned i = 0; i < list->length; ++i) out.push_back(static_cast<const Node*>(list->data[i]));
    }
    return out;
}

// Null for the html element, whose parent is the document node. That is what ends the walks up
// through ancestors.
const Node* parent_element(const Node* node) {
    const Node* parent = node ? node->parent : nullptr;
    return is_element(parent) ? parent : nullptr;
}

void for_each_text(const Node* node, const std::function<void(std::string_view)>& visit) {
    // Iterative, so a deeply nested page cannot exhaust the stack.
    std::vector<const Node*> stack;
    // Children are pushed last to first so that they are popped in document order: a, b, c go on
    // as c, b, a. The starting node itself is not visited, so a text node passed in yields
    // nothing.
    if (const GumboVector* list = child_vector(node))
        for (unsigned i = list->length; i-- > 0;) stack.push_back(static_cast<const Node*>(list->data[i]));
    while (!stack.empty()) {
        const Node* current = stack.back();
        stack.pop_back();
        if (is_text_node(current)) {
            visit(current->v.text.text);
            continue;
        }
        // Comments have no child vector and drop out here, while the text inside script and style
        // elements is visited like any other.
        if (const GumboVector* list = child_vector(current))
            for (unsigned i = list->length; i-- > 0;) stack.push_back(static_cast<const Node*>(list->data[i]));
    }
}

std::string joined_text(const Node* node, std::string_view separator) {
    std::string out;
    bool first = true;
    for_each_text(node, [&](std::string_view text) {
        // A flag is used and not a test for empty output, because the first text may itself be
        // empty and still needs a separator after it.
        if (!first) out += separator;
        first = false;
        out += text;
    });
    return out;
}

// --- serialisation -----------------------------------------------------------------------

namespace {

bool is_void_element(std::string_view name) {
    static constexpr std::string_view kVoid[] = {"area", "base", "basefont", "bgsound", "br", "col", "embed",
                                                 "frame", "hr", "img", "input", "keygen", "link", "meta",
                                                 "param", "source", "track", "wbr"};
    return std::find(std::begin(kVoid), std::end(kVoid), name) != std::end(kVoid);
}

// Text directly inside these elements is written without escaping, since a parser does not decode
// character references there. Escaping it would change a script or style sheet on the next parse.
bool is_raw_text_parent(std::string_view name) {
    static constexpr std::string_view kRaw[] = {"style", "script", "xmp", "iframe", "noembed", "noframes", "plaintext"};
    return std::find(std::begin(kRaw), std::end(kRaw), name) != std::end(kRaw);
}

// The ampersand and the no-break space are escaped in both modes, the double quote in attribute
// values only, and the angle brackets in text only. The no-break space is the byte pair C2 A0 in
// UTF-8, so two bytes are consumed for it.
void escape_into(std::string& out, std::string_view text, bool attribute_mode) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '&') {
            out += "&amp;";
        } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
            out += "&nbsp;";
            ++i;
        } else if (attribute_mode && c == '"') {
            out += "&quot;";
        } else if (!attribute_mode && c == '<') {
            out += "&lt;";
        } else if (!attribute_mode && c == '>') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
}

// Declared ahead because serialize and serialize_children call each other.
void serialize(std::string& out, const Node* node, const std::function<bool(const Node*)>& skip, bool raw_parent);

// The skip test runs before a child is written, so a skipped element disappears with everything
// below it. An empty skip function keeps all children.
void serialize_children(std::string& out, const Node* node, const std::function<bool(const Node*)>& skip) {
    const bool raw = is_raw_text_parent(tag_name(node));
    for (const Node* child : children(node))
        if (!skip || !skip(child)) serialize(out, child, skip, raw);
}

void serialize(std::string& out, const Node* node, const std::function<bool(const Node*)>& skip, bool raw_parent) {
    switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
            if (raw_parent)
                out += node->v.text.text;
            else
                escape_into(out, node->v.text.text, false);
            return;
        case GUMBO_NODE_CDATA:
            out += "<![CDATA[";
            out += node->v.text.text;
            out += "]]>";
            return;
        case GUMBO_NODE_COMMENT:
            out += "<!--";
            out += node->v.text.text;
            out += "-->";
            return;
        // A document node has no markup of its own, so its children are written and the doctype,
        // which gumbo does not keep as a node, is left out.
        case GUMBO_NODE_DOCUMENT:
            serialize_children(out, node, skip);
            return;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
            break;
    }
    const std::string name = tag_name(node);
    out += "<" + name;
    const GumboVector& attrs = node->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto* attr = static_cast<const GumboAttribute*>(attrs.data[i]);
        out += " ";
        out += attr->name;
        out += "=\"";
        // Values are always written in double quotes, whatever the source used, so a double quote
        // inside has to be escaped or it would end the value.
        escape_into(out, attr->value, true);
        out += "\"";
    }
    out += ">";
    // Void elements end with their start tag: no children and no end tag are written.
    if (is_void_element(name)) return;
    serialize_children(out, node, skip);
    out += "</" + name + ">";
}

}  // namespace

// The skip test is applied to descendants, not to the node itself. A null node gives an empty
// string.
std::string outer_html(const Node* node, const std::function<bool(const Node*)>& skip) {
    std::string out;
    if (node) serialize(out, node, skip, false);
    return out;
}

std::string inner_html(const Node* node, const std::function<bool(const Node*)>& skip) {
    std::string out;
    if (node) serialize_children(out, node, skip);
    return out;
}

// --- nesting --------------------------------------------------------------------------------

namespace {

// Elements that never hold others open: void ones and the ones the next sibling closes.
bool does_not_nest(std::string_view name) {
    // Pages often leave out the end tags of li, p or td, and counting them would make a flat list
    // of fifty items look fifty levels deep. Real nesting still shows through their containers,
    // such as ul and table, which are not listed.
    static constexpr std::string_view kNames[] = {
        "area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "input", "keygen", "link",
        "meta", "param", "source", "track", "wbr", "p", "li", "dt", "dd", "option", "optgroup", "rp", "rt", "tr", "td",
        "th", "tbody", "thead", "tfoot", "colgroup", "caption", "image"};
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Differs from is_raw_text_parent by also holding textarea and title: character references are
// decoded in those two, but tags inside them are still plain text, which is what matters to the
// scan.
bool is_raw_text_element(std::string_view name) {
    return name == "script" || name == "style" || name == "textarea" || name == "title" || name == "xmp" ||
           name == "noembed" || name == "noframes" || name == "iframe" || name == "plaintext";
}

bool is_tag_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':';
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads the attributes of the tag whose name ends at `at` as the tokenizer does (quoted
// values may hold ">"); gives the position of the tag's ">" (npos when the markup ends
// first) and counts the attributes, stopping past `limit`.
std::size_t read_attributes(std::string_view html, std::size_t at, std::size_t limit, std::size_t& count) {
    const std::size_t n = html.size();
    count = 0;
    while (at < n) {
        const char c = html[at];
        if (is_html_space(c) || c == '/') {
            ++at;
            continue;
        }
        if (c == '>') return at;
        // The count is left at one above the limit, so the caller still sees the excess although
        // it gets npos: with a limit of 2, a third attribute returns with a count of 3.
        if (++count > limit) return std::string_view::npos;
        ++at;  // a name's first character may be anything, "=" included
        while (at < n && !is_html_space(html[at]) && html[at] != '/' && html[at] != '>' && html[at] != '=') ++at;
        while (at < n && is_html_space(html[at])) ++at;
        // An attribute without a value ends here, and the outer loop goes on from the character
        // that stopped it.
        if (at >= n || html[at] != '=') continue;
        ++at;
        while (at < n && is_html_space(html[at])) ++at;
        // A quoted value runs to the same quote character, or to the end of the markup if there is
        // none. An unquoted one ends at white space or ">", so the slashes in href=/a/b belong to
        // the value.
        if (at < n && (html[at] == '"' || html[at] == '\'')) {
            const std::size_t end = html.find(html[at], at + 1);
            at = end == std::string_view::npos ? n : end + 1;
        } else {
            while (at < n && !is_html_space(html[at]) && html[at] != '>') ++at;
        }
    }
    return std::string_view::npos;
}

}  // namespace

// Estimates the deepest nesting and the largest number of attributes on a single tag in one pass
// over the text. The scan stops once a limit is exceeded, so a result above a limit says that it
// was passed, not by how much. For a div holding a p holding a b, the depth is 2, as p is not
// counted.
MarkupShape estimate_markup_shape(std::string_view html, const MarkupShape& limits) {
    MarkupShape shape;
    std::size_t depth = 0, i = 0;
    const std::size_t n = html.size();
    while (i < n && shape.nesting_depth <= limits.nesting_depth && shape.attributes <= limits.attributes) {
        const std::size_t open = html.find('<', i);
        if (open == std::string_view::npos || open + 1 >= n) break;
        i = open + 1;
        if (html.substr(open).starts_with("<!--")) {
            const std::size_t end = html.find("-->", open + 4);
            i = end == std::string_view::npos ? n : end + 3;
            continue;
        }
        const bool closing = html[i] == '/';
        if (closing) ++i;
        // A "<" that no letter follows, as in a < b or a doctype, opens no tag. The position is
        // already past it, so the search moves on.
        if (i >= n || !((html[i] >= 'a' && html[i] <= 'z') || (html[i] >= 'A' && html[i] <= 'Z'))) continue;
        std::size_t name_end = i;
        while (name_end < n && is_tag_name_char(html[name_end])) ++name_end;
        const std::string name = ascii_lowered(html.substr(i, name_end - i));
        std::size_t attributes = 0;
        const std::size_t close = read_attributes(html, name_end, limits.attributes, attributes);
        // Recorded before the npos test because read_attributes also returns npos when the limit
        // was passed.
        shape.attributes = std::max(shape.attributes, attributes);
        if (close == std::string_view::npos) break;
        i = close + 1;
        if (closing) {
            // The name is not matched against an open element, and the test for zero keeps stray
            // end tags from wrapping the unsigned depth around.
            if (!does_not_nest(name) && depth > 0) --depth;
            continue;
        }
        if (does_not_nest(name) || html[close - 1] == '/') continue;
        if (is_raw_text_element(name)) {
            // Its text runs to its own end tag.
            const std::string end_tag = "</" + name;
            std::size_t at = i;
            while (true) {
                at = html.find("</", at);
                // The slice is lowered before comparing, so an end tag in capitals is found too.
                // Any other "</" inside the text is stepped over.
                if (at == std::string_view::npos || ascii_lowered(html.substr(at, end_tag.size())) == end_tag) break;
                at += 2;
            }
            // The position stays on the end tag so that the main loop reads it; without an end tag
            // the rest of the page is text and the scan ends.
            i = at == std::string_view::npos ? n : at;
            continue;
        }
        shape.nesting_depth = std::max(shape.nesting_depth, ++depth);
    }
    return shape;
}

bool within_parse_limits(std::string_view html) {
    // The same limits serve as the point to stop at and as the test below. Markup that exactly
    // reaches a limit passes; one more fails.
    const MarkupShape shape = estimate_markup_shape(html, kParseLimits);
    return shape.nesting_depth <= kParseLimits.nesting_depth && shape.attributes <= kParseLimits.attributes;
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // One character at a time; a run of White_Space characters is one gap.
        std::size_t len = 1;
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the character, and a stray continuation byte counts as
        // one. A sequence cut off at the end of the text is shortened to the bytes that are left.
        if (lead >= 0xF0) len = 4;
        else if (lead >= 0xE0) len = 3;
        else if (lead >= 0xC0) len = 2;
        len = std::min(len, text.size() - i);
        const std::string_view ch = text.substr(i, len);
        if (is_blank(ch)) {
            // A space is written only after visible text and not after another space, and one left
            // at the end is removed below. Thus "  a \n b " becomes "a b".
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += ch;
        }
        i += len;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string tag_stripped_text(std::string_view html) {
    // Scripts, styles and comments have to go before the tags do, or their contents would be left
    // behind as text. The flags make the match ignore case and let the dot cross line breaks.
    static const RE2 hidden("(?is)<script[^>]*>.*?</script\\s*>|<style[^>]*>.*?</style\\s*>|<!--.*?-->");
    static const RE2 tag("<[^>]+>");
    std::string text(html);
    RE2::GlobalReplace(&text, hidden, " ");
    // A tag becomes a space so that the words around it do not run together: a and b parted by a
    // br tag give "a b".
    RE2::GlobalReplace(&text, tag, " ");
    // What is left is text: a "<" that opens nothing stays one, and with no tag left the
    // parser's only work is decoding the character references, in linear time.
    text = replace_all(text, "<", "&lt;");
    const Document decoded = Document::parse(text);
    return collapse_white_space(joined_text(decoded.body(), ""));
}

// --- rendered text ---------------------------------------------------------------------------

namespace {

// Says how an element affects the layout. Line and Cell owe one line feed on either side,
// Paragraph and Preformatted two, or one inside a cell; Cell also marks its contents as being in a
// cell. Hidden drops the element with its contents.
enum class Flow { Inline, Line, Paragraph, Cell, Hidden, Preformatted };

// No name stands in two of the lists, so the order of the tests does not affect the result. Names
// that are not listed are inline.
Flow flow_of(std::string_view name) {
    static constexpr std::string_view kParagraphs[] = {"p",      "h1",         "h2",     "h3",       "h4",
                                                       "h5",     "h6",         "blockquote", "ul",   "ol",
                                                       "dl",     "table",      "hr",     "figure",   "menu",
                                                       "address", "details",   "fieldset"};
    static constexpr std::string_view kLines[] = {"div",    "section", "article", "header",     "footer",  "main",
                                                  "nav",    "aside",   "tr",      "caption",    "figcaption",
                                                  "summary", "form",   "legend",  "center",     "hgroup",  "option",
                                                  "dialog", "search"};
    static constexpr std::string_view kCells[] = {"li", "td", "th", "dt", "dd"};
    static constexpr std::string_view kHidden[] = {"script", "style", "template", "noscript", "head", "iframe"};
    auto in = [name](const auto& list) { return std::find(std::begin(list), std::end(list), name) != std::end(list); };
    if (name == "pre" || name == "textarea" || name == "listing" || name == "plaintext") return Flow::Preformatted;
    if (in(kParagraphs)) return Flow::Paragraph;
    if (in(kCells)) return Flow::Cell;
    if (in(kLines)) return Flow::Line;
    if (in(kHidden)) return Flow::Hidden;
    return Flow::Inline;
}

// Writes text with the breaks and the space that are owed before its next visible character.
class TextLayout {
public:
    // Takes the larger debt and does not add them up, so the end of one paragraph and the start of
    // the next, two line feeds each, give two and not four.
    void owe_break(int lines) { breaks_ = std::max(breaks_, lines); }
    // Unlike owe_break this adds up, so two br tags make a blank line, but further ones add
    // nothing beyond the limit of two.
    void line_break() { breaks_ = std::min(breaks_ + 1, 2); }

    void flowing(std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (is_html_space(text[i])) {
                // White space is noted and not written, so a run of any length becomes one space
                // at most, and none if no visible character follows.
                space_ = true;
            } else if (text[i] == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
                space_ = true;  // a no-break space reads as any other
                ++i;
            } else {
                settle();
                out_ += text[i];
            }
        }
    }

    // Pays what is owed before the block and then copies the text as it is, line feeds and
    // repeated spaces included.
    void preformatted(std::string_view text) {
        if (text.empty()) return;
        settle();
        out_ += text;
    }

    std::string take() { return std::move(out_); }

private:
    // Writes what is owed just before a visible character. Nothing is written at the very start,
    // so the text has no leading gap. A break takes the place of a space, and a space is also
    // dropped after a line feed.
    void settle() {
        if (!out_.empty()) {
            if (breaks_ > 0) {
                int have = 0;
                // Line feeds already at the end, which preformatted text can leave there, count
                // towards the debt: with two owed and one present, one is added.
                for (auto it = out_.rbegin(); it != out_.rend() && *it == '\n' && have < 2; ++it) ++have;
                if (breaks_ > have) out_.append(static_cast<std::size_t>(breaks_ - have), '\n');
            } else if (space_ && out_.back() != '\n') {
                out_ += ' ';
            }
        }
        breaks_ = 0;
        space_ = false;
    }

    std::string out_;
    int breaks_ = 0;
    bool space_ = false;
};

}  // namespace

// Walks the descendants in document order and feeds their text to a TextLayout, with each element
// owing line feeds before and after itself. The node's own tag has no effect, as the walk starts
// with its children. Two p elements reading a and b come out with a blank line between them, but
// on adjacent lines when they stand inside an li.
std::string rendered_text(const Node* node) {
    TextLayout layout;
    struct Frame {
        const Node* node;
        int after = 0;  // line feeds owed when the element ends
        bool cell = false;
        bool pre = false;
    };
    int cells = 0, pres = 0;  // open list items or table cells, open preformatted blocks
    std::vector<Frame> exits;
    std::vector<const Node*> stack;
    auto push_children = [&stack](const Node* parent) {
        if (const GumboVector* list = child_vector(parent))
            for (unsigned i = list->length; i-- > 0;) stack.push_back(static_cast<const Node*>(list->data[i]));
    };
    // Iterative, so deep markup cannot exhaust the stack: a null entry closes the element on
    // top of `exits`.
    push_children(node);
    while (!stack.empty()) {
        const Node* current = stack.back();
        stack.pop_back();
        // The null markers and the entries of exits are pushed in pairs, so the top entry belongs
        // to the element whose contents have just been finished.
        if (!current) {
            const Frame frame = exits.back();
            exits.pop_back();
            if (frame.cell) --cells;
            if (frame.pre) --pres;
            layout.owe_break(frame.after);
            continue;
        }
        if (is_text_node(current)) {
            if (pres > 0)
                layout.preformatted(current->v.text.text);
            else
                layout.flowing(current->v.text.text);
            continue;
        }
        if (!is_element(current)) continue;
        const std::string name = tag_name(current);
        if (name == "br") {
            layout.line_break();
            continue;
        }
        if (name == "img") {
            // An image stands as its alternative text, and a missing alt attribute adds nothing.
            layout.flowing(attribute(current, "alt").value_or(""));
            continue;
        }
        const Flow flow = flow_of(name);
        // Leaving before the children are pushed removes the whole subtree from the text.
        if (flow == Flow::Hidden) continue;
        Frame frame{current};
        switch (flow) {
            case Flow::Paragraph:
            case Flow::Preformatted:
                // Uses the count of cells already open around this element, so paragraphs in a
                // list item or table cell are not set apart by blank lines.
                frame.after = cells > 0 ? 1 : 2;
                frame.pre = flow == Flow::Preformatted;
                break;
            case Flow::Cell:
                frame.after = 1;
                frame.cell = true;
                break;
            case Flow::Line:
                frame.after = 1;
                break;
            default:
                break;
        }
        layout.owe_break(frame.after);
        if (frame.cell) ++cells;
        if (frame.pre) ++pres;
        exits.push_back(frame);
        // The marker goes on before the children so that it is popped after the last of them.
        stack.push_back(nullptr);
        push_children(current);
    }
    return layout.take();
}

// --- selectors ------------------------------------------------------------------------------

namespace {

struct AttributeTest {
    std::string name;
    char op = 0;  // 0: present; '=', '~', '|', '^', '$', '*'
    std::string value;
    // Concerns the value; attribute names are compared without regard to case in any event.
    bool ignore_case = false;
};

// Pseudo holds a vector of Compound and Compound holds a vector of Pseudo, so one of them has to
// be declared ahead.
struct Compound;

struct Pseudo {
    enum class Kind { Not, FirstChild, LastChild, OnlyChild, Empty } kind;
    std::vector<Compound> negated;  // Not: any of them
};

// One step of a selector without combinators, such as a.b[c]. An element has to meet all of its
// conditions, and a compound with none, as "*" gives, fits any element.
struct Compound {
    std::optional<std::string> type;  // none: any element
    std::vector<std::string> ids;
    std::vector<std::string> classes;
    std::vector<AttributeTest> attributes;
    std::vector<Pseudo> pseudos;
};

}  // namespace

// A chain of compounds, with one combinator fewer than there are parts. Matching starts at the
// last part and works back to the first.
struct Selector::Complex {
    std::vector<Compound> parts;
    std::vector<char> combinators;  // between parts[i] and parts[i + 1]: ' ', '>', '+', '~'
};

namespace {

// Bytes from 0x80 up are accepted, so names in UTF-8 pass through byte by byte.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// A recursive-descent parser with one cursor, i_, that its methods advance. A nullopt from a
// method is passed up to the caller, so one unsupported or malformed piece rejects the whole
// selector. It views the text without copying it, so the text must outlive the parser.
class SelectorParser {
public:
    explicit SelectorParser(std::string_view text) : s_(text) {}

    std::optional<std::vector<std::shared_ptr<const Selector::Complex>>> list() {
        std::vector<std::shared_ptr<const Selector::Complex>> out;
        while (true) {
            skip_space();
            auto complex = parse_complex();
            // Empty text and a trailing comma fail here, because a compound has to consume
            // something.
            if (!complex) return std::nullopt;
            out.push_back(std::make_shared<const Selector::Complex>(std::move(*complex)));
            skip_space();
            if (at_end()) return out;
            if (s_[i_] != ',') return std::nullopt;
            ++i_;
        }
    }

    // Reads the arguments of :not and leaves the closing parenthesis for pseudo_class to check.
    // Combinators are not accepted, so :not(a b) fails at the b.
    std::optional<std::vector<Compound>> compound_list() {
        std::vector<Compound> out;
        while (true) {
            skip_space();
            auto compound = parse_compound();
            if (!compound) return std::nullopt;
            out.push_back(std::move(*compound));
            skip_space();
            if (at_end() || s_[i_] == ')') return out;
            if (s_[i_] != ',') return std::nullopt;
            ++i_;
        }
    }

private:
    bool at_end() const { return i_ >= s_.size(); }
    void skip_space() {
        while (!at_end() && is_html_space(s_[i_])) ++i_;
    }

    std::optional<std::string> identifier() {
        std::string out;
        while (!at_end()) {
            const char c = s_[i_];
            // A backslash takes the next character literally, so a\.b names a.b and does not start
            // a class.
            if (c == '\\' && i_ + 1 < s_.size()) {
                out += s_[i_ + 1];
                i_ += 2;
            } else if (is_name_char(c)) {
                out += c;
                ++i_;
            } else {
                break;
            }
        }
        if (out.empty()) return std::nullopt;
        return out;
    }

    // Call it with the cursor on the opening quote. The same character has to close the string,
    // and a missing one gives nullopt.
    std::optional<std::string> quoted() {
        const char quote = s_[i_++];
        std::string out;
        while (!at_end() && s_[i_] != quote) {
            if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
            out += s_[i_++];
        }
        if (at_end()) return std::nullopt;
        ++i_;
        return out;
    }

    std::optional<Selector::Complex> parse_complex() {
        Selector::Complex complex;
        auto first = parse_compound();
        if (!first) return std::nullopt;
        complex.parts.push_back(std::move(*first));
        while (true) {
            const std::size_t before = i_;
            skip_space();
            // White space at the end of a selector is not a descendant combinator, so it has to be
            // told apart before the combinator is chosen.
            if (at_end() || s_[i_] == ',' || s_[i_] == ')') {
                i_ = before;
                skip_space();
                return complex;
            }
            char combinator = ' ';
            if (s_[i_] == '>' || s_[i_] == '+' || s_[i_] == '~') {
                combinator = s_[i_++];
                skip_space();
            } else if (i_ == before) {
                return std::nullopt;  // two compounds without anything between them
            }
            auto next = parse_compound();
            if (!next) return std::nullopt;
            // Stored only after the next compound has been parsed, which keeps the two vectors in
            // step. For "ul > li a" the parts are ul, li, a and the combinators are '>' and ' '.
            complex.combinators.push_back(combinator);
            complex.parts.push_back(std::move(*next));
        }
    }

    std::optional<Compound> parse_compound() {
        Compound compound;
        bool any = false;
        if (!at_end() && s_[i_] == '*') {
            ++i_;
            any = true;
        } else if (!at_end() && is_name_char(s_[i_])) {
            auto name = identifier();
            if (!name) return std::nullopt;
            // Lowered because tag_name gives lower-case names and the two are compared exactly.
            compound.type = ascii_lowered(*name);
            any = true;
        }
        while (!at_end()) {
            const char c = s_[i_];
            if (c == '#') {
                ++i_;
                auto id = identifier();
                if (!id) return std::nullopt;
                compound.ids.push_back(std::move(*id));
            } else if (c == '.') {
                ++i_;
                auto cls = identifier();
                if (!cls) return std::nullopt;
                compound.classes.push_back(std::move(*cls));
            } else if (c == '[') {
                ++i_;
                auto test = attribute_test();
                if (!test) return std::nullopt;
                compound.attributes.push_back(std::move(*test));
            } else if (c == ':') {
                ++i_;
                auto pseudo = pseudo_class();
                if (!pseudo) return std::nullopt;
                compound.pseudos.push_back(std::move(*pseudo));
            } else {
                break;
            }
            any = true;
        }
        // Guards against an empty compound, which would match every element.
        if (!any) return std::nullopt;
        return compound;
    }

    std::optional<AttributeTest> attribute_test() {
        AttributeTest test;
        skip_space();
        auto name = identifier();
        if (!name) return std::nullopt;
        test.name = ascii_lowered(*name);
        skip_space();
        if (at_end()) return std::nullopt;
        // The bare form [name] leaves op at 0, which tests for presence alone.
        if (s_[i_] == ']') {
            ++i_;
            return test;
        }
        if (s_[i_] == '=') {
            test.op = '=';
            ++i_;
        } else if (std::strchr("~|^$*", s_[i_]) && i_ + 1 < s_.size() && s_[i_ + 1] == '=') {
            test.op = s_[i_];
            i_ += 2;
        } else {
            return std::nullopt;
        }
        skip_space();
        if (at_end()) return std::nullopt;
        std::optional<std::string> value =
            (s_[i_] == '"' || s_[i_] == '\'') ? quoted() : identifier();
        if (!value) return std::nullopt;
        test.value = std::move(*value);
        skip_space();
        // A trailing i makes the value comparison ignore case. An s asks for the exact comparison
        // that is the default, so it is just consumed.
        if (!at_end() && (s_[i_] == 'i' || s_[i_] == 'I')) {
            test.ignore_case = true;
            ++i_;
            skip_space();
        } else if (!at_end() && (s_[i_] == 's' || s_[i_] == 'S')) {
            ++i_;
            skip_space();
        }
        if (at_end() || s_[i_] != ']') return std::nullopt;
        ++i_;
        return test;
    }

    std::optional<Pseudo> pseudo_class() {
        auto name = identifier();
        if (!name) return std::nullopt;
        const std::string lowered = ascii_lowered(*name);
        if (lowered == "first-child") return Pseudo{Pseudo::Kind::FirstChild, {}};
        if (lowered == "last-child") return Pseudo{Pseudo::Kind::LastChild, {}};
        if (lowered == "only-child") return Pseudo{Pseudo::Kind::OnlyChild, {}};
        if (lowered == "empty") return Pseudo{Pseudo::Kind::Empty, {}};
        if (lowered == "not" && !at_end() && s_[i_] == '(') {
            ++i_;
            auto inner = compound_list();
            if (!inner || at_end() || s_[i_] != ')') return std::nullopt;
            ++i_;
            return Pseudo{Pseudo::Kind::Not, std::move(*inner)};
        }
        // An unknown pseudo-class, for instance :nth-child, fails the parse and is not ignored,
        // since ignoring it would make the selector match too much.
        return std::nullopt;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

bool iequals(std::string_view a, std::string_view b) { return ascii_lowered(a) == ascii_lowered(b); }

bool attribute_matches(const AttributeTest& test, std::string_view value) {
    std::string v(value), want(test.value);
    if (test.ignore_case) {
        v = ascii_lowered(v);
        want = ascii_lowered(want);
    }
    switch (test.op) {
        // The caller has already found the attribute, so presence needs no further test.
        case 0:
            return true;
        case '=':
            return v == want;
        case '~': {
            // A list of words separated by white space cannot contain an empty word.
            if (want.empty()) return false;
            std::size_t i = 0;
            while (i < v.size()) {
                while (i < v.size() && is_html_space(v[i])) ++i;
                std::size_t start = i;
                while (i < v.size() && !is_html_space(v[i])) ++i;
                if (i > start && std::string_view(v).substr(start, i - start) == want) return true;
            }
            return false;
        }
        case '|':
            // The value "en" fits en and en-US, but not english, where an l stands in place of the
            // hyphen.
            return v == want || (v.size() > want.size() && v.starts_with(want) && v[want.size()] == '-');
        case '^':
            // An empty value is refused here and in the next two cases, because every string
            // starts with, ends with and contains the empty string.
            return !want.empty() && v.starts_with(want);
        case '$':
            return !want.empty() && v.ends_with(want);
        case '*':
            return !want.empty() && v.find(want) != std::string::npos;
        default:
            return false;
    }
}

// The element siblings before and after an element.
const Node* previous_element(const Node* node) {
    const GumboVector* list = child_vector(node->parent);
    if (!list) return nullptr;
    // Counts down from the node's own index and passes over text and comments, so these do not
    // keep an element from being the first child.
    for (std::size_t i = node->index_within_parent; i-- > 0;) {
        const auto* sibling = static_cast<const Node*>(list->data[i]);
        if (is_element(sibling)) return sibling;
    }
    return nullptr;
}

const Node* next_element(const Node* node) {
    const GumboVector* list = child_vector(node->parent);
    if (!list) return nullptr;
    for (std::size_t i = node->index_within_parent + 1; i < list->length; ++i) {
        const auto* sibling = static_cast<const Node*>(list->data[i]);
        if (is_element(sibling)) return sibling;
    }
    return nullptr;
}

bool compound_matches(const Compound& compound, const Node* element) {
    if (!is_element(element)) return false;
    if (compound.type && tag_name(element) != *compound.type) return false;
    for (const auto& id : compound.ids)
        if (attribute(element, "id") != std::optional<std::string_view>(id)) return false;
    if (!compound.classes.empty()) {
        const auto classes = attribute(element, "class");
        if (!classes) return false;
        // A class attribute is a list of words, so each wanted class is tested with the '~'
        // operator and their order does not matter.
        for (const auto& cls : compound.classes)
            if (!attribute_matches(AttributeTest{"class", '~', cls, false}, *classes)) return false;
    }
    for (const auto& test : compound.attributes) {
        std::optional<std::string_view> value;
        // Searches the attributes directly and not through attribute(), because the parsed name is
        // in lower case while the tree may hold mixed case, as in viewBox on an svg element.
        const GumboVector& attrs = element->v.element.attributes;
        for (unsigned i = 0; i < attrs.length && !value; ++i) {
            const auto* attr = static_cast<const GumboAttribute*>(attrs.data[i]);
            if (iequals(attr->name, test.name)) value = attr->value;
        }
        if (!value || !attribute_matches(test, *value)) return false;
    }
    for (const auto& pseudo : compound.pseudos) {
        switch (pseudo.kind) {
            case Pseudo::Kind::FirstChild:
                // The parent has to be an element, so the html element, which sits below the
                // document node, is neither a first, last nor only child.
                if (previous_element(element) || !is_element(element->parent)) return false;
                break;
            case Pseudo::Kind::LastChild:
                if (next_element(element) || !is_element(element->parent)) return false;
                break;
            case Pseudo::Kind::OnlyChild:
                if (previous_element(element) || next_element(element) || !is_element(element->parent)) return false;
                break;
            case Pseudo::Kind::Empty:
                // Comments do not count as content, but white space does.
                for (const Node* child : children(element))
                    if (is_element(child) || (is_text_node(child) && std::strlen(child->v.text.text) > 0))
                        return false;
                break;
            case Pseudo::Kind::Not:
                // One match among the alternatives is enough to reject, so :not(a, b) means
                // neither a nor b.
                for (const auto& inner : pseudo.negated)
                    if (compound_matches(inner, element)) return false;
                break;
        }
    }
    return true;
}

// Tests the part at index and then looks for an element that fits the parts before it. With ' '
// and '~' each candidate is tried in turn, not just the nearest: for "ul > li a", an li that is
// not directly in a ul is passed over and an outer li may still fit.
bool complex_matches(const Selector::Complex& complex, std::size_t index, const Node* element) {
    if (!compound_matches(complex.parts[index], element)) return false;
    if (index == 0) return true;
    switch (complex.combinators[index - 1]) {
        case '>': {
            const Node* parent = parent_element(element);
            return parent && complex_matches(complex, index - 1, parent);
        }
        case '+': {
            const Node* previous = previous_element(element);
            return previous && complex_matches(complex, index - 1, previous);
        }
        case '~':
            for (const Node* previous = previous_element(element); previous; previous = previous_element(previous))
                if (complex_matches(complex, index - 1, previous)) return true;
            return false;
        default:
            for (const Node* ancestor = parent_element(element); ancestor; ancestor = parent_element(ancestor))
                if (complex_matches(complex, index - 1, ancestor)) return true;
            return false;
    }
}

}  // namespace

std::optional<Selector> Selector::parse(std::string_view text) {
    SelectorParser parser(text);
    auto list = parser.list();
    if (!list) return std::nullopt;
    Selector selector;
    selector.alternatives_ = std::move(*list);
    return selector;
}

bool Selector::matches(const Node* element) const {
    if (!is_element(element)) return false;
    // One fitting alternative is enough. A parsed chain has at least one part, so the index of the
    // last part cannot wrap around.
    for (const auto& complex : alternatives_)
        if (complex_matches(*complex, complex->parts.size() - 1, element)) return true;
    return false;
}

// Returns matching descendants of the scope in document order, each at most once even if several
// alternatives fit. The scope itself is not tested, yet the earlier parts of a selector may match
// it or elements above it, because matching climbs through the parents.
std::vector<const Node*> Selector::select(const Node* scope, std::size_t limit) const {
    std::vector<const Node*> out;
    if (limit == 0) return out;
    std::vector<const Node*> stack;
    auto push_children = [&](const Node* node) {
        if (const GumboVector* list = child_vector(node))
            for (unsigned i = list->length; i-- > 0;) {
                const auto* child = static_cast<const Node*>(list->data[i]);
                if (is_element(child)) stack.push_back(child);
            }
    };
    push_children(scope);
    while (!stack.empty()) {
        const Node* current = stack.back();
        stack.pop_back();
        if (matches(current)) {
            out.push_back(current);
            if (out.size() >= limit) break;
        }
        // The children of a match are searched too, so matches inside one another are all found
        // until the limit is reached.
        push_children(current);
    }
    return out;
}

}  // namespace lumeth::urls::html
