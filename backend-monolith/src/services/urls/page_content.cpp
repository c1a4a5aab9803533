/*
 * Turns a fetched HTML page into a title, a description and readable text under one deadline. The
 * description comes from a regex over the raw page; the text comes from the extracted article,
 * reparsed and searched with content selectors, or else from the same search over the whole page.
 * A candidate element is walked into pieces of text that are filtered, deduplicated and joined.
 * When the page exceeds the parse limits or time runs out before text is found, a regex reading
 * without a tree replaces title and text and keeps the description. Separately, short snippets can
 * be stripped of their tags.
 */
#include "lumeth/backend/services/urls/page_content.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "lumeth/backend/services/urls/readability.h"
#include "lumeth/base/unicode.h"

namespace lumeth::urls {
namespace {

// Order is priority: the first selector with a long enough candidate wins, so "body" must stay
// last as the catch-all.
constexpr std::array<std::string_view, 11> kContentSelectors = {
    "article", "main article", "main", "[role=\"main\"]", "#main-content", ".article-content",
    ".post-content", ".entry-content", ".content", "#content", "body"};
constexpr std::size_t kCandidatesPerSelector = 3;

// Entries must be lower case, since they are searched for in lowered text. They match as
// substrings, so "cookie" also drops a piece that mentions "Cookies".
constexpr std::array<std::string_view, 16> kBoilerplate = {
    "cookie",     "privacy policy", "terms of use",          "all rights reserved", "subscribe",
    "sign in",    "log in",         "newsletter",            "post share save print", "read more on",
    "follow us",  "advertisement",  "sponsored",             "about the author",    "skip to content",
    "table of contents"};

// The attributes may come in either order: name before content fills group 1, content before name
// fills group 2.
const RE2& meta_description_regex() {
    static const RE2 re(
        "(?is)<meta[^>]+name\\s*=\\s*[\"']description[\"'][^>]+content\\s*=\\s*[\"']([^\"']*)[\"']|<meta[^>]+content\\s*="
        "\\s*[\"']([^\"']*)[\"'][^>]+name\\s*=\\s*[\"']description[\"']");
    return re;
}

const RE2& html_tag_regex() {
    static const RE2 re("<[^>]+>");
    return re;
}

bool passed(ExtractionClock::time_point deadline) { return ExtractionClock::now() >= deadline; }

bool is_block(std::string_view name) {
    return name == "h1" || name == "h2" || name == "h3" || name == "p" || name == "li" || name == "blockquote";
}

bool is_skipped_container(std::string_view name) {
    return name == "pre" || name == "code" || name == "script" || name == "style";
}

// The test starts with the element itself and climbs through its ancestors, which a walk limited
// to descendants could not see.
bool inside_skipped_container(const html::Node* element) {
    for (const html::Node* node = element; node; node = html::parent_element(node))
        if (is_skipped_container(html::tag_name(node))) return true;
    return false;
}

std::string cut_long_text(std::string text) {
    if (text.size() > kMaxTextBytes) return std::string(take_chars(text, kMaxTextBytes));
    return text;
}

// The pieces of one element that are kept, with the rules of each piece.
class KeptBlocks {
public:
    // False once the cap is reached.
    bool add(std::string_view raw) {
        // White space is collapsed first so that the length limit and the duplicate test ignore
        // indentation and line breaks.
        std::string text = html::collapse_white_space(raw);
        if (text.size() < kMinBlockBytes) return true;
        std::string lowered = to_lower_root(text);
        // A dropped piece returns true like a kept one: only reaching the cap ends the walk.
        for (auto phrase : kBoilerplate)
            if (lowered.find(phrase) != std::string::npos) return true;
        // Duplicates are found by lowered text, so pieces that differ only in case count as one
        // and the first spelling is kept.
        if (!seen_.insert(std::move(lowered)).second) return true;
        kept_.push_back(std::move(text));
        // The piece that reaches kMaxKeptBlocks is itself still kept.
        return kept_.size() < kMaxKeptBlocks;
    }
    bool empty() const { return kept_.empty(); }
    std::string joined() const {
        std::string out;
        for (std::size_t i = 0; i < kept_.size(); ++i) {
            if (i) out += "\n\n";
            out += kept_[i];
        }
        return out;
    }

private:
    std::vector<std::string> kept_;
    std::unordered_set<std::string> seen_;
};

// Walks the element's descendants in document order. Every text node belongs to the
// innermost block around it (blocks inside pre, code, script or style are no blocks); a
// block's text is cut into pieces where a nested block starts, so no text is read twice.
void collect_pieces(const html::Node* element, KeptBlocks& kept) {
    std::vector<std::string> open;  // the text gathered so far of each open block, innermost last
    std::vector<const html::Node*> stack;
    // Must stay in step with the null entries of `stack`: each null pushed there needs one push
    // here, and each null popped takes one off.
    std::vector<bool> closes;       // for each null entry of `stack`: does it end a block
    int skipped = 0;                // open pre, code, script and style elements
    auto push_children = [&stack](const html::Node* node) {
        // Children are pushed in reverse so that the first child is popped first, which gives
        // document order.
        const auto kids = html::children(node);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    };
    // A piece ends: what the innermost block gathered so far is kept or dropped.
    auto end_piece = [&]() {
        if (open.empty()) return true;
        const bool more = kept.add(open.back());
        open.back().clear();
        return more;
    };
    // Only the children are pushed, so the element itself never opens a block, and text outside
    // any nested block is not gathered.
    push_children(element);
    while (!stack.empty()) {
        const html::Node* node = stack.back();
        stack.pop_back();
        // A null entry was pushed before its element's children, so it surfaces once all
        // descendants are done.
        if (!node) {
            const bool block = closes.back();
            closes.pop_back();
            if (block) {
                if (!end_piece()) return;
                open.pop_back();
            } else {
                --skipped;
            }
            continue;
        }
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
            if (!open.empty()) {
                // The space keeps words of neighbouring text nodes apart; extra ones are collapsed
                // when the piece is added.
                open.back() += ' ';
                open.back() += node->v.text.text;
            }
            continue;
        }
        if (!html::is_element(node)) continue;
        const std::string name = html::tag_name(node);
        if (is_skipped_container(name)) {
            ++skipped;
            stack.push_back(nullptr);
            closes.push_back(false);
        } else if (skipped == 0 && is_block(name)) {
            // The outer block's text so far ends here. For "<li>A<p>B</p>C</li>" the pieces are A,
            // B and C in that order, and each must pass the length limit alone.
            if (!end_piece()) return;
            open.emplace_back();
            stack.push_back(nullptr);
            closes.push_back(true);
        }
        push_children(node);
    }
}

}  // namespace

