// HTML documents for readable-text extraction and note text: a parsed tree (gumbo, HTML5
// tree construction, so html, head and body always exist), element names and attributes,
// text nodes in document order, the text of a subtree as a reader sees it, the check of
// markup before parsing it and its text without a tree, the HTML serialisation of a
// subtree, and a small CSS selector engine (type, universal, #id, .class, attribute
// selectors with = ~= |= ^= $= *= and the i flag, :not(), :first-child, :last-child,
// :only-child, :empty, the four combinators and selector lists). A Document is immutable
// once parsed; const use from several threads is safe.
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeth::urls::html {

using Node = GumboNode;

class Document {
public:
    static Document parse(std::string_view html);
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    // The document node (its element child is html).
    const Node* root() const;
    const Node* body() const;

private:
    Document() = default;
    struct Parsed;
    std::unique_ptr<Parsed> parsed_;
};

bool is_element(const Node* node);
// The lower-case tag name of an element; empty for other nodes.
std::string tag_name(const Node* node);
std::optional<std::string_view> attribute(const Node* node, std::string_view name);
// The element and text children of a node (documents, elements and templates).
std::vector<const Node*> children(const Node* node);
const Node* parent_element(const Node* node);

// Calls `visit` with each text node's text below `node`, in document order (script, style
// and every other element's text included; comments are not text).
void for_each_text(const Node* node, const std::function<void(std::string_view)>& visit);
// The texts of every text node below `node`, concatenated with `separator` between them.
std::string joined_text(const Node* node, std::string_view separator);
// Runs of Unicode white space made one space; no space at either end.
std::string collapse_white_space(std::string_view text);

// The node written as HTML (an element with its tags, attributes and contents). Children
// for which `skip` answers true are left out with all they hold.
std::string outer_html(const Node* node, const std::function<bool(const Node*)>& skip = {});
std::string inner_html(const Node* node, const std::function<bool(const Node*)>& skip = {});

// What slows tree construction down, estimated from the tags in one linear pass: how
// deeply the elements nest (void and self-closing elements, and the ones a parser closes
// by itself, do not nest; comments and the contents of script, style and other raw-text
// elements are skipped) and the most attributes that one tag carries. Building the tree
// takes time in the square of either (the parser checks each new attribute against the
// tag's earlier ones), so a caller checks the shape of markup it did not write before
// parsing it. Each count stops once it passes its limit.
struct MarkupShape {
    std::size_t nesting_depth = 0;
    std::size_t attributes = 0;  // the most on one tag
};
MarkupShape estimate_markup_shape(std::string_view html, const MarkupShape& limits);

// Real pages and notes nest and carry far less than this; markup past either bound is read
// without a tree (tag_stripped_text).
inline constexpr MarkupShape kParseLimits{.nesting_depth = 1'000, .attributes = 1'000};
// True when the markup stays within kParseLimits, so that parsing it takes about linear time.
bool within_parse_limits(std::string_view html);

// The text of markup read without a tree, in linear time: comments and the contents of
// script and style elements removed, every tag replaced by a space, character references
// decoded, white space collapsed to single spaces and trimmed.
std::string tag_stripped_text(std::string_view html);

// The text of `node` as a reader sees it laid out: character references decoded, white
// space collapsed as a browser does (kept as it stands inside pre and textarea), image alt
// texts in place of their images, nothing of script, style, template, noscript or head.
// Each block ends its line: list items, table rows and cells, definition terms, captions
// and line breaks (a br) with one line feed; paragraphs, headings, quotes, preformatted
// blocks, lists, tables and rules with a blank line (so that the chunker takes each as a
// paragraph), except inside a list item or a table cell, where they end with one line
// feed. Other block containers (div, section, ...) end their line. No break starts or
// ends the text.
std::string rendered_text(const Node* node);

// A parsed selector list.
class Selector {
public:
    // None when the text is not a selector this engine reads.
    static std::optional<Selector> parse(std::string_view text);
    bool matches(const Node* element) const;
    // The descendants of `scope` (not `scope` itself) that match, in document order, at
    // most `limit` of them.
    std::vector<const Node*> select(const Node* scope, std::size_t limit = static_cast<std::size_t>(-1)) const;

    struct Complex;

private:
    std::vector<std::shared_ptr<const Complex>> alternatives_;
};

}  // namespace lumeth::urls::html
