/*
 * Extracts the main article of an HTML page as a title, cleaned HTML and plain text.
 * extract_article parses the page once, settles the title and runs an Extractor up to four times
 * with looser rules, keeping the longest text. An Extractor does not alter the document: it
 * records dropped nodes in a set, scores elements by the text they hold, picks the best one with
 * its related siblings, and cleans inside them. The HTML is written at the end by skipping the
 * nodes in the winning attempt's set, so the set and the node list must come from the same
 * attempt. All attempts share one deadline.
 */
#include "lumeth/backend/services/urls/readability.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lumeth/backend/services/urls/html.h"
#include "lumeth/base/unicode.h"
#include "lumeth/base/url.h"

namespace lumeth::urls {
namespace {

using html::Node;

using Clock = std::chrono::steady_clock;

// How many steps of a walk go by between two looks at the clock.
constexpr unsigned kStepsPerClockCheck = 256;

// Class and id hints. The patterns are matched case-insensitively anywhere in the text.
const RE2& unlikely_pattern() {
    // Compiled once, on first use, like the other patterns here.
    static const RE2 re(
        "(?i)-ad-|ai2html|banner|breadcrumbs|combx|comment|community|cover-wrap|disqus|extra|footer|gdpr|header|"
        "legends|menu|related|remark|replies|rss|shoutbox|sidebar|skyscraper|social|sponsor|supplemental|ad-break|"
        "agegate|pagination|pager|popup|yom-remote|cookie|consent|newsletter|subscribe|signup|promo|outbrain|taboola");
    return re;
}
// Overrides unlikely_pattern: the class "sidebar" is dropped, but "main-sidebar" stays because it
// contains "main". Being unanchored, it also finds "and" inside "brand".
const RE2& maybe_candidate_pattern() {
    static const RE2 re("(?i)and|article|body|column|content|main|shadow");
    return re;
}
const RE2& positive_pattern() {
    static const RE2 re("(?i)article|body|content|entry|hentry|h-entry|main|page|pagination|post|text|blog|story");
    return re;
}
const RE2& negative_pattern() {
    static const RE2 re(
        "(?i)-ad-|hidden|^hid$| hid$| hid |^hid |banner|combx|comment|com-|contact|footer|gdpr|masthead|media|meta|"
        "outbrain|promo|related|scroll|share|shoutbox|sidebar|skyscraper|sponsor|shopping|tags|widget|byline|author|"
        "dateline|cookie|newsletter|subscribe|nav");
    return re;
}
// An underscore counts as a word character for \b, so it is listed separately. "post_share"
// matches, while "shared" does not.
const RE2& share_pattern() {
    static const RE2 re("(?i)(\\b|_)(share|sharedaddy)(\\b|_)");
    return re;
}

bool contains_tag(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Decides where words are kept apart and where blank lines go in the text. Since br is listed, a
// div that holds only text and a br counts as having a block child; append_text handles br before
// it consults this list.
bool is_block_tag(std::string_view name) {
    return contains_tag(name, {"address", "article", "aside", "blockquote", "dd", "details", "dialog", "div", "dl",
                               "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4",
                               "h5", "h6", "header", "hgroup", "hr", "li", "main", "nav", "ol", "p", "pre", "section",
                               "table", "tbody", "td", "th", "thead", "tr", "ul", "br"});
}

// Elements that never hold article text.
bool is_dropped_tag(std::string_view name) {
    return contains_tag(name, {"script", "style", "noscript", "template", "iframe", "object", "embed", "svg", "canvas",
                               "button", "input", "select", "textarea", "nav", "aside", "footer", "link", "meta",
                               "head", "title", "dialog", "menu"});
}

// The blank between the two values keeps the end of the class from joining the start of the id
// into a false match.
std::string hint_text(const Node* node) {
    std::string out(html::attribute(node, "class").value_or(""));
    out += " ";
    out += html::attribute(node, "id").value_or("");
    return out;
}

bool is_hidden(const Node* node) {
    if (html::attribute(node, "hidden")) return true;
    if (html::attribute(node, "aria-hidden") == std::optional<std::string_view>("true")) return true;
    if (auto style = html::attribute(node, "style")) {
        std::string s = ascii_lower(*style);
        // Blanks are removed so that "display: none" and "display:none" look the same.
        s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; }), s.end());
        if (s.find("display:none") != std::string::npos || s.find("visibility:hidden") != std::string::npos)
            return true;
    }
    return false;
}

std::size_t word_count(std::string_view text) {
    std::size_t count = 0;
    bool in_word = false;
    for (char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
        if (!space && !in_word) ++count;
        in_word = !space;
    }
    return count;
}

// Turns each run of ASCII whitespace and no-break spaces (bytes C2 A0) into one blank and trims
// both ends. A blank is only written once another character follows, so none is left at the end.
std::string collapse_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
        const bool nbsp = c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0';
        if (space || nbsp) {
            if (nbsp) ++i;
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += c;
    }
    return out;
}