std::string extract_readable_text(const html::Node* element) {
    KeptBlocks kept;
    if (!inside_skipped_container(element)) collect_pieces(element, kept);
    // With no piece kept, the element's whole text is used, and the length, boilerplate and
    // duplicate rules do not apply to it.
    std::string result =
        kept.empty() ? html::collapse_white_space(html::joined_text(element, " ")) : kept.joined();
    return cut_long_text(std::move(result));
}

// Returns the first candidate of at least kMinCandidateBytes, without comparing it to later ones.
// An empty result means either no match or no time left, so callers must check the deadline to
// tell them apart.
std::optional<std::string> select_readable_content(const html::Document& doc, ExtractionClock::time_point deadline) {
    for (auto text : kContentSelectors) {
        const auto selector = html::Selector::parse(text);
        if (!selector) continue;
        for (const html::Node* element : selector->select(doc.root(), kCandidatesPerSelector)) {
            if (passed(deadline)) return std::nullopt;
            std::string readable = extract_readable_text(element);
            if (readable.size() >= kMinCandidateBytes) return readable;
        }
    }
    return std::nullopt;
}

namespace {

// The title and text of a page read without a tree, in linear time.
void read_without_tree(std::string_view page, PageContent& content) {
    static const RE2 title_re("(?is)<title[^>]*>(.*?)</title");
    std::string title;
    if (RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), title_re, &title)) {
        std::string text = html::tag_stripped_text(title);
        if (!text.empty()) content.title = std::move(text);
    }
    std::string text = cut_long_text(html::tag_stripped_text(page));
    content.content.reset();
    if (text.size() >= kMinCandidateBytes) content.content = std::move(text);
}

}  // namespace

