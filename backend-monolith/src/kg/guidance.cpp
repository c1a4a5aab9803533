/*
 * Turns a note's tags, note type and document type into a short block of extraction hints, or into
 * nothing when none apply. The two type checks add their fixed lines first; then each tag is
 * normalised and looked up in a table of domains, whose line is added at most once. The lines are
 * views onto string literals, so they stay valid until they are joined under one heading.
 */
#include "lumeth/backend/kg/guidance.h"

#include <algorithm>
#include <initializer_list>

#include "lumeth/base/unicode.h"

namespace lumeth::kg {
namespace {

constexpr std::string_view kInsightLine =
    "This is a personal memory/belief note. Focus on concepts, people, and principles.";
constexpr std::string_view kSessionLine =
    "This is a brainstorming session. Extract: ideas (concept), people mentioned, frameworks (concept), and domains.";

// The word list does not own its elements, so a copy must not outlive the Domain it was copied
// from; kDomains has static storage.
struct Domain {
    std::initializer_list<std::string_view> words;
    std::string_view line;
};

const Domain kDomains[] = {
    {{"ux", "ui", "design", "product"},
     "Domain: Design/Product. Prefer extracting: User (person), Feature (concept), Prototype (concept), Feedback "
     "(event)."},
    {{"dev", "tech", "code", "software", "engineering", "programming"},
     "Domain: Software. Prefer extracting: Repository (concept), Bug (event), API (technology), Developer (person), "
     "System (concept)."},
    {{"paper", "science", "research", "academic"},
     "Domain: Academic. Prefer extracting: Researcher (person), Theory (concept), Experiment (event), Institution "
     "(organization)."},
    {{"finance", "startup", "business", "economics", "investment"},
     "Domain: Finance/Business. Prefer extracting: Investor (person/org), Revenue (concept), Market (concept), "
     "Product (concept)."},
    {{"law", "legal", "contract"},
     "Domain: Legal. Prefer extracting: Party (person/org), Clause (concept), Jurisdiction (place), Case (event)."},
    {{"health", "medical", "clinical"},
     "Domain: Medical. Prefer extracting: Patient (person), Diagnosis (concept), Treatment (concept), Medication "
     "(concept)."},
};

}  // namespace

std::optional<std::string> build_extraction_guidance(const std::vector<std::string>& tags,
                                                     const std::optional<std::string>& note_type,
                                                     std::string_view doc_type) {
    std::vector<std::string_view> lines;
    if (note_type == "insight") lines.push_back(kInsightLine);
    if (doc_type == "think_session") lines.push_back(kSessionLine);
    for (const auto& tag : tags) {
        // The whole tag must equal a table word, so " UX " becomes "ux" and matches, while "ux
        // design" matches nothing. Table words therefore have to be lower case.
        const std::string word(trim_white_space(to_lower_root(tag)));
        for (const auto& domain : kDomains) {
            if (std::find(domain.words.begin(), domain.words.end(), word) == domain.words.end()) continue;
            // Several words share one line: the tags "ux", "legal", "design" give the design line,
            // then the legal line, and the third tag adds nothing.
            if (std::find(lines.begin(), lines.end(), domain.line) == lines.end()) lines.push_back(domain.line);
        }
    }
    if (lines.empty()) return std::nullopt;
    std::string out = "== DOMAIN CONTEXT ==\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    out += '\n';
    return out;
}

}  // namespace lumeth::kg