// Holds one attempt at finding the article under one set of flags. run is meant to be called once
// per object, since it fills the sets and scores and rescales the scores in place. The nodes are
// pointers into the document, which must outlive the object and its outcome.
class Extractor {
public:
    // The field order matters, because extract_article fills these by position.
    struct Flags {
        bool strip_unlikely = true;
        bool weight_classes = true;
        bool clean_conditionally = true;
    };

    Extractor(const html::Document& doc, Flags flags, std::string title, Clock::time_point deadline)
        : doc_(doc), flags_(flags), title_(std::move(title)), deadline_(deadline) {}

    // The article's nodes and its text.
    struct Outcome {
        std::vector<const Node*> nodes;
        std::string text;
    };

    // Nothing when the deadline passed first.
    std::optional<Outcome> run() {
        const Node* body = doc_.body();
        if (!body) return Outcome{};
        // Removal has to come first: the scores, link densities and cached texts all leave out
        // what is marked here.
        mark_removals(body);
        if (!out_of_time()) score_paragraphs(body);
        if (out_of_time()) return std::nullopt;
        // No candidate means that every body child not yet removed is used. The same null comes
        // back when time runs out, and the check after cleaning then ends the run.
        const Node* top = pick_top_candidate(body);
        std::vector<const Node*> nodes;
        if (!top) {
            for (const Node* child : html::children(body))
                if (!removed_.contains(child)) nodes.push_back(child);
        } else {
            nodes = gather_siblings(top);
        }
        for (const Node* node : nodes) clean(node);
        if (out_of_time()) return std::nullopt;
        // Runs before the text is built, so that the heading is missing from both the text and the
        // HTML.
        drop_title_heading(nodes);
        Outcome outcome;
        outcome.nodes = std::move(nodes);
        for (const Node* node : outcome.nodes) append_text(node, outcome.text);
        while (!outcome.text.empty() && outcome.text.back() == '\n') outcome.text.pop_back();
        return outcome;
    }

    bool is_removed(const Node* node) const { return removed_.contains(node); }

private:
    // True once the deadline has passed (the clock is read at the first step and every few
    // hundred after; the walks below stop at the first true).
    bool out_of_time() {
        // With an interval of 256, the clock is read at steps 0, 256, 512 and so on. The result
        // sticks once it is true, so a later check in run notices a walk that stopped early.
        if (timed_out_ || steps_++ % kStepsPerClockCheck != 0) return timed_out_;
        timed_out_ = Clock::now() >= deadline_;
        return timed_out_;
    }

    // --- step 1: what never counts ----------------------------------------------------------
    void mark_removals(const Node* root) {
        std::vector<const Node*> stack = {root};
        while (!stack.empty() && !out_of_time()) {
            const Node* node = stack.back();
            stack.pop_back();
            // Children of a removed node are not pushed, so one entry in removed_ stands for its
            // whole subtree. The root itself is not tested.
            for (const Node* child : html::children(node)) {
                if (child->type == GUMBO_NODE_COMMENT) {
                    removed_.insert(child);
                    continue;
                }
                if (!html::is_element(child)) continue;
                if (should_drop(child)) {
                    removed_.insert(child);
                    continue;
                }
                stack.push_back(child);
            }
        }
    }

    bool should_drop(const Node* node) const {
        const std::string name = html::tag_name(node);
        if (is_dropped_tag(name) || is_hidden(node)) return true;
        static constexpr std::string_view kRoles[] = {"menu", "menubar", "complementary", "navigation", "alert",
                                                      "alertdialog", "dialog"};
        if (auto role = html::attribute(node, "role"))
            if (std::find(std::begin(kRoles), std::end(kRoles), *role) != std::end(kRoles)) return true;
        // The name-based hints are the first rule to be relaxed on a retry. Links and the main
        // containers are exempt, as is anything inside a table or code element.
        if (flags_.strip_unlikely && name != "body" && name != "a" && name != "article" && name != "main") {
            const std::string hints = hint_text(node);
            if (RE2::PartialMatch(hints, unlikely_pattern()) && !RE2::PartialMatch(hints, maybe_candidate_pattern()) &&
                !has_ancestor(node, {"table", "code"}))
                return true;
        }
        return false;
    }

    bool has_ancestor(const Node* node, std::initializer_list<std::string_view> names) const {
        for (const Node* p = html::parent_element(node); p; p = html::parent_element(p))
            if (contains_tag(html::tag_name(p), names)) return true;
        return false;
    }

    // --- text measures ----------------------------------------------------------------------
    // The element's text without removed parts, whitespace collapsed (cached per node).
    const std::string& inner_text(const Node* node) {
        auto it = text_cache_.find(node);
        if (it != text_cache_.end()) return it->second;
        std::string raw;
        collect_raw_text(node, raw);
        // References into an unordered_map stay valid when entries are added, so a caller can hold
        // this text while link_density caches the texts of the links.
        return text_cache_.emplace(node, collapse_whitespace(raw)).first->second;
    }

