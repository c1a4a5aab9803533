/*
 * Works on the text of model answers: collects [N] markers and turns them into citations, cuts off
 * a closing citation section, compares an outline with the evidence, and finds the JSON in an
 * outline answer. extract_citation_markers is the base for both citations_from_markers, which
 * looks the numbers up in the evidence list, and citation_markers_available, which tests them
 * against given citations. Marker numbers are 1-based in both. section_warnings takes its keywords
 * from section_keywords, and both sides of that comparison are lower-cased the same way.
 */
#include "lumeth/backend/services/outputs/drafting_text.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include <unicode/utf8.h>

#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/unicode.h"

namespace lumeth::outputs {
namespace {

// Each entry starts with a newline, so a heading on the very first line of a text does not match.
// The spelling must match exactly, which is why two letter cases are listed for the "##" forms.
constexpr std::array<std::string_view, 8> kCitationHeadings = {
    "\n## Citations", "\n## CITATIONS", "\n## References", "\n## REFERENCES",
    "\n## Sources",   "\n## SOURCES",   "\n---\nCitations", "\n---\nReferences",
};

// The text without trailing white space.
std::string_view trim_end(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    // An empty result need not point into the text, so the pointer subtraction below is done only
    // for a non-empty one.
    if (trimmed.empty()) return {};
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// The word without leading and trailing characters that are not letters or digits.
std::string_view trim_to_alphanumeric(std::string_view word) {
    const auto length = static_cast<std::int32_t>(word.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c = 0;
        // U8_NEXT moves past one code point and sets c negative for ill-formed bytes, so those are
        // trimmed like punctuation.
        U8_NEXT(word.data(), next, length, c);
        if (c >= 0 && retrieval::is_alphanumeric(static_cast<char32_t>(c))) break;
        begin = next;
    }
    std::int32_t end = length;
    // If nothing in the word was alphanumeric, begin already equals length; the loop is skipped
    // and the result is empty.
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(word.data(), begin, previous, c);
        if (c >= 0 && retrieval::is_alphanumeric(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return word.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

// Gives the distinct numbers in order of first appearance: "[2] [1] [2]" yields 2, 1.
std::vector<std::uint64_t> extract_citation_markers(std::string_view text) {
    std::vector<std::uint64_t> numbers;
    std::set<std::uint64_t> seen;
    // Written as i + 1 < size because size() - 1 would wrap around on an empty text.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '[') continue;
        std::size_t j = i + 1;
        std::uint64_t value = 0;
        bool overflow = false;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
            const auto digit = static_cast<std::uint64_t>(text[j] - '0');
            // Tested before multiplying, since unsigned arithmetic would wrap silently. The loop
            // still runs to the last digit, and the flag then drops the marker.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
            value = value * 10 + digit;
            ++j;
        }
        // j == i + 1 means there was no digit, as in "[]" or "[a]". "[1, 2]" is dropped too,
        // because a comma follows the digit instead of the bracket.
        if (j == i + 1 || overflow || j >= text.size() || text[j] != ']') continue;
        // "[3](https://...)" is the text of a markdown link, not a citation.
        if (j + 1 < text.size() && text[j + 1] == '(') continue;
        if (seen.insert(value).second) numbers.push_back(value);
    }
    return numbers;
}

std::string strip_citation_section(std::string_view text) {
    std::size_t cut = text.size();
    for (std::string_view heading : kCitationHeadings) {
        // Each heading is searched only before the current cut, so after all of them the cut is
        // the earliest match of any heading.
        for (std::size_t at = text.find(heading); at != std::string_view::npos && at < cut;
             at = text.find(heading, at + 1)) {
            const std::size_t after = at + heading.size();
            // The heading must end its line or be followed by a colon. "## Sources of error" fails
            // this, and the search goes on behind it.
            if (after == text.size() || text[after] == '\n' || text[after] == '\r' || text[after] == ':') {
                cut = at;
                break;
            }
        }
    }
    return std::string(trim_end(text.substr(0, cut)));
}

// True when the text has no markers at all, even if there are no citations.
bool citation_markers_available(std::string_view text, const std::vector<Citation>& citations) {
    const auto markers = extract_citation_markers(text);
    if (markers.empty()) return true;
    std::set<std::uint64_t> available;
    for (std::size_t position = 0; position < citations.size(); ++position) {
        const auto& number = citations[position].number;
        // A citation without a number counts by its 1-based position; a zero or negative number
        // makes nothing available. Numbers {5, none} make 5 and 2 available.
        if (!number)
            available.insert(position + 1);
        else if (*number > 0)
            available.insert(static_cast<std::uint64_t>(*number));
    }
    return std::all_of(markers.begin(), markers.end(), [&](std::uint64_t n) { return available.contains(n); });
}

std::vector<Citation> citations_from_markers(std::string_view answer, const std::vector<EvidenceItem>& evidence) {
    std::vector<Citation> citations;
    for (std::uint64_t n : extract_citation_markers(answer)) {
        // Markers that point at no evidence are skipped: with three items, [0] and [4] give no
        // citation.
        if (n < 1 || n > evidence.size()) continue;
        const EvidenceItem& item = evidence[n - 1];
        Citation citation;
        citation.id = new_uuid_v4();
        // The marker's own number is kept, not renumbered, so an answer that cites only [3] gets
        // one citation numbered 3 and its text still matches.
        citation.number = static_cast<std::int32_t>(n);
        citation.doc_id = item.doc_id;
        citation.title = item.title;
        citation.snippet = item.snippet;
        citation.anchor_id = item.anchor_id;
        citation.doc_version_id = item.doc_version_id;
        citation.chunk_id = item.chunk_id;
        citation.doc_type = item.doc_type;
        citations.push_back(std::move(citation));
    }
    return citations;
}

std::vector<std::string> section_keywords(std::string_view text) {
    std::vector<std::string> keywords;
    for (const auto& word : retrieval::split_white_space(text)) {
        const std::string_view kept = trim_to_alphanumeric(word);
        // The length is in bytes, not characters: "the" is dropped, while a two-letter Cyrillic
        // word takes four bytes and stays.
        if (kept.size() >= 4) keywords.push_back(to_lower_root(kept));
    }
    return keywords;
}

std::vector<std::string> section_warnings(const std::vector<OutlineItem>& outline,
                                          const std::vector<EvidenceItem>& evidence) {
    std::vector<std::string> haystacks;
    haystacks.reserve(evidence.size());
    // Lower-cased once per item, not once per section. The space keeps the title's last word and
    // the snippet's first from running together.
    for (const auto& item : evidence) haystacks.push_back(to_lower_root(item.title + " " + item.snippet));
    std::vector<std::string> warnings;
    for (const auto& section : outline) {
        auto keywords = section_keywords(section.title);
        if (section.description) {
            auto more = section_keywords(*section.description);
            keywords.insert(keywords.end(), more.begin(), more.end());
        }
        bool covered = false;
        // Tested before the keywords, so without evidence every section gets a warning, even one
        // with no usable keyword.
        if (evidence.empty()) {
            covered = false;
        } else if (keywords.empty()) {
            covered = true;
        } else {
            // One keyword found anywhere in one item is enough, and it may sit inside a longer
            // word: "rate" is found in "strategy".
            covered = std::any_of(haystacks.begin(), haystacks.end(), [&](const std::string& haystack) {
                return std::any_of(keywords.begin(), keywords.end(), [&](const std::string& keyword) {
                    return haystack.find(keyword) != std::string::npos;
                });
            });
        }
        if (!covered) warnings.push_back("Section '" + section.title + "' has limited evidence");
    }
    return warnings;
}

std::string extract_outline_json(std::string_view answer) {
    constexpr std::string_view kFence = "```";
    if (const auto open = answer.find(kFence); open != std::string_view::npos) {
        std::string_view rest = answer.substr(open + kFence.size());
        // Drops the rest of the opening fence's line, such as a language tag. Without a closing
        // fence the bracket search below takes over, on the whole answer.
        if (const auto line_end = rest.find('\n'); line_end != std::string_view::npos) rest = rest.substr(line_end + 1);
        if (const auto close = rest.find(kFence); close != std::string_view::npos)
            return std::string(trim_white_space(rest.substr(0, close)));
    }
    // Arrays are tried before objects, from the first opening to the last closing bracket. `Here:
    // [{"a":1}] ok` gives `[{"a":1}]`, and an unfenced `{"items":[1]}` gives `[1]`. Nothing here
    // checks that the result parses.
    for (const auto& [opening, closing] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
        const auto first = answer.find(opening);
        const auto last = answer.rfind(closing);
        if (first != std::string_view::npos && last != std::string_view::npos && last > first)
            return std::string(answer.substr(first, last - first + 1));
    }
    return std::string(answer);
}

}  // namespace lumeth::outputs
