// The fixed texts a think session is written in: the one rule that picks the language
// from the session's `language_code` (exactly "ko", "ja", "zh", "fr", "es" or "pt";
// anything else, "en" included, is English), the language names prompts ask for, the
// labels of the insight note and of the session note, and the localised confidence
// levels. Constant texts only; thread-safe.
#pragma once

#include <string_view>

namespace lumeth::session_insights {

enum class Language : unsigned char { En, Ko, Ja, Zh, Fr, Es, Pt };
inline constexpr Language kLanguages[] = {Language::En, Language::Ko, Language::Ja, Language::Zh,
                                          Language::Fr, Language::Es, Language::Pt};

// Compares the whole code byte for byte; "KO", "ko-KR", "pt-BR" and "" are English.
Language session_language(std::string_view language_code);

// "Korean", ... "English".
std::string_view prompt_language_name(std::string_view language_code);

struct InsightNoteLabels {
    std::string_view session_insights;
    std::string_view generated;
    std::string_view evidence_strength;
    std::string_view evidence_notes;
    std::string_view assumptions;
    std::string_view tensions;
    std::string_view next_steps;
    std::string_view pain_signals;
    std::string_view no_pain_signals;
    std::string_view principle_candidate;
    std::string_view when_applies;
    std::string_view evidence;
    std::string_view principle_status;
    std::string_view no_items;
    std::string_view evidence_mixed;
    std::string_view evidence_weak;
    std::string_view hypotheses_uncited;
    std::string_view speaker_user;
    std::string_view speaker_coach;
    std::string_view link_message;
    std::string_view link_note;
    std::string_view link_memory;
};
const InsightNoteLabels& insight_note_labels(std::string_view language_code);

// The label of a stored confidence ("high", "medium", "low"); any other text is "unknown".
std::string_view confidence_label(std::string_view language_code, std::string_view confidence);
// The word "confidence".
std::string_view confidence_word(std::string_view language_code);

// The fifteen labels of the session note, in slot order (slot 1 = title_prefix).
struct SessionNoteLabels {
    std::string_view title_prefix;
    std::string_view overview;
    std::string_view topic;
    std::string_view purpose;
    std::string_view started;
    std::string_view ended;
    std::string_view summary;
    std::string_view highlights;
    std::string_view assumptions;
    std::string_view tensions;
    std::string_view next_steps;
    std::string_view transcript;
    std::string_view source_links;
    std::string_view speaker_user;
    std::string_view speaker_coach;
};
const SessionNoteLabels& session_note_labels(std::string_view language_code);

// The summary's own four headings (the other two come from the session note labels).
struct SummaryHeadings {
    std::string_view key_points;
    std::string_view decisions;
    std::string_view open_questions;
    std::string_view references;
};
const SummaryHeadings& summary_headings(std::string_view language_code);

}  // namespace lumeth::session_insights