    void collect_raw_text(const Node* node, std::string& out) const {
        for (const Node* child : html::children(node)) {
            if (removed_.contains(child)) continue;
            if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE || child->type == GUMBO_NODE_CDATA) {
                out += child->v.text.text;
            } else if (html::is_element(child)) {
                // The blanks keep neighbouring blocks apart: two p elements holding "a" and "b"
                // give "a b", not "ab". Inline elements get none, so a word that is partly bold
                // stays whole.
                const bool block = is_block_tag(html::tag_name(child));
                if (block) out += ' ';
                collect_raw_text(child, out);
                if (block) out += ' ';
            }
        }
    }

    // The share of an element's text that sits in links, from 0 to 1. In-page links count for 0.3
    // of their length: in 200 characters, a normal link of 50 and a "#notes" link of 100 give (50
    // + 30) / 200 = 0.4. An element without text gives 0, which also avoids a division by zero.
    double link_density(const Node* node) {
        const std::size_t total = char_count(inner_text(node));
        if (total == 0) return 0;
        double link_chars = 0;
        for (const Node* a : descendants(node, "a")) {
            const auto href = html::attribute(a, "href").value_or("");
            const double coefficient = href.size() > 1 && href[0] == '#' ? 0.3 : 1.0;
            link_chars += static_cast<double>(char_count(inner_text(a))) * coefficient;
        }
        // The cap keeps the factor 1 - density in pick_top_candidate from going negative.
        return std::min(1.0, link_chars / static_cast<double>(total));
    }

    // Leaves out the node itself and everything under a removed element. The stack takes the last
    // child first, so the result is not in document order.
    std::vector<const Node*> descendants(const Node* node, std::string_view name) const {
        std::vector<const Node*> out;
        std::vector<const Node*> stack;
        for (const Node* child : html::children(node)) stack.push_back(child);
        while (!stack.empty()) {
            const Node* current = stack.back();
            stack.pop_back();
            if (!html::is_element(current) || removed_.contains(current)) continue;
            if (html::tag_name(current) == name) out.push_back(current);
            for (const Node* child : html::children(current)) stack.push_back(child);
        }
        return out;
    }

    // Class and id are judged separately, each adding 25, taking 25 or cancelling out, so the
    // result lies between -50 and 50. The class "post-footer" matches both patterns and gives 0.
    // Without the weight_classes flag the result is 0 for every element.
    double class_weight(const Node* node) const {
        if (!flags_.weight_classes) return 0;
        double weight = 0;
        for (auto attr : {"class", "id"}) {
            const auto value = html::attribute(node, attr);
            if (!value || value->empty()) continue;
            const re2::StringPiece piece(value->data(), value->size());
            if (RE2::PartialMatch(piece, negative_pattern())) weight -= 25;
            if (RE2::PartialMatch(piece, positive_pattern())) weight += 25;
        }
        return weight;
    }

    // --- step 2: scores ---------------------------------------------------------------------
    void initialize(const Node* node) {
        // A node gets its base score and its place in candidates_ once only; later paragraphs just
        // add to it. A div with the class "article" starts at 5 + 25 = 30.
        if (scores_.contains(node)) return;
        const std::string name = html::tag_name(node);
        double score = 0;
        if (name == "div" || name == "article" || name == "main" || name == "section") score = 5;
        else if (name == "pre" || name == "td" || name == "blockquote") score = 3;
        else if (contains_tag(name, {"address", "ol", "ul", "dl", "dd", "dt", "li", "form"})) score = -3;
        else if (contains_tag(name, {"h1", "h2", "h3", "h4", "h5", "h6", "th"})) score = -5;
        scores_[node] = score + class_weight(node);
        candidates_.push_back(node);
    }

    // The direct text of an element outside its block children (what a browser would wrap
    // in an anonymous paragraph).
    std::string loose_text(const Node* node) const {
        // Block children are left out because score_paragraphs visits them on its own and would
        // credit their text again.
        std::string raw;
        for (const Node* child : html::children(node)) {
            if (removed_.contains(child)) continue;
            if (child->type == GUMBO_NODE_TEXT) {
                raw += child->v.text.text;
            } else if (html::is_element(child) && !is_block_tag(html::tag_name(child))) {
                collect_raw_text(child, raw);
                raw += ' ';
            }
        }
        return collapse_whitespace(raw);
    }

    bool has_block_child(const Node* node) const {
        for (const Node* child : html::children(node))
            if (html::is_element(child) && !removed_.contains(child) && is_block_tag(html::tag_name(child))) return true;
        return false;
    }

    // Credits a piece of text to the element itself or to its parent, and in shrinking parts to
    // the ancestors above, five levels at most. Texts under 25 characters are ignored.
    void add_score(const Node* scored, std::string_view text, bool score_self) {
        if (char_count(text) < 25) return;
        double content_score = 1;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == ',') content_score += 1;
            else if (text.substr(i).starts_with("\xEF\xBC\x8C") || text.substr(i).starts_with("\xE3\x80\x81"))
                content_score += 1;  // full-width and ideographic commas
        }
        // One point per full 100 characters, at most 3. A text of 250 characters with two commas
        // scores 1 + 2 + 2 = 5.
        content_score += std::min(std::floor(static_cast<double>(char_count(text)) / 100.0), 3.0);
        const Node* ancestor = score_self ? scored : html::parent_element(scored);
        for (int level = 0; ancestor && level < 5; ++level, ancestor = html::parent_element(ancestor)) {
            if (html::tag_name(ancestor) == "html") break;
            initialize(ancestor);
            // The dividers are 1, 2, 6, 9 and 12, so a content score of 5 adds 5, then 2.5, then
            // about 0.83. Near containers gain most, yet one that holds many paragraphs can still
            // add up to more.
            const double divider = level == 0 ? 1 : level == 1 ? 2 : level * 3;
            scores_[ancestor] += content_score / divider;
        }
    }

    // Finds the pieces of text that count as paragraphs and passes them to add_score. Children are
    // walked whether or not their parent was scored, so a p inside a td counts once by itself and
    // once as part of the cell.
    void score_paragraphs(const Node* body) {
        std::vector<const Node*> stack;
        for (const Node* child : html::children(body)) stack.push_back(child);
        // Reversed, as the children are below, so that the stack yields nodes in document order.
        // This fixes the order of candidates_, where the earlier one wins a tie.
        std::reverse(stack.begin(), stack.end());
        while (!stack.empty() && !out_of_time()) {
            const Node* node = stack.back();
            stack.pop_back();
            if (!html::is_element(node) || removed_.contains(node)) continue;
            const std::string name = html::tag_name(node);
            if (contains_tag(name, {"p", "pre", "td", "h2", "h3", "h4", "h5", "h6"})) {
                add_score(node, inner_text(node), false);
            } else if (name == "div" || name == "section" || name == "article" || name == "main") {
                // A container without block children is treated like a paragraph and credits its
                // parent. One with block children is credited itself, for its loose text only.
                if (!has_block_child(node)) add_score(node, inner_text(node), false);
                else add_score(node, loose_text(node), true);
            }
            const auto kids = html::children(node);
            for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
        }
    }

    // Chooses the element that holds the article, or null when there is no candidate, the best one
    // is the body, or time ran out. It needs the scores from score_paragraphs.
    const Node* pick_top_candidate(const Node* body) {
        const Node* top = nullptr;
        double best = 0;
        for (const Node* candidate : candidates_) {
            if (out_of_time()) return nullptr;
            const double final_score = scores_[candidate] * (1 - link_density(candidate));
            // The link-adjusted score is stored back, since the climb below, gather_siblings and
            // the cleaning all read it. A second pass would apply the link penalty twice.
            scores_[candidate] = final_score;
            if (!top || final_score > best) {
                top = candidate;
                best = final_score;
            }
        }
        if (!top || top == body || html::tag_name(top) == "html") return nullptr;

        // A parent that scores well too holds more of the article.
        const double threshold = best / 3;
        // The climb looks for a score that rises again after falling. With a best score of 30 the
        // limit is 10: a parent at 12 lowers last to 12, and a grandparent at 20 then becomes the
        // top. Parents without a score are passed over, and one below the limit ends the search.
        double last = best;
        for (const Node* parent = html::parent_element(top); parent && parent != body; parent = html::parent_element(parent)) {
            auto it = scores_.find(parent);
            if (it == scores_.end()) continue;
            if (it->second < threshold) break;
            if (it->second > last) {
                top = parent;
                break;
            }
            last = it->second;
        }
        // An only child says nothing its parent does not.
        while (true) {
            // Moving up to the wrapper lets gather_siblings see the elements next to it. An only
            // child would have no siblings to offer. The climb stops below the body.
            const Node* parent = html::parent_element(top);
            if (!parent || parent == body) break;
            std::size_t element_children = 0;
            for (const Node* child : html::children(parent))
                if (html::is_element(child) && !removed_.contains(child)) ++element_children;
            if (element_children != 1) break;
            // gather_siblings reads the top's score, so a wrapper that has none yet needs its
            // starting score here.
            initialize(parent);
            top = parent;
        }
        return top;
    }

    // Collects the top element and those of its siblings that seem to belong to the same article,
    // in document order.
    std::vector<const Node*> gather_siblings(const Node* top) {
        const double top_score = scores_[top];
        // A sibling needs a fifth of the top score, and at least 10. Sharing the top's class adds
        // a fifth as a bonus: with a top score of 30 the threshold is 10 and the bonus 6, so such
        // a sibling gets in with 4.
        const double threshold = std::max(10.0, top_score * 0.2);
        const Node* parent = html::parent_element(top);
        if (!parent) return {top};
        const auto top_class = html::attribute(top, "class").value_or("");
        std::vector<const Node*> out;
        for (const Node* sibling : html::children(parent)) {
            if (!html::is_element(sibling) || removed_.contains(sibling)) continue;
            if (sibling == top) {
                out.push_back(sibling);
                continue;
            }
            double bonus = 0;
            if (!top_class.empty() && html::attribute(sibling, "class") == std::optional<std::string_view>(top_class))
                bonus = top_score * 0.2;
            if (auto it = scores_.find(sibling); it != scores_.end() && it->second + bonus >= threshold) {
                out.push_back(sibling);
                continue;
            }
            // A paragraph can join without a score of its own. Over 80 characters it may have a
            // few links; a shorter one must have none and contain a sentence end.
            if (html::tag_name(sibling) == "p") {
                const std::string& text = inner_text(sibling);
                const double density = link_density(sibling);
                const std::size_t length = char_count(text);
                if ((length > 80 && density < 0.25) ||
                    (length > 0 && length <= 80 && density == 0 && (text.find(". ") != std::string::npos || text.ends_with("."))))
                    out.push_back(sibling);
            }
        }
        return out;
    }

    // --- step 3: cleaning -------------------------------------------------------------------
    void clean(const Node* root) {
        // Deepest first, so an inner block is judged before the block around it.
        std::vector<const Node*> order;
        std::vector<const Node*> stack = {root};
        while (!stack.empty()) {
            const Node* node = stack.back();
            stack.pop_back();
            if (!html::is_element(node) || removed_.contains(node)) continue;
            order.push_back(node);
            for (const Node* child : html::children(node)) stack.push_back(child);
        }
        // The list has parents before their children, so reading it backwards reaches every
        // descendant first.
        for (auto it = order.rbegin(); it != order.rend() && !out_of_time(); ++it) {
            const Node* node = *it;
            // A chosen root that is not a div and has elements inside is kept whole; only its
            // contents are judged.
            if (node == root && order.size() > 1 && html::tag_name(node) != "div") continue;
            if (removed_.contains(node) || has_removed_ancestor(node, root)) continue;
            const std::string name = html::tag_name(node);
            if (name == "form" || name == "fieldset") {
                removed_.insert(node);
                continue;
            }
            // This does nothing once weight_classes is off, because the weight is then 0.
            if ((name == "h1" || name == "h2" || name == "h3") && class_weight(node) < 0) {
                removed_.insert(node);
                continue;
            }
            const std::string hints = hint_text(node);
            // The length limit protects an article container whose class happens to mention
            // sharing.
            if (RE2::PartialMatch(hints, share_pattern()) && char_count(inner_text(node)) < 500) {
                removed_.insert(node);
                continue;
            }
            // An empty paragraph stays if it holds an image.
            if (name == "p" && inner_text(node).empty() && descendants(node, "img").empty()) {
                removed_.insert(node);
                continue;
            }
            if (flags_.clean_conditionally && contains_tag(name, {"table", "ul", "ol", "div", "section"}) && node != root &&
                should_clean_conditionally(node, name))
                removed_.insert(node);
        }
    }

    // Looks from the parent up to and including root, because removed_ names only the top of a
    // dropped subtree.
    bool has_removed_ancestor(const Node* node, const Node* root) const {
        for (const Node* p = html::parent_element(node); p; p = html::parent_element(p)) {
            if (removed_.contains(p)) return true;
            if (p == root) break;
        }
        return false;
    }

    // Returns true when the block looks like navigation, a link list or other filler rather than
    // article text. The tests run in order and the first match decides, so the exemptions for data
    // tables and code come before everything else.
    bool should_clean_conditionally(const Node* node, const std::string& name) {
        const bool is_list = name == "ul" || name == "ol";
        if (name == "table" && is_data_table(node)) return false;
        if (has_ancestor(node, {"pre", "code"})) return false;
        const double weight = class_weight(node);
        // The lookup goes through contains so that asking about an unscored node does not add it
        // to scores_.
        const double score = scores_.contains(node) ? scores_[node] : 0;
        if (weight + score < 0) return true;
        const std::string& text = inner_text(node);
        std::size_t commas = std::count(text.begin(), text.end(), ',');
        // Ten ASCII commas are taken as a sign of running prose, and the remaining tests are
        // skipped.
        if (commas >= 10) return false;
        const double p = static_cast<double>(descendants(node, "p").size());
        const double img = static_cast<double>(descendants(node, "img").size());
        // The 100 is an allowance: a block that is not itself a list goes only when its list items
        // outnumber its paragraphs by more than 100. With 130 items and 20 paragraphs, 30 > 20
        // drops it.
        const double li = static_cast<double>(descendants(node, "li").size()) - 100;
        const double input = static_cast<double>(descendants(node, "input").size());
        const double embeds = static_cast<double>(descendants(node, "embed").size() + descendants(node, "object").size());
        const double density = link_density(node);
        const std::size_t length = char_count(text);
        // More than one image with less than one paragraph per two images: 5 images and 2
        // paragraphs give 0.4, so the block goes, unless it is inside a figure.
        if (img > 1 && p / img < 0.5 && !has_ancestor(node, {"figure"})) return true;
        if (!is_list && li > p) return true;
        if (input > std::floor(p / 3)) return true;
        if (!is_list && length < 25 && (img == 0 || img > 2) && density > 0 && heading_share(node) < 0.9) return true;
        // The link limit depends on the class weight: above 0.2 is too much for a block under 25,
        // while one at 25 or more may go up to 0.5. Lists are allowed 0.5 at any weight.
        if (!is_list && weight < 25 && density > 0.2) return true;
        if (weight >= 25 && density > 0.5) return true;
        if ((embeds == 1 && length < 75) || embeds > 1) return true;
        if (is_list && density > 0.5) return true;
        return false;
    }

    // Lets a short linked block survive the length test when at least 90 percent of its text is
    // headings.
    double heading_share(const Node* node) {
        const std::size_t total = char_count(inner_text(node));
        if (total == 0) return 0;
        std::size_t heading = 0;
        for (auto h : {"h1", "h2", "h3", "h4", "h5", "h6"})
            for (const Node* n : descendants(node, h)) heading += char_count(inner_text(n));
        return static_cast<double>(heading) / static_cast<double>(total);
    }

    // Tells tables of data from tables used for layout. Only direct children are examined, so the
    // caption of a nested table does not count for the outer one.
    bool is_data_table(const Node* table) const {
        if (html::attribute(table, "role") == std::optional<std::string_view>("presentation")) return false;
        if (html::attribute(table, "summary")) return true;
        for (const Node* child : html::children(table)) {
            const std::string name = html::tag_name(child);
            if (name == "caption" || name == "thead" || name == "th") return true;
        }
        return false;
    }

    // The first heading repeats the title the page states anyway.
    void drop_title_heading(const std::vector<const Node*>& nodes) {
        if (title_.empty()) return;
        const std::string wanted = to_lower_root(collapse_whitespace(title_));
        for (const Node* node : nodes) {
            std::vector<const Node*> headings;
            if (contains_tag(html::tag_name(node), {"h1", "h2"})) headings.push_back(node);
            for (auto h : {"h1", "h2"})
                for (const Node* n : descendants(node, h)) headings.push_back(n);
            for (const Node* heading : headings) {
                if (removed_.contains(heading)) continue;
                // The whole heading must equal the title apart from case and spacing. One heading
                // at most is removed.
                if (to_lower_root(inner_text(heading)) == wanted) {
                    removed_.insert(heading);
                    return;
                }
            }
        }
    }

    // --- output -----------------------------------------------------------------------------
    void append_text(const Node* node, std::string& out) {
        if (removed_.contains(node)) return;
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
            std::string_view text = node->v.text.text;
            // Collapsing trims both ends, so the blanks at the edges of a text node are put back
            // below. Otherwise "see " followed by a link "here" would become "seehere".
            const std::string collapsed = collapse_whitespace(text);
            if (collapsed.empty()) {
                // Whitespace alone becomes one blank, but not at the start or after a blank or
                // line break.
                if (!out.empty() && out.back() != ' ' && out.back() != '\n' && !text.empty()) out += ' ';
                return;
            }
            const bool leading_space = !text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t');
            if (leading_space && !out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
            out += collapsed;
            const bool trailing_space = !text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t');
            if (trailing_space) out += ' ';
            return;
        }
        if (!html::is_element(node)) return;
        const std::string name = html::tag_name(node);
        // Handled before the block test, since br is also a block tag and would otherwise give a
        // blank line instead of a single line break.
        if (name == "br") {
            trim_trailing_spaces(out);
            out += '\n';
            return;
        }
        const bool block = is_block_tag(name);
        if (block) end_block(out);
        for (const Node* child : html::children(node)) append_text(child, out);
        if (block) end_block(out);
    }

    static void trim_trailing_spaces(std::string& out) {
        while (!out.empty() && out.back() == ' ') out.pop_back();
    }

    // Leaves exactly one blank line after the text so far: "abc" gains two line breaks, "abc" with
    // one break gains one more. Nested blocks closing together add nothing further, and nothing is
    // written at the very start.
    static void end_block(std::string& out) {
        trim_trailing_spaces(out);
        if (out.empty()) return;
        if (out.ends_with("\n\n")) return;
        out += out.back() == '\n' ? "\n" : "\n\n";
    }

    const html::Document& doc_;
    Flags flags_;
    std::string title_;
    // Tops of dropped subtrees. It grows during marking, cleaning and the title step, and
    // afterwards decides what the HTML output skips.
    std::unordered_set<const Node*> removed_;
    std::unordered_map<const Node*, double> scores_;
    // Scored nodes in the order they were first credited, each listed once.
    std::vector<const Node*> candidates_;
    std::unordered_map<const Node*, std::string> text_cache_;
    Clock::time_point deadline_;
    unsigned steps_ = 0;
    bool timed_out_ = false;
};

