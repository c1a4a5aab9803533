// Relation label normalisation: the 51-word relation vocabulary (RELATION_TYPES, the same
// list as kg::kKgRelationTypes, in its fixed order) and the mapping of a free label written
// by a model or a user (English, Korean or Japanese, any case, inflected) onto one word of
// it with a confidence. Graph refactoring, extraction and the session-graph merge use
// them. Constants and pure functions; thread-safe.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumeth/backend/kg/relation_vocabulary.h"

namespace lumeth::relation_normalize {

// The vocabulary, "causes" to "related_to"; membership is exact (case and blanks count).
inline constexpr std::span<const std::string_view> RELATION_TYPES{kg::kKgRelationTypes};
bool is_relation_type(std::string_view word);

// The fallback word of normalisation.
inline constexpr std::string_view kFallbackRelationType = "related_to";

struct RelationSynonym {
    std::string_view label;
    std::string_view relation_type;
};
// 141 pairs: every vocabulary word with itself, then the other labels (Korean, Japanese,
// spaced English) grouped by their word. Every label is distinct.
std::span<const RelationSynonym> relation_synonyms();

struct NormalizedRelationLabel {
    std::string source_label;  // the label trimmed of Unicode white space, case kept
    std::string relation_type;  // a word of RELATION_TYPES
    float confidence = 0.3f;    // 1.0 exact, 0.9 stem, 0.85 synonym, 0.75 stem synonym, 0.3 fallback
};

// The stem of a lower-cased label: the first inflection ending (Korean, Japanese, then
// English "s", "ed", "ing") that the label ends with and that leaves at least 3 bytes
// before it, removed; none when no ending applies.
std::optional<std::string> relation_label_stem(std::string_view key);

// Exact word, stem word, synonym, stem synonym, else "related_to" at 0.3. Never fails.
NormalizedRelationLabel normalize_relation_label(std::string_view label);

}  // namespace lumeth::relation_normalize
