/*
 * Holds the database-free steps of a reasoning session. A raw request is trimmed and bounded into
 * a ReasonerInput, retrieval results become evidence hits, and words or statements are picked by
 * plain text matching. Uncertainty signals that tools attach to steps are turned into open
 * questions, and the finished response is written out as JSON. Nothing here keeps state between
 * calls, so each result depends on the arguments alone.
 */
#include "lumeth/backend/services/session_reasoner/records.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "lumeth/backend/services/retrieval/cards.h"
#include "lumeth/backend/services/thinking_text.h"
#include "lumeth/backend/services/trust/opinion_digest.h"
#include "lumeth/base/unicode.h"

namespace lumeth::session_reasoner {
namespace {

constexpr std::size_t kKeyTerms = 2;
// Measured in UTF-8 bytes, not characters: "ab" is too short, while "où" takes three bytes and
// passes.
constexpr std::size_t kMinTermBytes = 3;
constexpr std::size_t kDigestEntries = 10;
constexpr std::size_t kRelevantStatements = 3;
constexpr std::size_t kFallbackStatements = 2;
constexpr std::size_t kMaxOpenQuestions = 4;

// Matched against words already lowered by ascii_lower, so entries must stay in lower case. The
// two-letter ones are also dropped earlier by kMinTermBytes.
constexpr std::array<std::string_view, 44> kStopWords = {
    "what", "when", "where", "who",  "why",  "how",   "which", "does", "do",   "is", "are",
    "was",  "were", "has",   "have", "had",  "can",   "could", "will", "would", "should", "the",
    "a",    "an",   "of",    "in",   "on",   "at",    "to",    "for",  "with", "about", "and",
    "or",   "but",  "not",   "it",   "its",  "this",  "that",  "my",   "your", "our",  "their"};

struct SignalQuestion {
    std::string_view signal;
    std::string_view question;
};
// The signal strings must equal, byte for byte, those put on the steps; broad_search and
// graph_tool emit two of them. Row order is also the order in which the questions appear.
constexpr std::array<SignalQuestion, 4> kSignalQuestions = {{
    {"insufficient_focused_results",
     "Which additional primary sources can provide direct evidence for the core query?"},
    {"weak_graph_connectivity", "Which entities are missing from the graph that would clarify causal paths?"},
    {"no_historical_claims_found",
     "Have you recorded any beliefs or principles related to this topic that could anchor the reasoning?"},
    {"limited_broad_results", "Which related areas or adjacent concepts haven't been explored yet?"},
}};
constexpr std::array<std::string_view, 3> kGeneralQuestions = {
    "What evidence would most decisively confirm or falsify the current synthesis?",
    "Where do conflicting interpretations still remain unresolved?",
    "What assumptions are being made that haven't been explicitly examined?"};

// The word without its leading and trailing characters that are not alphabetic.
std::string alphabetic_core(std::string_view word) {
    // Decoding first lets an accented or non-Latin letter be tested as one character instead of as
    // separate bytes.
    std::u32string points = thinking::code_points(word);
    std::size_t begin = 0;
    std::size_t end = points.size();
    while (begin < end && !thinking::is_alphabetic(points[begin])) ++begin;
    while (end > begin && !thinking::is_alphabetic(points[end - 1])) --end;
    // Only the ends are trimmed, so "(don't)" gives "don't". A word without letters, such as
    // "2024", moves begin up to end and gives an empty string.
    return thinking::to_utf8(std::u32string_view(points).substr(begin, end - begin));
}

std::vector<std::string> statements_of(const std::vector<trust::OpinionProfileEntry>& entries, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < entries.size() && i < n; ++i) out.push_back(entries[i].statement);
    return out;
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json evidence_json(const EvidenceHit& hit) {
    Json j = Json::object();
    j["doc_id"] = hit.doc_id;
    j["doc_type"] = hit.doc_type;
    j["title"] = hit.title;
    j["snippet"] = hit.snippet;
    j["chunk_id"] = optional_text(hit.chunk_id);
    // JSON has no number for NaN or infinity, so such a score is written as null.
    j["score"] = std::isfinite(hit.score) ? json_float32(hit.score) : Json(nullptr);
    j["source"] = hit.source;
    j["evidence_tier"] = hit.evidence_tier;
    j["created_at"] = hit.created_at ? Json(*hit.created_at) : Json(nullptr);
    return j;
}

}  // namespace

// Blank and overlong questions are refused, while an out-of-range step count is pulled into range
// instead. The length limit applies after trimming, so surrounding white space does not count
// against it.
Result<ReasonerInput, AppError> normalize_reason_request(const ReasonRequest& request) {
    const std::string_view question = trim_white_space(request.query);
    if (question.empty()) return std::unexpected(AppError::bad_request("query is required"));
    if (char_count(question) > kMaxQuestionChars)
        return std::unexpected(AppError::bad_request("query too long (max 5000 chars)"));
    ReasonerInput input;
    input.question = std::string(question);
    // The clamp works on 64 bits before the narrowing cast. A value such as 4294967297 therefore
    // ends at kMaxStepBudget, where casting first would wrap it to 1.
    input.step_budget = request.max_steps
                            ? static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*request.max_steps, kMinStepBudget,
                                                                                   kMaxStepBudget))
                            : kDefaultStepBudget;
    input.include_opinion = request.include_opinion.value_or(true);
    return input;
}