// --- the title ------------------------------------------------------------------------------

std::optional<std::string> meta_title(const html::Document& doc) {
    static const auto metas = html::Selector::parse("meta");
    std::unordered_map<std::string, std::string> values;
    for (const Node* meta : metas->select(doc.root())) {
        const auto content = html::attribute(meta, "content");
        if (!content) continue;
        for (auto attr : {"property", "name"}) {
            if (auto key = html::attribute(meta, attr)) {
                // A property attribute may list several names separated by blanks.
                std::string keys = ascii_lower(*key);
                std::size_t i = 0;
                while (i < keys.size()) {
                    while (i < keys.size() && keys[i] == ' ') ++i;
                    std::size_t start = i;
                    while (i < keys.size() && keys[i] != ' ') ++i;
                    // emplace keeps the first value seen for a name, so a repeated meta element
                    // does not replace an earlier one.
                    if (i > start) values.emplace(keys.substr(start, i - start), collapse_whitespace(*content));
                }
            }
        }
    }
    // The order is the priority: og:title beats twitter:title wherever they stand in the page. A
    // blank value moves on to the next name.
    for (auto key : {"dc:title", "dcterm:title", "og:title", "weibo:article:title", "weibo:webpage:title", "title",
                     "twitter:title"}) {
        auto it = values.find(key);
        if (it != values.end() && !it->second.empty()) return it->second;
    }
    return std::nullopt;
}

