/*
 * Turns the ranks a document got from keyword, semantic and graph search into one score, then
 * chooses a varied set of results. score_candidate adds reciprocal ranks and multiplies in
 * recency, verification, kind, pinning and language; link_bonus and feature_multiplier supply
 * further adjustments for the caller to apply. For selection, make_pick_entry caches title words,
 * similarity compares two entries, and select_others repeatedly calls pick_diverse to weigh
 * relevance against likeness to what is already picked. Scores must be final before select_others
 * runs, as it scales them by the largest one.
 */
#include "lumeth/backend/services/retrieval/fusion.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/base/unicode.h"

namespace lumeth::retrieval {
namespace {

// Makes the exponential in recency_factor fall to exactly one half when the age equals the
// half-life.
constexpr float kLn2 = 0.6931472f;
constexpr float kSecondsPerDay = 86400.0f;

bool is_insight_note(const DocumentCandidate& c) {
    return c.result.doc_type == "note" && c.result.note_type && *c.result.note_type == "insight";
}

// Candidates whose document fields were never applied all share the key "unknown", and so share
// one count against the cap in select_others.
std::string pick_key(const DocumentCandidate& c) { return c.loaded_doc_id.value_or("unknown"); }

// One-character words are dropped, as they would make unrelated titles look alike.
void add_words(std::set<std::string>& words, std::string_view text) {
    for (const auto& run : split_alphanumeric_runs(text)) {
        const std::string_view piece = trim_white_space(run);
        if (char_count(piece) < 2) continue;
        words.insert(is_ascii(piece) ? ascii_lower(piece) : to_lower_root(piece));
    }
}

}  // namespace

// Unknown and absent modes give 0, for which kind_weight stays at 1.0. Code 3 also has no weight
// of its own there.
int mode_code(const std::optional<std::string>& session_mode) {
    if (!session_mode) return 0;
    const std::string mode = to_lower_root(*session_mode);
    if (mode == "decision") return 1;
    if (mode == "drafting" || mode == "writer") return 2;
    if (mode == "ideation") return 3;
    if (mode == "analysis") return 4;
    return 0;
}

// Takes the rank made by verified_rank_of. With verified_weight 0.5, rank 2 multiplies a score by
// 1 + 0.5 * 0.6 = 1.3.
float verified_level(std::int64_t verified_rank) {
    if (verified_rank == 2) return 0.6f;
    if (verified_rank == 1) return 0.3f;
    return 0.0f;
}

float kind_weight(const DocumentCandidate& c, int mode) {
    if (mode == 1 && is_insight_note(c)) return 1.2f;
    if (mode == 2 && (is_insight_note(c) || c.result.doc_type == "source")) return 1.1f;
    if (mode == 4 && c.result.doc_type == "note") return 1.1f;
    return 1.0f;
}

// Only the candidate's code is normalised here, so the requested ones must already be in that
// form. A request for "en" matches "en" and "en-us" but not "eng", and a request for "en-us" does
// not match plain "en". An unknown language costs less (0.96) than a known mismatch (0.88).
float language_factor(const std::optional<std::string>& candidate_code, const std::vector<std::string>& requested) {
    if (requested.empty()) return 1.0f;
    if (!candidate_code) return 0.96f;
    const std::string code = normalize_label(*candidate_code);
    for (const auto& wanted : requested)
        if (code == wanted || code.starts_with(wanted + "-")) return 1.12f;
    return 0.88f;
}

// A document of age zero gets 1 + recency_weight, one half-life later 1 + recency_weight / 2, and
// a very old one tends to 1.0, the same as a document without a date.
float recency_factor(const DocumentCandidate& c, const Tuning& tuning, std::int64_t now_seconds) {
    if (!c.result.created_at) return 1.0f;
    const float age_days = static_cast<float>(now_seconds - *c.result.created_at) / kSecondsPerDay;
    const std::string& type = c.result.doc_type;
    const float half_life = type == "source"                                ? tuning.source_half_life_days
                            : (type == "session" || type == "think_session") ? tuning.session_half_life_days
                                                                              : tuning.default_half_life_days;
    const float decay = std::exp(age_days * (-kLn2) / half_life);
    return 1.0f + tuning.recency_weight * decay;
}

// Ranks are used because the raw scores of the three searches have no common scale. With rrf_k 60,
// keyword rank 1 adds 1/61, about 0.0164, and rank 10 adds 1/70, about 0.0143. A candidate with no
// rank has base 0 and stays at 0 whatever the later factors, pinning included.
float score_candidate(const DocumentCandidate& c, const Tuning& tuning, std::int64_t now_seconds, int mode,
                      const std::set<std::string>& pinned, const std::vector<std::string>& requested_languages) {
    float base = 0.0f;
    if (c.keyword_rank) base += 1.0f / (tuning.rrf_k + static_cast<float>(*c.keyword_rank));
    if (c.semantic_rank) base += tuning.semantic_weight / (tuning.rrf_k + static_cast<float>(*c.semantic_rank));
    if (c.graph_rank) base += tuning.graph_weight / (tuning.rrf_k + static_cast<float>(*c.graph_rank));
    const float verification = 1.0f + tuning.verified_weight * verified_level(c.verified_rank);
    const float pinned_factor = pinned.contains(c.result.doc_id) ? tuning.pinned_boost : 1.0f;
    float score = base * recency_factor(c, tuning, now_seconds);
    score *= verification;
    score *= kind_weight(c, mode);
    score *= pinned_factor;
    score *= language_factor(c.language_code, requested_languages);
    return score;
}

// Added, not multiplied, so links lift a low score proportionally more than a high one; the cap
// stops heavily linked documents from running away.
float link_bonus(float score, std::size_t link_count) {
    return score + std::min(kLinkBonusPerLink * static_cast<float>(link_count), kMaxLinkBonus);
}

float feature_multiplier(const DocumentCandidate& c) {
    float m = 1.0f;
    // Assigns m, so it has to come before the additions below. Found by both keyword and semantic
    // search, a candidate starts at 1.08. With a graph rank, semantic score 0.8, a phrase match
    // and three matched terms it reaches 1.08 + 0.04 + 0.04 + 0.06 + 0.03 = 1.25.
    if (c.keyword_rank) m = c.semantic_rank ? 1.08f : 1.0f;
    if (c.graph_rank) m += 0.04f;
    if (c.result.semantic_score) m += std::min(std::max(*c.result.semantic_score, 0.0f), 1.0f) * 0.05f;
    // Keyword scores have no upper bound; the logarithm keeps them small, a score of 9 adding only
    // about 0.023.
    if (c.keyword_score) m += std::log(1.0f + std::max(*c.keyword_score, 0.0f)) * 0.01f;
    if (c.result.phrase_match.value_or(false)) m += 0.06f;
    if (c.result.matched_terms)
        m += static_cast<float>(std::min<std::size_t>(c.result.matched_terms->size(), 4)) * 0.01f;
    return m;
}

std::set<std::string> title_words(std::string_view title) {
    std::set<std::string> words;
    add_words(words, title);
    add_words(words, fold_for_match(title));
    return words;
}

PickEntry make_pick_entry(DocumentCandidate candidate) {
    PickEntry entry{std::move(candidate), {}};
    // Reads the title from entry because candidate has been moved from by now.
    entry.title_words = title_words(entry.candidate.result.title);
    return entry;
}

// Shared words over distinct words of both titles: {alpha, beta, gamma} and {beta, gamma, delta}
// share 2 of 4, giving 0.5. The early return also keeps two empty sets from dividing zero by zero.
float title_overlap(const std::set<std::string>& a, const std::set<std::string>& b) {
    if (a.empty() || b.empty()) return 0.0f;
    std::size_t common = 0;
    for (const auto& w : a) common += b.contains(w) ? 1 : 0;
    const std::size_t all = a.size() + b.size() - common;
    return std::min(1.0f, static_cast<float>(common) / static_cast<float>(all));
}

// The four weights add up to 1. A language or entity missing on either side adds nothing, so two
// unknowns do not count as alike.
float similarity(const PickEntry& a, const PickEntry& b) {
    const auto& x = a.candidate;
    const auto& y = b.candidate;
    float s = 0.0f;
    if (x.result.doc_type == y.result.doc_type) s += 0.22f;
    if (x.language_code && y.language_code && *x.language_code == *y.language_code) s += 0.08f;
    if (x.result.top_entity_id && y.result.top_entity_id && *x.result.top_entity_id == *y.result.top_entity_id)
        s += 0.15f;
    s += 0.55f * title_overlap(a.title_words, b.title_words);
    return std::clamp(s, 0.0f, 1.0f);
}

void sort_by_score(std::vector<PickEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const PickEntry& a, const PickEntry& b) {
        return a.candidate.result.score > b.candidate.result.score;
    });
}

