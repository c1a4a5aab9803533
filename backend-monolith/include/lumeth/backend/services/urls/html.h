// HTML documents for readable-text extraction: a parsed tree (gumbo, HTML5 tree
// construction, so html, head and body always exist), element names and attributes, text
// nodes in document order, the HTML serialisation of a subtree, and a small CSS selector
// engine (type, universal, #id, .class, attribute selectors with = ~= |= ^= $= *= and the
// i flag, :not(), :first-child, :last-child, :only-child, :empty, the four combinators
// and selector lists). A Document is immutable once parsed; const use from several
// threads is safe.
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

// The node written as HTML (an element with its tags, attributes and contents). Children
// for which `skip` answers true are left out with all they hold.
std::string outer_html(const Node* node, const std::function<bool(const Node*)>& skip = {});
std::string inner_html(const Node* node, const std::function<bool(const Node*)>& skip = {});

// How deeply the page's elements nest, estimated from its tags in one linear pass (void
// and self-closing elements, and the ones a parser closes by itself, do not nest; comments
// and the contents of script, style and other raw-text elements are skipped). Stops
// counting once the depth passes `stop_after`. Tree construction slows down with the
// square of the nesting, so a caller checks this before parsing a page it did not write.
std::size_t estimated_nesting_depth(std::string_view html, std::size_t stop_after);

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
