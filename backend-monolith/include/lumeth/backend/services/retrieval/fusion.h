// Score fusion and the diversified pick: one fused score per candidate (reciprocal-rank
// fusion of the keyword, semantic and graph ranks, scaled by recency, verification, kind
// for the caller's mode, pinning and language), the link bonus, the feature multiplier
// of the non-pinned candidates, and the pick that trades relevance against similarity to
// what was already picked. All arithmetic in 32-bit floats. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/retrieval/records.h"

namespace lumeth::retrieval {

inline constexpr float kLinkBonusPerLink = 0.08f;
inline constexpr float kMaxLinkBonus = 0.24f;
inline constexpr float kRelevanceShare = 0.78f;

// The mode code of a session mode: decision 1, drafting and writer 2, ideation 3,
// analysis 4, anything else 0 (letter case ignored).
int mode_code(const std::optional<std::string>& session_mode);

// The verified level of a rank: 0 gives 0.0, 1 gives 0.3, 2 gives 0.6.
float verified_level(std::int64_t verified_rank);
float kind_weight(const DocumentCandidate& candidate, int mode);
// Requested codes already normalised (normalize_label); empty: nothing requested.
float language_factor(const std::optional<std::string>& candidate_code, const std::vector<std::string>& requested);
float recency_factor(const DocumentCandidate& candidate, const Tuning& tuning, std::int64_t now_seconds);

float score_candidate(const DocumentCandidate& candidate, const Tuning& tuning, std::int64_t now_seconds, int mode,
                      const std::set<std::string>& pinned, const std::vector<std::string>& requested_languages);
float link_bonus(float score, std::size_t link_count);
float feature_multiplier(const DocumentCandidate& candidate);

// A candidate in the pick, with its title words made once.
struct PickEntry {
    DocumentCandidate candidate;
    std::set<std::string> title_words;
};
PickEntry make_pick_entry(DocumentCandidate candidate);

// The words of a title and of its folded form (alphanumeric runs of two or more
// characters, lower-cased).
std::set<std::string> title_words(std::string_view title);
float title_overlap(const std::set<std::string>& a, const std::set<std::string>& b);
float similarity(const PickEntry& a, const PickEntry& b);

// Stable, highest score first; a score that does not compare stays where it is.
void sort_by_score(std::vector<PickEntry>& entries);

// The position in `remaining` of the next candidate to pick, or none. With `counts`, a
// candidate whose key (loaded doc id, else "unknown") was picked `cap` times is skipped.
std::optional<std::size_t> pick_diverse(const std::vector<PickEntry>& remaining, const std::vector<PickEntry>& picked,
                                        float normaliser, std::uint32_t cap,
                                        const std::map<std::string, std::uint32_t>* counts);

// Up to `slots` of the sorted others: all of them in order when they fit, else by the
// diversified pick.
std::vector<PickEntry> select_others(std::vector<PickEntry> others, std::size_t slots, std::uint32_t cap);

}  // namespace lumeth::retrieval