// The pieces of a title between site separators ("A | B", "A - B", "A｜B", ...).
std::vector<std::string> title_segments(const std::string& title) {
    static constexpr std::string_view kSeparators[] = {" | ", " - ", " \xE2\x80\x93 ", " \xE2\x80\x94 ", " / ", " > ",
                                                       " \xC2\xBB ", " \xC2\xB7 ", " :: ", "\xEF\xBD\x9C"};
    // Each separator splits the pieces left by the ones before it, so "A | B - C" ends as A, B and
    // C. There is always at least one piece, which heading_in_title relies on when it reads the
    // first.
    std::vector<std::string> segments = {title};
    for (auto separator : kSeparators) {
        std::vector<std::string> next;
        for (const auto& segment : segments) {
            std::size_t start = 0;
            while (true) {
                const auto at = segment.find(separator, start);
                // When no separator is left, at is npos and the count becomes huge; substr limits
                // it to the end of the segment.
                next.push_back(collapse_whitespace(segment.substr(start, at - start)));
                if (at == std::string::npos) break;
                start = at + separator.size();
            }
        }
        segments = std::move(next);
    }
    return segments;
}

// The page's main heading when the title is that heading with the site's name around it.
std::optional<std::string> heading_in_title(const html::Document& doc, const std::string& title) {
    static const auto h1 = html::Selector::parse("h1");
    auto headings = h1->select(doc.root(), 1);
    if (headings.empty()) return std::nullopt;
    const std::string heading = collapse_whitespace(html::joined_text(headings[0], ""));
    // A heading equal to the whole title has nothing to strip off, so the title is left to
    // document_title.
    if (heading.empty() || heading == title) return std::nullopt;
    const std::string lowered = to_lower_root(heading);
    const auto segments = title_segments(title);
    if (segments.size() < 2) return std::nullopt;
    // The comparison ignores case, but the heading is returned in the page's own spelling.
    for (const auto& segment : segments)
        if (to_lower_root(segment) == lowered) return heading;
    // "Heading Recipe | Site": the heading opens the first piece.
    if (to_lower_root(segments.front()).starts_with(lowered) && word_count(heading) >= 3) return heading;
    return std::nullopt;
}