// Keeps the order of the results and stamps the same source label on each hit. The tier is worked
// out here from the document, note and inner source types, not taken from the result.
std::vector<EvidenceHit> to_evidence_hits(const std::vector<retrieval::RetrievalResult>& results,
                                          std::string_view source) {
    std::vector<EvidenceHit> hits;
    hits.reserve(results.size());
    for (const auto& r : results) {
        hits.push_back(EvidenceHit{r.doc_id, r.doc_type, r.title, r.snippet, r.chunk_id, r.score, std::string(source),
                                   retrieval::classify_evidence_tier(r.doc_type, r.note_type, r.source_type_inner).tier,
                                   r.created_at});
    }
    return hits;
}

// Takes the first kKeyTerms words whose alphabetic core is long enough and not a stop word, and
// gives nullopt if there are none. "How does sleep affect memory" skips two stop words and returns
// "sleep,affect" without reaching "memory". The comma matches the separator graph_tool splits its
// input on.
std::optional<std::string> extract_key_terms(std::string_view question) {
    std::vector<std::string> terms;
    for (const auto& word : thinking::split_white_space(question)) {
        const std::string core = alphabetic_core(word);
        if (core.size() < kMinTermBytes) continue;
        const std::string lowered = ascii_lower(core);
        if (std::find(kStopWords.begin(), kStopWords.end(), lowered) != kStopWords.end()) continue;
        terms.push_back(word);
        if (terms.size() == kKeyTerms) break;
    }
    if (terms.empty()) return std::nullopt;
    std::string joined = terms[0];
    for (std::size_t i = 1; i < terms.size(); ++i) joined += "," + terms[i];
    return joined;
}

// Each group is cut to its first kDigestEntries statements, so the order of the profile decides
// what is kept.
std::string opinion_profile_digest(const trust::OpinionProfile& profile) {
    trust::OpinionDigest digest{statements_of(profile.principles, kDigestEntries),
                                statements_of(profile.beliefs, kDigestEntries),
                                statements_of(profile.preferences, kDigestEntries)};
    return trust::format_opinion_digest(digest);
}

// The question must already be in lower case, because only the statements are lowered here. A
// statement scores one point for each question word found anywhere inside it: "deep work" gives
// "Deep work beats meetings" a score of 2, and "art" would also match "start".
std::vector<std::string> select_relevant_statements(std::string_view lowered_question,
                                                    const std::vector<trust::OpinionProfileEntry>& entries) {
    std::vector<std::string> words;
    for (auto& word : thinking::split_white_space(lowered_question))
        if (word.size() >= kMinTermBytes) words.push_back(std::move(word));
    std::vector<std::pair<std::size_t, std::size_t>> scored;  // (score, index)
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string statement = ascii_lower(entries[i].statement);
        std::size_t score = 0;
        for (const auto& word : words)
            if (statement.find(word) != std::string::npos) ++score;
        scored.emplace_back(score, i);
    }
    // A stable sort keeps equally scored statements in their profile order.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    for (const auto& [score, index] : scored) {
        // Scores are descending by now, so the first zero means no later statement matches either.
        if (score == 0 || out.size() == kRelevantStatements) break;
        out.push_back(entries[index].statement);
    }
    // With no match at all the first few statements are used, so the result is empty only when
    // entries is empty.
    if (out.empty()) return statements_of(entries, kFallbackStatements);
    return out;
}

// A signal yields its question once, however many steps raised it. General questions then fill the
// list up to kMaxOpenQuestions: one raised signal leaves room for all three, two leave room for
// two, and four leave none.
std::vector<std::string> open_questions_from_signals(const std::vector<ReasoningStep>& steps) {
    std::vector<std::string> questions;
    for (const auto& row : kSignalQuestions) {
        const bool raised = std::any_of(steps.begin(), steps.end(), [&](const ReasoningStep& step) {
            return std::find(step.uncertainty_signals.begin(), step.uncertainty_signals.end(), row.signal) !=
                   step.uncertainty_signals.end();
        });
        if (raised) questions.emplace_back(row.question);
    }
    for (const auto general : kGeneralQuestions) {
        if (questions.size() >= kMaxOpenQuestions) break;
        questions.emplace_back(general);
    }
    return questions;
}

void serialize_reasoning_steps_field(Json& object, std::string_view name, const std::vector<ReasoningStep>& steps) {
    object[std::string(name)] = encode_json(steps);
}

void serialize_graph_paths_field(Json& object, const std::vector<GraphPath>& paths) {
    object["graph_paths"] = encode_json(paths);
}

void serialize_historical_claims_field(Json& object, const std::vector<HistoricalClaim>& claims) {
    object["historical_claims"] = encode_json(claims);
}

// Evidence goes through evidence_json, which handles absent fields and non-finite scores, while
// the other lists use encode_json directly. The opinion influence key is written even when there
// is no value, as null.
Json reason_response_json(const ReasonResponse& response) {
    Json j = Json::object();
    j["session_id"] = response.session_id;
    j["query"] = response.query;
    serialize_reasoning_steps_field(j, "steps", response.steps);
    Json evidence = Json::array();
    for (const auto& hit : response.evidence) evidence.push_back(evidence_json(hit));
    j["evidence"] = std::move(evidence);
    serialize_graph_paths_field(j, response.graph_paths);
    serialize_historical_claims_field(j, response.historical_claims);
    session_snapshot::write_opinion_influence_field(j, response.opinion_influence);
    j["synthesis_notes"] = response.synthesis_notes;
    j["open_questions"] = response.open_questions;
    j["generated_at"] = response.generated_at;
    return j;
}

}  // namespace lumeth::session_reasoner
