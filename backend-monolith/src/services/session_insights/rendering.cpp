/*
 * Renders insights and whole sessions as Markdown, appending section after section to one string.
 * Both renderers work purely from their arguments, so equal input gives equal text. The insights
 * renderer takes a language code and looks up its labels, while the session renderer is handed its
 * label set. Evidence references become links with the lumeth scheme, whose path combines a target
 * kind and an escaped id.
 */
#include "lumeth/backend/services/session_insights/rendering.h"

#include <unordered_set>

#include "lumeth/base/percent.h"
#include "lumeth/base/unicode.h"

namespace lumeth::session_insights {
namespace {

// An id inside a link target: everything but the unreserved characters is escaped, so a
// ")" or a blank in an id cannot end the link.
std::string link_id(std::string_view id) { return net::percent_encode(id, net::EncodeSet::Unreserved); }

std::string link(std::string_view label, std::string_view kind, std::string_view id) {
    return "[" + std::string(label) + "](lumeth://" + std::string(kind) + "/" + link_id(id) + ")";
}

// Returns an empty string for an empty list. The callers test for that first, so that no evidence
// label is printed with nothing after it.
std::string joined_links(const std::vector<EvidenceRef>& refs, std::string_view language_code) {
    std::string out;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        if (i) out += ", ";
        out += render_evidence_link(refs[i], language_code);
    }
    return out;
}

}  // namespace

std::string render_evidence_link(const EvidenceRef& ref, std::string_view language_code) {
    const InsightNoteLabels& labels = insight_note_labels(language_code);
    const std::string& type = ref.source_type;
    // A reference without a type still gets a link, with a fixed label that is not translated.
    if (type.empty()) return link("source", "doc", ref.source_id);
    if (type == "note") return link(labels.link_note, "note", ref.source_id);
    if (type == "memory" || type == "insight" || type == "decision") return link(labels.link_memory, "insight", ref.source_id);
    if (type == "message") return link(labels.link_message, "message", ref.source_id);
    // Any other type, such as "session" or "output", serves as its own label and points to a
    // document.
    return link(type, "doc", ref.source_id);
}

// Empty item lists and an absent principle are left out together with their headings. The pain
// signal section is the exception: it is printed even when empty, with a sentence saying that none
// were found.
std::string render_insights_markdown(const SessionTriplet& triplet, std::string_view title,
                                     std::string_view language_code) {
    const InsightNoteLabels& l = insight_note_labels(language_code);
    const std::string word(confidence_word(language_code));
    std::string md = "# " + std::string(title) + "\n\n";
    md += std::string(l.generated) + ": " + triplet.generated_at + "\n\n";
    if (triplet.output_evidence_strength)
        md += std::string(l.evidence_strength) + ": **" +
              std::string(confidence_label(language_code, *triplet.output_evidence_strength)) + "**\n\n";
    // The notes can be unset or set to an empty list, and both cases skip the block. The test for
    // unset must come first because the second one dereferences the optional.
    if (triplet.output_evidence_notes && !triplet.output_evidence_notes->empty()) {
        md += std::string(l.evidence_notes) + ":\n";
        for (const auto& note : *triplet.output_evidence_notes) md += "- " + note + "\n";
        md += "\n";
    }
    // Fixes the order of the three sections. The pairs hold pointers, so no list is copied.
    const std::pair<std::string_view, const std::vector<SessionTripletItem>*> lists[] = {
        {l.assumptions, &triplet.assumptions}, {l.tensions, &triplet.tensions}, {l.next_steps, &triplet.next_steps}};
    for (const auto& [label, items] : lists) {
        if (items->empty()) continue;
        md += "## " + std::string(label) + "\n\n";
        // Declared inside the loop, so numbering starts again at 1 in each section.
        std::size_t n = 0;
        for (const auto& item : *items) {
            md += std::to_string(++n) + ". **" + item.text + "** (" + word + ": " +
                  std::string(confidence_label(language_code, item.confidence)) + ")\n";
            // The three leading spaces match the width of "1. ", which nests the evidence under
            // its numbered item.
            if (!item.evidence_links.empty())
                md += "   - " + std::string(l.evidence) + ": " + joined_links(item.evidence_links, language_code) + "\n";
            md += "\n";
        }
    }
    md += "## " + std::string(l.pain_signals) + "\n\n";
    if (triplet.pain_signals.empty()) {
        md += std::string(l.no_pain_signals) + "\n\n";
    } else {
        std::size_t n = 0;
        for (const auto& signal : triplet.pain_signals) {
            md += std::to_string(++n) + ". " + signal.text + "\n";
            if (!signal.evidence_refs.empty())
                md += "   - " + std::string(l.evidence) + ": " + joined_links(signal.evidence_refs, language_code) + "\n";
            md += "\n";
        }
    }
    if (triplet.principle_candidate) {
        const auto& c = *triplet.principle_candidate;
        md += "## " + std::string(l.principle_candidate) + "\n\n";
        md += "**" + c.text + "**\n\n";
        if (!c.when_applies.empty()) {
            md += std::string(l.when_applies) + ":\n";
            for (const auto& w : c.when_applies) md += "- " + w + "\n";
            md += "\n";
        }
        if (!c.evidence_refs.empty())
            md += std::string(l.evidence) + ": " + joined_links(c.evidence_refs, language_code) + "\n";
        md += "\n";
        // This line comes from the label table and does not look at the candidate's own status
        // field.
        md += std::string(l.principle_status) + "\n\n";
    }
    return md;
}