// Works out a title from the title element by cutting off the site's name, and returns an empty
// string when there is no such element. A match with the main heading settles it; otherwise the
// separators, a colon or the length decide which guess is tried, and the last step can undo a
// guess that came out too short.
std::string document_title(const html::Document& doc) {
    static const auto title_selector = html::Selector::parse("title");
    auto found = title_selector->select(doc.root(), 1);
    if (found.empty()) return {};
    const std::string original = collapse_whitespace(html::joined_text(found[0], ""));
    if (auto heading = heading_in_title(doc, original)) return *heading;
    std::string title = original;
    static const RE2 separators(" [\\|\\-\\\\/>»–—] ");
    static const RE2 hierarchical(" [\\\\/>»] ");
    bool had_hierarchical = false;
    if (RE2::PartialMatch(title, separators)) {
        had_hierarchical = RE2::PartialMatch(title, hierarchical);
        static const RE2 before_last("^(.*)[\\|\\-\\\\/>»–—] .*$");
        std::string head;
        // The greedy match cuts at the last separator: "How to bake good bread - Site" gives "How
        // to bake good bread".
        if (RE2::FullMatch(title, before_last, &head)) title = collapse_whitespace(head);
        // A short head is probably the site's name, so the part after the first separator is used:
        // "News | Ten easy ways to sleep" gives "Ten easy ways to sleep".
        if (word_count(title) < 3) {
            static const RE2 after_first("^[^\\|\\-\\\\/>»–—]*[\\|\\-\\\\/>»–—](.*)$");
            std::string tail;
            if (RE2::FullMatch(original, after_first, &tail)) title = collapse_whitespace(tail);
        }
    } else if (title.find(": ") != std::string::npos) {
        static const auto headings = html::Selector::parse("h1, h2");
        bool heading_matches = false;
        for (const Node* h : headings->select(doc.root()))
            if (collapse_whitespace(html::joined_text(h, "")) == title) heading_matches = true;
        // A title that also appears as a heading is kept with its colon. Otherwise the part after
        // the last colon is tried, so "Daily: Five ways to save water" gives "Five ways to save
        // water". If that has under three words, the cut moves to the first colon.
        if (!heading_matches) {
            title = collapse_whitespace(original.substr(original.rfind(':') + 1));
            if (word_count(title) < 3) title = collapse_whitespace(original.substr(original.find(':') + 1));
            else if (word_count(original.substr(0, original.find(':'))) > 5) title = original;
        }
    } else if (title.size() > 150 || title.size() < 15) {
        static const auto h1 = html::Selector::parse("h1");
        // A limit of two is enough to tell whether the page has exactly one h1.
        auto ones = h1->select(doc.root(), 2);
        if (ones.size() == 1) title = collapse_whitespace(html::joined_text(ones[0], ""));
    }
    const std::size_t words = word_count(title);
    // Four words or fewer usually means too much was cut, so the full title returns. The exception
    // is a hierarchical separator where exactly one word was lost: "One two three » Site" has four
    // words without the separator, and 3 = 4 - 1 keeps "One two three".
    if (words <= 4) {
        std::string stripped;
        RE2::GlobalReplace(&(stripped = original), separators, " ");
        if (!had_hierarchical || words != word_count(stripped) - 1) title = original;
    }
    return title;
}

}  // namespace

