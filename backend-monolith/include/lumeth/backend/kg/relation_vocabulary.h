// The relation vocabulary of the knowledge graph: the 51 snake_case labels the extraction
// prompt offers the model, the first eleven of them (the explanatory and causal ones) the
// labels it asks for first. Session graph growth and graph refactoring map their labels
// onto the same list. Constants only; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace lumeth::kg {

inline constexpr std::array<std::string_view, 51> kKgRelationTypes = {
    "causes",         "enables",       "prevents",          "leads_to",        "depends_on",  "influenced",
    "motivated_by",   "evidence_for",  "contradicts",       "supports",        "assumes",     "references",
    "cites",          "builds_on",     "founded",           "acquired",        "invested_in", "competes_with",
    "partnered_with", "merged_with",   "works_for",         "leads",           "owns",        "financed",
    "regulates",      "part_of",       "member_of",         "located_in",      "based_in",    "announced",
    "launched",       "uses",          "implements",        "integrates_with", "replaces",    "tests",
    "studied_at",     "studied_under", "collaborated_with", "mentored",        "befriended",  "recommends",
    "parent_of",      "spouse_of",     "sibling_of",        "caregiver_for",   "precedes",    "succeeds",
    "translates",     "interprets",    "related_to",
};

// The first kKgPriorityRelationTypeCount labels, causes to assumes.
inline constexpr std::size_t kKgPriorityRelationTypeCount = 11;

inline constexpr std::span<const std::string_view> priority_relation_types() {
    return std::span<const std::string_view>(kKgRelationTypes).first(kKgPriorityRelationTypeCount);
}
inline constexpr std::span<const std::string_view> other_relation_types() {
    return std::span<const std::string_view>(kKgRelationTypes).subspan(kKgPriorityRelationTypeCount);
}

}  // namespace lumeth::kg