// Joins the translated heading and the topic, for example "Session Insights: Budget".
std::string default_insights_title(std::string_view topic, std::string_view language_code) {
    return std::string(insight_note_labels(language_code).session_insights) + ": " + std::string(topic);
}

// Writes the overview, summary, insight highlights, transcript and, if with_links is set, the
// source links. The summary and transcript headings appear even when there is nothing to put under
// them.
std::string render_session_note(std::string_view title, const sessions::SessionDetail& session,
                                const SessionNoteLabels& labels, bool with_links) {
    const auto item = [](std::string_view label, std::string_view value) {
        return "- **" + std::string(label) + ":** " + std::string(value) + "\n";
    };
    std::string md = "# " + std::string(title) + "\n\n";
    md += "## " + std::string(labels.overview) + "\n\n";
    md += item(labels.topic, session.topic);
    md += item(labels.purpose, session.purpose);
    md += item(labels.started, session.created_at);
    // A session that has not ended gets no line for its end time.
    if (session.ended_at) md += item(labels.ended, *session.ended_at);
    md += "\n";
    // A missing summary is treated as empty text. The trimmed result is copied into a std::string
    // within this same statement, while the temporary from value_or is still alive.
    md += "## " + std::string(labels.summary) + "\n\n" +
          std::string(trim_white_space(session.output_summary.value_or(""))) + "\n\n";
    if (session.insight_triplet) {
        const auto& t = *session.insight_triplet;
        const std::pair<std::string_view, const std::vector<SessionTripletItem>*> lists[] = {
            {labels.assumptions, &t.assumptions}, {labels.tensions, &t.tensions}, {labels.next_steps, &t.next_steps}};
        // Delays the highlights heading until the first list that has items. A triplet whose three
        // lists are all empty therefore adds nothing to the note.
        bool heading = false;
        for (const auto& [label, items] : lists) {
            if (items->empty()) continue;
            if (!heading) md += "## " + std::string(labels.highlights) + "\n\n";
            heading = true;
            md += "### " + std::string(label) + "\n\n";
            for (const auto& i : *items) md += "- " + i.text + "\n";
            md += "\n";
        }
    }
    md += "## " + std::string(labels.transcript) + "\n\n";
    // Applies the same rule as the model prompt: "user" gets the user's label and any other role
    // the coach's.
    for (const auto& m : session.messages)
        md += "**" + std::string(m.role == "user" ? labels.speaker_user : labels.speaker_coach) + "**: " + m.content +
              "\n\n";
    if (with_links) {
        std::vector<std::string> ids;
        // Guards against repeats, while the vector beside it keeps the order in which the ids
        // first appeared.
        std::unordered_set<std::string> seen;
        for (const auto& m : session.messages) {
            // Cards referenced by messages of any other role are not listed as sources.
            if (m.role != "assistant") continue;
            for (const auto& id : m.referenced_card_ids)
                if (seen.insert(id).second) ids.push_back(id);
        }
        if (!ids.empty()) {
            md += "\n## " + std::string(labels.source_links) + "\n\n";
            // The cap applies after repeats are removed: 12 distinct ids give links 1 to 10. The
            // raw id is the visible text, and the escaped form goes into the target.
            for (std::size_t i = 0; i < ids.size() && i < 10; ++i)
                md += std::to_string(i + 1) + ". [" + ids[i] + "](lumeth://doc/" + link_id(ids[i]) + ")\n";
        }
    }
    return md;
}

}  // namespace lumeth::session_insights