// The size limits are checked before parsing, and every failure comes back as a message. page_url
// is only checked for being a valid URL.
Result<ReadableArticle, std::string> extract_article(std::string_view page, std::string_view page_url,
                                                     Clock::time_point deadline) {
    if (!net::parse_url(page_url)) return std::unexpected(std::string("invalid page URL"));
    if (!html::within_parse_limits(page)) return std::unexpected(std::string("the page is past the parse limits"));
    const auto doc = html::Document::parse(page);
    if (!doc.body()) return std::unexpected(std::string("the page has no body"));

    ReadableArticle article;
    article.title = meta_title(doc).value_or(document_title(doc));
    article.title = std::string(trim_white_space(article.title));

    // Strict first; each retry drops one rule when too little text is left, and the
    // longest attempt wins.
    const Extractor::Flags attempts[] = {{true, true, true}, {false, true, true}, {false, false, true},
                                         {false, false, false}};
    // An Extractor holds a reference, so it cannot be assigned; emplace builds the new best in
    // place of the old one.
    std::optional<Extractor> best;
    Extractor::Outcome best_outcome;
    for (const auto& flags : attempts) {
        Extractor extractor(doc, flags, article.title, deadline);
        auto run = extractor.run();
        // Running out of time fails the whole call, even when an earlier attempt had found some
        // text.
        if (!run) return std::unexpected(std::string("the extraction ran out of time"));
        auto outcome = std::move(*run);
        // Only a strictly longer text replaces the best one, so on a tie the stricter attempt
        // stays.
        const bool longer = !best || char_count(outcome.text) > char_count(best_outcome.text);
        if (longer) {
            best.emplace(std::move(extractor));
            best_outcome = std::move(outcome);
        }
        // With 120 characters from the first attempt and 640 from the second, the last two are not
        // run.
        if (char_count(best_outcome.text) >= 500) break;
    }
    if (!best || is_blank(best_outcome.text)) return std::unexpected(std::string("no readable content"));

    const Extractor& chosen = *best;
    // The same removals that shaped the text now filter the HTML, which keeps the two in step.
    const auto skip = [&chosen](const Node* node) { return chosen.is_removed(node); };
    article.content_html = "<div id=\"readability-page-1\" class=\"page\">";
    for (const Node* node : best_outcome.nodes) article.content_html += html::outer_html(node, skip);
    article.content_html += "</div>";
    article.text = std::move(best_outcome.text);
    return article;
}

}  // namespace lumeth::urls
