// The improvement bundle: the staged result of one improvement pipeline run over a think
// session (each stage with how it ended, and the sections the stages filled), with its one
// JSON form for storage in `derived_artifact` and for every answer. Written compact with
// every member in declaration order (free-form values with their object members in byte
// order); read from objects (any order, unknown members skipped, a repeat refused) or
// positional arrays. Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/retrieval/cards.h"
#include "lumeth/backend/services/session_conflicts.h"
#include "lumeth/backend/services/session_insights/triplet.h"
#include "lumeth/backend/services/session_reasoner/records.h"
#include "lumeth/backend/services/sessions/concept_map.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/json.h"

namespace lumeth::session_improvement {

inline constexpr std::string_view kBundleArtifactType = "session_improvement_bundle";

// The stage names, in run order.
inline constexpr std::string_view kStageContext = "S0_CONTEXT_BOOTSTRAP";
inline constexpr std::string_view kStageEvidence = "S1_EVIDENCE_FANOUT";
inline constexpr std::string_view kStageReasoning = "S2_REASONING_SYNTHESIS";
inline constexpr std::string_view kStageInsights = "S3_INSIGHT_TRIPLET";
inline constexpr std::string_view kStageConflicts = "S4_CONFLICT_DISCOVERY";
inline constexpr std::string_view kStageMemory = "S5_MEMORY_SUGGESTION_CANDIDATES";
inline constexpr std::string_view kStageGraph = "S6_GRAPH_DELTA_CANDIDATES";
inline constexpr std::string_view kStagePrinciples = "S7_PRINCIPLE_NOTE_CANDIDATES";
inline constexpr std::string_view kStageFinalize = "S8_BUNDLE_FINALIZE";

struct ImprovementModelContext {
    std::vector<std::string> routing_task_types;
    Json prompt_versions;  // free-form
};
LUMETH_RECORD(ImprovementModelContext, routing_task_types, prompt_versions)

// How one stage ended: "ok", "partial", "failed" or "skipped", with the warning, failure
// text or reason (none for "ok").
struct StageStatus {
    std::string stage;
    std::string status;
    std::optional<std::string> error;
};
LUMETH_RECORD(StageStatus, stage, status, error)

struct SynthesisResult {
    std::string summary;
    std::vector<session_reasoner::ReasoningStep> reasoning_steps;
};
LUMETH_RECORD(SynthesisResult, summary, reasoning_steps)

struct BundleSessionTriplet {
    std::vector<session_insights::SessionTripletItem> assumptions;
    std::vector<session_insights::SessionTripletItem> tensions;
    std::vector<session_insights::SessionTripletItem> next_steps;
};
LUMETH_RECORD(BundleSessionTriplet, assumptions, tensions, next_steps)

struct ImprovementBundle {
    std::string bundle_id;
    std::string session_id;
    std::string generated_at;
    ImprovementModelContext model_context;
    std::vector<StageStatus> stage_status;
    SynthesisResult synthesis_result;
    std::vector<retrieval::EvidenceRef> evidence_references;
    BundleSessionTriplet insight_triplet;
    std::vector<session_conflicts::SessionConflict> conflict_findings;
    std::vector<Json> memory_suggestion_candidates;  // free-form
    sessions::SessionGraphDelta graph_delta_candidates;
    std::vector<session_insights::PrincipleCandidate> principle_note_candidates;
    std::vector<std::string> follow_up_questions;
    std::vector<std::string> knowledge_gaps;
};
LUMETH_RECORD(ImprovementBundle, bundle_id, session_id, generated_at, model_context, stage_status, synthesis_result,
              evidence_references, insight_triplet, conflict_findings, memory_suggestion_candidates,
              graph_delta_candidates, principle_note_candidates, follow_up_questions, knowledge_gaps)

// The bundle's JSON value and text.
Json improvement_bundle_json(const ImprovementBundle& bundle);
std::string serialize_improvement_bundle(const ImprovementBundle& bundle);
// One JSON value and nothing after it but white space; the error is the reader's message.
Result<ImprovementBundle, std::string> parse_improvement_bundle(std::string_view text);

}  // namespace lumeth::session_improvement