// Weighs relevance against the closest resemblance to any picked entry. If kRelevanceShare were
// 0.7, relevance 0.9 with penalty 0.6 would give 0.45 and lose to relevance 0.7 with no penalty,
// 0.49. A null counts switches the cap off.
std::optional<std::size_t> pick_diverse(const std::vector<PickEntry>& remaining, const std::vector<PickEntry>& picked,
                                        float normaliser, std::uint32_t cap,
                                        const std::map<std::string, std::uint32_t>* counts) {
    const float penalty_share = 1.0f - kRelevanceShare;
    std::optional<std::size_t> best;
    // Values can be negative when the penalty outweighs relevance, so starting from 0 would miss
    // them.
    float best_value = std::numeric_limits<float>::lowest();
    for (std::size_t i = 0; i < remaining.size(); ++i) {
        const auto& entry = remaining[i];
        if (counts) {
            auto found = counts->find(pick_key(entry.candidate));
            if (found != counts->end() && found->second >= cap) continue;
        }
        const float relevance = std::min(std::max(entry.candidate.result.score / normaliser, 0.0f), 1.0f);
        float penalty = 0.0f;
        for (const auto& p : picked) {
            const float s = similarity(entry, p);
            if (s > penalty) penalty = s;
        }
        const float value = kRelevanceShare * relevance - penalty_share * penalty;
        if (value > best_value) {
            best_value = value;
            best = i;
        }
    }
    return best;
}

