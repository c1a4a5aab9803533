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

constexpr std::array<std::string_view, 11> kContentSelectors = {
    "article", "main article", "main", "[role=\"main\"]", "#main-content", ".article-content",
    ".post-content", ".entry-content", ".content", "#content", "body"};
constexpr std::size_t kCandidatesPerSelector = 3;

constexpr std::array<std::string_view, 16> kBoilerplate = {
    "cookie",     "privacy policy", "terms of use",          "all rights reserved", "subscribe",
    "sign in",    "log in",         "newsletter",            "post share save print", "read more on",
    "follow us",  "advertisement",  "sponsored",             "about the author",    "skip to content",
    "table of contents"};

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

const html::Selector& block_selector() {
    static const auto selector = html::Selector::parse("h1, h2, h3, p, li, blockquote");
    return *selector;
}

bool inside_skipped_container(const html::Node* block) {
    for (const html::Node* node = block; node; node = html::parent_element(node)) {
        const std::string name = html::tag_name(node);
        if (name == "pre" || name == "code" || name == "script" || name == "style") return true;
    }
    return false;
}

// Splits on Unicode whitespace and joins the pieces with one space.
std::string collapse_unicode_whitespace(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // One character at a time; a run of White_Space characters is one gap.
        std::size_t len = 1;
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xF0) len = 4;
        else if (lead >= 0xE0) len = 3;
        else if (lead >= 0xC0) len = 2;
        len = std::min(len, text.size() - i);
        const std::string_view ch = text.substr(i, len);
        if (is_blank(ch)) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += ch;
        }
        i += len;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string cut_long_text(std::string text) {
    if (text.size() > kMaxTextBytes) return std::string(take_chars(text, kMaxTextBytes));
    return text;
}

}  // namespace

std::string extract_readable_text(const html::Node* element) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (const html::Node* block : block_selector().select(element)) {
        if (inside_skipped_container(block)) continue;
        std::string text = collapse_unicode_whitespace(html::joined_text(block, " "));
        if (text.size() < kMinBlockBytes) continue;
        std::string lowered = to_lower_root(text);
        bool boilerplate = false;
        for (auto phrase : kBoilerplate)
            if (lowered.find(phrase) != std::string::npos) {
                boilerplate = true;
                break;
            }
        if (boilerplate) continue;
        if (!seen.insert(std::move(lowered)).second) continue;
        kept.push_back(std::move(text));
        if (kept.size() >= kMaxKeptBlocks) break;
    }
    std::string result;
    if (!kept.empty()) {
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (i) result += "\n\n";
            result += kept[i];
        }
    } else {
        result = collapse_unicode_whitespace(html::joined_text(element, " "));
    }
    return cut_long_text(std::move(result));
}

std::optional<std::string> select_readable_content(const html::Document& doc) {
    for (auto text : kContentSelectors) {
        const auto selector = html::Selector::parse(text);
        if (!selector) continue;
        for (const html::Node* element : selector->select(doc.root(), kCandidatesPerSelector)) {
            std::string readable = extract_readable_text(element);
            if (readable.size() >= kMinCandidateBytes) return readable;
        }
    }
    return std::nullopt;
}

namespace {

// The title and text of a page too deeply nested to parse, by patterns in one pass each.
void read_without_tree(std::string_view page, PageContent& content) {
    static const RE2 title_re("(?is)<title[^>]*>(.*?)</title");
    static const RE2 hidden_re("(?is)<script[^>]*>.*?</script\\s*>|<style[^>]*>.*?</style\\s*>|<!--.*?-->");
    std::string title;
    if (RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), title_re, &title)) {
        const std::string collapsed = collapse_unicode_whitespace(title);
        if (!collapsed.empty()) content.title = collapsed;
    }
    std::string text(page);
    RE2::GlobalReplace(&text, hidden_re, " ");
    RE2::GlobalReplace(&text, html_tag_regex(), " ");
    text = cut_long_text(collapse_unicode_whitespace(text));
    if (text.size() >= kMinCandidateBytes) content.content = std::move(text);
}

}  // namespace

PageContent extract_page_content(std::string_view page, std::string_view page_url) {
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
    if (html::estimated_nesting_depth(page, kMaxNestingDepth) > kMaxNestingDepth) {
        read_without_tree(page, content);
        return content;
    }

    auto article = extract_article(page, page_url);
    if (article && !is_blank(article->title)) content.title = article->title;

    if (article) {
        const auto reparsed = html::Document::parse(article->content_html);
        if (auto selected = select_readable_content(reparsed); selected && trim_white_space(*selected).size() > 160)
            content.content = std::move(*selected);
        else if (trim_white_space(article->text).size() > 160)
            content.content = article->text;
    }

    if (!content.content) {
        const auto doc = html::Document::parse(page);
        std::optional<std::string> fallback_title;
        static const auto title_selector = html::Selector::parse("title");
        if (auto found = title_selector->select(doc.root(), 1); !found.empty()) {
            const std::string text = html::joined_text(found[0], "");
            const std::string_view trimmed = trim_white_space(text);
            if (!trimmed.empty()) fallback_title = std::string(trimmed);
        }
        content.content = select_readable_content(doc);
        if (!content.title) content.title = std::move(fallback_title);
    }
    return content;
}

std::string strip_html_tags(std::string_view snippet) {
    std::string text(snippet);
    RE2::GlobalReplace(&text, html_tag_regex(), "");
    std::string result(trim_white_space(text));
    const std::pair<std::string_view, std::string_view> references[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
    for (const auto& [from, to] : references) {
        std::string next;
        std::size_t pos = 0;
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
