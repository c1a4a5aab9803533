// The records of a session reasoner run and the pure pieces around them: the request of
// the reason route and its normalisation, the steps, evidence items, graph paths and
// historical claims a run gathers, the key terms of a question, the opinion text and the
// statements of the user's stances that bear on a question, the fixed open questions of
// the uncertainty signals, and the JSON writers of the run's lists (the step list is
// shared with the session improvement pipeline). Plain values and pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/claims/read.h"
#include "lumeth/backend/services/retrieval/records.h"
#include "lumeth/backend/services/session_snapshot/snapshot.h"
#include "lumeth/backend/services/trust/opinion_profile.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/json.h"

namespace lumeth::session_reasoner {

inline constexpr std::size_t kMaxQuestionChars = 5000;
inline constexpr std::uint32_t kDefaultStepBudget = 3;
inline constexpr std::uint32_t kMinStepBudget = 2;
inline constexpr std::uint32_t kMaxStepBudget = 4;

// The body of POST /sessions/:session_id/reason.
struct ReasonRequest {
    std::string query;
    std::optional<std::uint64_t> max_steps;
    std::optional<bool> include_opinion;
};
LUMETH_RECORD(ReasonRequest, query, max_steps, include_opinion)

// The request as a run uses it.
struct ReasonerInput {
    std::string question;  // trimmed, 1 to kMaxQuestionChars characters
    std::uint32_t step_budget = kDefaultStepBudget;
    bool include_opinion = true;
};

// BadRequest "query is required" or "query too long (max 5000 chars)".
Result<ReasonerInput, AppError> normalize_reason_request(const ReasonRequest& request);

// One executed step.
struct ReasoningStep {
    std::uint32_t step_number = 0;
    std::string tool_used;  // focused_search, historical_claims, broad_search, graph_path
    std::string tool_input;
    std::string tool_output_summary;
    std::uint64_t evidence_count = 0;
    std::vector<std::string> uncertainty_signals;
};
LUMETH_RECORD(ReasoningStep, step_number, tool_used, tool_input, tool_output_summary, evidence_count,
              uncertainty_signals)

// One evidence item of a run, from a retrieval result.
struct EvidenceHit {
    std::string doc_id;
    std::string doc_type;
    std::string title;
    std::string snippet;
    std::optional<std::string> chunk_id;
    float score = 0;
    std::string source;  // "focused" or "broad"
    std::string evidence_tier;
    std::optional<std::int64_t> created_at;
};

// One claim found by the historical-claims search, as stored.
using HistoricalClaim = claims::ClaimStatementRow;

// One relation found by the graph tool.
struct GraphPath {
    std::string from_entity;
    std::string relation_type;
    std::string to_entity;
    std::uint32_t hop_distance = 1;
    std::optional<std::string> evidence_quote;
    std::string relation_id;
};
LUMETH_RECORD(GraphPath, from_entity, relation_type, to_entity, hop_distance, evidence_quote, relation_id)

// The answer of a run.
struct ReasonResponse {
    std::string session_id;
    std::string query;
    std::vector<ReasoningStep> steps;
    std::vector<EvidenceHit> evidence;
    std::vector<GraphPath> graph_paths;
    std::vector<HistoricalClaim> historical_claims;
    std::optional<session_snapshot::OpinionInfluence> opinion_influence;
    std::string synthesis_notes;
    std::vector<std::string> open_questions;
    std::string generated_at;
};

// One EvidenceHit per result, in order, labelled with `source`.
std::vector<EvidenceHit> to_evidence_hits(const std::vector<retrieval::RetrievalResult>& results,
                                          std::string_view source);

// Up to two key terms of the question joined with ","; none when it has none.
std::optional<std::string> extract_key_terms(std::string_view question);

// The digest text of the first 10 principles, beliefs and preferences.
std::string opinion_profile_digest(const trust::OpinionProfile& profile);

// At most 3 statements of `entries` that share the most words with the ASCII-lowered
// question; the first 2 of the list when none shares any.
std::vector<std::string> select_relevant_statements(std::string_view lowered_question,
                                                    const std::vector<trust::OpinionProfileEntry>& entries);

// 3 or 4 open questions: one per known signal raised by the steps, filled up with the
// general questions.
std::vector<std::string> open_questions_from_signals(const std::vector<ReasoningStep>& steps);

// The member `name`: the array of step objects.
void serialize_reasoning_steps_field(Json& object, std::string_view name, const std::vector<ReasoningStep>& steps);
// The member "graph_paths" / "historical_claims".
void serialize_graph_paths_field(Json& object, const std::vector<GraphPath>& paths);
void serialize_historical_claims_field(Json& object, const std::vector<HistoricalClaim>& claims);
// The whole answer object, members in their fixed order.
Json reason_response_json(const ReasonResponse& response);

}  // namespace lumeth::session_reasoner