std::vector<PickEntry> select_others(std::vector<PickEntry> others, std::size_t slots, std::uint32_t cap) {
    if (slots == 0) return {};
    // With enough slots for everyone the entries return in their given order, with neither the cap
    // nor the diversity choice applied.
    if (others.size() <= slots) return others;
    float normaliser = 0.0f;
    for (const auto& e : others) normaliser = std::max(normaliser, e.candidate.result.score);
    // Keeps pick_diverse from dividing by zero when no score is positive.
    normaliser = std::max(normaliser, FLT_EPSILON);
    std::vector<PickEntry> picks;
    std::map<std::string, std::uint32_t> counts;
    while (picks.size() < slots && !others.empty()) {
        auto found = pick_diverse(others, picks, normaliser, cap, &counts);
        // The cap is soft: once every remaining entry has reached it, a second pass ignores it so
        // that slots are not left empty.
        if (!found) found = pick_diverse(others, picks, normaliser, cap, nullptr);
        if (!found) break;
        PickEntry chosen = std::move(others[*found]);
        // Fills the gap with the last entry instead of shifting the rest, and skips moving an
        // entry onto itself. This reorders others, which decides later ties, as pick_diverse keeps
        // the first of equal values.
        if (*found != others.size() - 1) others[*found] = std::move(others.back());
        others.pop_back();
        ++counts[pick_key(chosen.candidate)];
        picks.push_back(std::move(chosen));
    }
    return picks;
}

}  // namespace lumeth::retrieval