PageContent extract_page_content(std::string_view page, std::string_view page_url) {
    // The limit becomes a fixed point in time once, so all later steps share one budget.
    return extract_page_content(page, page_url, ExtractionClock::now() + kExtractionTimeLimit);
}

PageContent extract_page_content(std::string_view page, std::string_view page_url,
                                 ExtractionClock::time_point deadline) {
    PageContent content;
    {
        std::string first, second;
        const re2::StringPiece input(page.data(), page.size());
        if (RE2::PartialMatch(input, meta_description_regex(), &first, &second)) {
            // Group 1 when the name came first; an empty group 1 means group 2 matched.
            const std::string_view found = trim_white_space(!first.empty() ? first : second);
            if (!found.empty()) content.description = std::string(found);
        }
    }
    const auto without_tree = [&]() {
        // Drops a title already taken from the article, so that title and text come from the same
        // reading.
        content.title.reset();
        read_without_tree(page, content);
        return content;
    };
    if (!html::within_parse_limits(page) || passed(deadline)) return without_tree();

    auto article = extract_article(page, page_url, deadline);
    // Checked before the article is used, so a result that arrives after the deadline is
    // discarded.
    if (passed(deadline)) return without_tree();
    if (article && !is_blank(article->title)) content.title = article->title;

    if (article) {
        const auto reparsed = html::Document::parse(article->content_html);
        if (auto selected = select_readable_content(reparsed, deadline);
            selected && trim_white_space(*selected).size() > 160)
            content.content = std::move(*selected);
        else if (passed(deadline))
            return without_tree();
        else if (trim_white_space(article->text).size() > 160)
            content.content = article->text;
    }

    // Second attempt, on the whole page, when the article gave no text that was long enough.
    if (!content.content) {
        const auto doc = html::Document::parse(page);
        std::optional<std::string> fallback_title;
        static const auto title_selector = html::Selector::parse("title");
        if (auto found = title_selector->select(doc.root(), 1); !found.empty()) {
            const std::string text = html::joined_text(found[0], "");
            const std::string_view trimmed = trim_white_space(text);
            if (!trimmed.empty()) fallback_title = std::string(trimmed);
        }
        content.content = select_readable_content(doc, deadline);
        // Text already found is kept even if the deadline has passed meanwhile.
        if (!content.content && passed(deadline)) return without_tree();
        // The article's title takes precedence; the <title> element only fills a gap.
        if (!content.title) content.title = std::move(fallback_title);
    }
    return content;
}

std::string strip_html_tags(std::string_view snippet) {
    std::string text(snippet);
    // Tags go before references are decoded, so "&lt;b&gt;" ends up as the literal text "<b>"
    // instead of being removed. Nothing replaces a tag: "a<br>b" becomes "ab".
    RE2::GlobalReplace(&text, html_tag_regex(), "");
    std::string result(trim_white_space(text));
    const std::pair<std::string_view, std::string_view> references[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
    for (const auto& [from, to] : references) {
        std::string next;
        std::size_t pos = 0;
        // One pass per reference, continuing after each hit so inserted text is not rescanned in
        // that pass. In "a &lt; b" the hit is at 2, "a " and "<" are appended, pos becomes 6, and
        // the tail " b" completes "a < b".
        while (true) {
            const auto hit = result.find(from, pos);
            if (hit == std::string::npos) break;
            next.append(result, pos, hit - pos);
            next += to;
            pos = hit + from.size();
        }
        next.append(result, pos, std::string::npos);
        result = std::move(next);
    }
    return result;
}

}  // namespace lumeth::urls
