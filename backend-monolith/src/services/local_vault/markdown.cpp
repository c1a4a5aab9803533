#include "lumeth/backend/services/local_vault/markdown.h"

#include <re2/re2.h>

#include <optional>
#include <unordered_set>

#include "lumeth/backend/services/local_vault/front_matter.h"
#include "lumeth/base/json.h"
#include "lumeth/base/unicode.h"
#include "lumeth/domain/notes/records.h"

namespace lumeth::local_vault {
namespace {

// Unicode white space and word characters spelt out: RE2's \s and \w are ASCII only.
#define LV_SPACE "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
#define LV_WORD "\\p{L}\\p{M}\\p{Nd}\\p{Pc}"

struct Patterns {
    // A page property, with or without the bullet Logseq writes before the first block's.
    RE2 property{"^(?:- )?([a-zA-Z_-]+):: (.+)$"};
    RE2 wikilink{"\\[\\[([^\\]]+)\\]\\]"};
    RE2 tag{"(?:^|[" LV_SPACE "])#([" LV_WORD "/\\-]+)"};
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// Texts in order of first arrival, each once; the set beside the list keeps an arrival's
// check constant, however long the list grows.
class UniqueTexts {
public:
    void add(std::string text) {
        if (seen_.insert(text).second) items_.push_back(std::move(text));
    }
    std::vector<std::string> take() && { return std::move(items_); }

private:
    std::vector<std::string> items_;
    std::unordered_set<std::string> seen_;
};

// Lines cut at "\n"; `strip_cr` also drops one "\r" before each line feed. With
// `keep_final_empty` false, a final line feed gives no empty last line.
std::vector<std::string_view> split_lines(std::string_view text, bool strip_cr, bool keep_final_empty) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            if (keep_final_empty || start < text.size()) lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, nl - start);
        if (strip_cr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

// The last component of the path without its last extension; the whole path when it has
// no last component.
std::string title_from_path(std::string_view relative_path) {
    const std::size_t slash = relative_path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::string(relative_path);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return std::string(name);
}

}  // namespace

ParsedNote parse_markdown_note(std::string_view relative_path, std::string_view content, bool logseq) {
    const Patterns& re = patterns();
    FrontMatter front;  // an unreadable block gives no title and no tags
    std::string_view body = content;
    if (content.size() >= 4 && content.substr(0, 4) == "---\n") {
        const std::string_view rest = content.substr(4);
        if (const std::size_t close = rest.find("\n---\n"); close != std::string_view::npos) {
            front = read_front_matter(rest.substr(0, close)).value_or(FrontMatter{});
            body = rest.substr(close + 5);
        }
    }

    std::optional<std::string> logseq_title;
    UniqueTexts logseq_tags;
    std::string text;
    if (logseq) {
        // The leading run of property lines, then the rest with one bullet per line removed.
        std::size_t pos = 0;
        while (pos <= body.size()) {
            const std::size_t nl = body.find('\n', pos);
            const std::string_view line = body.substr(pos, nl == std::string_view::npos ? body.npos : nl - pos);
            std::string key, value;
            if (!RE2::FullMatch(line, re.property, &key, &value)) break;
            const std::string trimmed(trim_white_space(value));
            if (key == "tags") {
                for (auto& piece : split_trimmed(trimmed, ',')) logseq_tags.add(std::move(piece));
            } else if (key == "title") {
                logseq_title = trimmed;
            }
            if (nl == std::string_view::npos) {
                pos = body.size() + 1;
                break;
            }
            pos = nl + 1;
        }
        const std::string_view after = pos > body.size() ? std::string_view() : body.substr(pos);
        bool first = true;
        for (std::string_view line : split_lines(after, true, false)) {
            if (!first) text += '\n';
            first = false;
            const std::size_t indent = line.find_first_not_of(" \t");
            if (indent != std::string_view::npos && line.substr(indent, 2) == "- ") {
                text.append(line.substr(0, indent));
                text.append(line.substr(indent + 2));
            } else {
                text.append(line);
            }
        }
    } else {
        text = std::string(body);
    }

    // A blank title counts as none, as the notes refuse one.
    ParsedNote note;
    if (front.title && !is_blank(*front.title))
        note.title = *front.title;
    else if (logseq_title && !is_blank(*logseq_title))
        note.title = *logseq_title;
    else
        note.title = title_from_path(relative_path);
    // Within the notes' own limit, so that lists stay small and the note can be saved with
    // the title it shows.
    if (note.title.size() > notes::kMaxNoteTitleChars) note.title = std::string(take_chars(note.title, notes::kMaxNoteTitleChars));

    UniqueTexts wikilinks;
    UniqueTexts inline_tags;
    bool in_fence = false;
    for (std::string_view line : split_lines(text, true, true)) {
        const std::size_t lead = line.find_first_not_of(" \t\r\f\v");
        if (lead != std::string_view::npos && line.substr(lead, 3) == "```") in_fence = !in_fence;
        if (in_fence) continue;

        re2::StringPiece input(line.data(), line.size());
        std::string target;
        while (RE2::FindAndConsume(&input, re.wikilink, &target)) {
            std::string_view t = target;
            t = t.substr(0, t.find('|'));
            t = t.substr(0, t.find('#'));
            t = trim_white_space(t);
            if (!t.empty()) wikilinks.add(std::string(t));
        }

        // Matched from positions in the whole line, so that ^ stays the line's start.
        std::size_t start = 0;
        re2::StringPiece groups[2];
        const re2::StringPiece whole(line.data(), line.size());
        while (start < line.size() &&
               re.tag.Match(whole, start, line.size(), RE2::UNANCHORED, groups, 2)) {
            inline_tags.add(std::string(groups[1].data(), groups[1].size()));
            const std::size_t end = static_cast<std::size_t>(groups[0].data() + groups[0].size() - line.data());
            start = end > start ? end : start + 1;
        }
    }

    UniqueTexts tags;
    for (auto& tag : front.tags) tags.add(std::move(tag));
    for (auto& tag : std::move(logseq_tags).take()) tags.add(std::move(tag));
    for (auto& tag : std::move(inline_tags).take()) tags.add(std::move(tag));
    note.tags = std::move(tags).take();
    note.wikilinks = std::move(wikilinks).take();
    note.body = std::move(text);
    return note;
}

std::string wikilinks_json(const std::vector<std::string>& wikilinks) { return dump_json(Json(wikilinks)); }

}  // namespace lumeth::local_vault
