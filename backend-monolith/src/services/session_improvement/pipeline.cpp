/*
 * Runs the improvement stages for one session and collects their results in a bundle.
 * gather_improvement_context loads what the stages share, and a failure there is the one error
 * that run_improvement_pipeline returns; later failures are noted in the stage status and the run
 * goes on. A StageOutcome carries a stage's status, reason and output, and the bundle takes its
 * parts from the outputs that exist. The principle stage reads the insight stage's result, so it
 * has to come after it. The last step stores the bundle as an artifact if asked to.
 */
#include "lumeth/backend/services/session_improvement/pipeline.h"

#include <unordered_set>

#include "lumeth/backend/services/derived_artifacts.h"
#include "lumeth/backend/services/session_improvement/conflict_detection.h"
#include "lumeth/backend/services/session_insights/generation.h"
#include "lumeth/backend/services/session_reasoner/reasoner.h"
#include "lumeth/backend/services/sessions/concept_map_extraction.h"
#include "lumeth/backend/services/trust/opinion_profile.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::session_improvement {
namespace {

using retrieval::EvidenceRef;

// How one stage ended, with its output when it has one.
template <typename T>
struct StageOutcome {
    std::string status;  // "ok", "partial", "failed", "skipped"
    // Holds the reason for partial and skipped as well as for failed, so a value here doesn't by
    // itself mean a failure.
    std::optional<std::string> error;
    // Set for ok and partial, empty for failed and skipped. A default-made outcome has an empty
    // status, so a stage must be assigned before entry is called.
    std::optional<T> output;

    static StageOutcome ok(T value) { return {"ok", std::nullopt, std::move(value)}; }
    static StageOutcome partial(T value, std::string warning) { return {"partial", std::move(warning), std::move(value)}; }
    static StageOutcome failed(const AppError& error) { return {"failed", stage_failure_text(error), std::nullopt}; }
    static StageOutcome skipped(std::string reason) { return {"skipped", std::move(reason), std::nullopt}; }

    StageStatus entry(std::string_view stage) const { return {std::string(stage), status, error}; }
};

ImprovementModelContext model_context() {
    ImprovementModelContext context;
    context.routing_task_types = {"structured", "chat", "extraction", "graph_extraction"};
    context.prompt_versions = Json{{"conflict", "session_conflicts_v1"},
                                   {"insight", "session_insights_v1"},
                                   {"memory", "memory_suggestions_v1"},
                                   {"synthesis", "session_reasoner_v1"}};
    return context;
}

std::vector<std::string> knowledge_gaps_of(const std::vector<session_reasoner::ReasoningStep>& steps) {
    std::vector<std::string> gaps;
    std::unordered_set<std::string> seen;
    // Gaps keep the order in which they first appear, and repeats are found by exact text. The
    // signals a, b, a give a, b, while two spellings of one gap both stay.
    for (const auto& step : steps)
        for (const auto& signal : step.uncertainty_signals)
            if (!is_blank(signal) && seen.insert(signal).second) gaps.push_back(signal);
    return gaps;
}

// The conversation window of the concept-map stage: the last 8 messages, "role: text".
std::vector<std::string> graph_window(const std::vector<sessions::SessionMessage>& messages) {
    std::vector<std::string> lines;
    // The size test keeps the unsigned subtraction from wrapping. With a window of 8, 20 messages
    // give a first of 12 and 3 messages give 0.
    const std::size_t first = messages.size() > kGraphWindowMessages ? messages.size() - kGraphWindowMessages : 0;
    for (std::size_t i = first; i < messages.size(); ++i)
        lines.push_back(messages[i].role + ": " + std::string(take_chars(messages[i].content, kGraphLineChars)));
    return lines;
}

}  // namespace

// The text ends up in the bundle, which is returned and may be stored, so the details of an
// internal error are replaced by a general sentence. Other kinds keep their own text.
std::string stage_failure_text(const AppError& error) {
    if (error.kind() == AppError::Kind::Internal) return AppError::internal("An internal error occurred").display();
    return error.display();
}

// References from pinned assumptions come first and are taken as they are, repeats included. Cards
// follow in message order, one reference per card, and the snippet names the first message that
// links to it.
std::vector<EvidenceRef> collect_evidence_references(const std::vector<sessions::PinnedAssumption>& assumptions,
                                                     const std::vector<sessions::SessionMessage>& messages) {
    std::vector<EvidenceRef> references;
    for (const auto& assumption : assumptions)
        references.insert(references.end(), assumption.evidence_refs.begin(), assumption.evidence_refs.end());
    std::unordered_set<std::string> cards;
    for (const auto& message : messages) {
        for (const auto& card_id : message.referenced_card_ids) {
            // The cap applies to cards alone, however many pinned references came before. At the
            // cap no new card could be added, so the search can end even if the next id is a
            // repeat.
            if (cards.size() >= kMaxCardReferences) return references;
            if (!cards.insert(card_id).second) continue;
            EvidenceRef ref;
            ref.source_type = "card";
            ref.source_id = card_id;
            ref.snippet_text = "Referenced card in session message " + message.message_id;
            references.push_back(std::move(ref));
        }
    }
    return references;
}

Result<ImprovementContext, AppError> gather_improvement_context(db::Pool& pool, const VaultId& vault_id,
                                                                const UserId& user_id, const SessionId& session_id) {
    // These two loads are required, and their errors are returned. The opinion profile and the
    // graph below are optional.
    auto detail = TRY(sessions::load_session_detail(pool, vault_id, session_id, kContextMessages, 0));
    auto assumptions = TRY(sessions::list_pinned_assumptions(pool, vault_id, session_id));
    ImprovementContext context;
    context.topic = std::move(detail.topic);
    context.purpose = std::move(detail.purpose);
    context.messages = std::move(detail.messages);
    // The profile is built just to learn whether it can be, then discarded; a failure reads as not
    // available. The flag later decides whether the reasoning request includes opinions.
    context.opinion_profile_available =
        trust::build_opinion_profile(pool, vault_id, user_id, std::nullopt, std::nullopt).has_value();
    // A graph that fails to load leaves the node list empty, and the run goes on.
    if (auto graph = sessions::load_session_graph_elements(pool, vault_id, session_id))
        context.graph_nodes = std::move(graph->nodes);
    // Reads context.messages, so it has to run after the messages have been moved there from
    // detail.
    context.evidence_references = collect_evidence_references(assumptions, context.messages);
    context.reasoning_query = "Session topic: " + context.topic + "\nSession purpose: " + context.purpose +
                              "\nFocus on clarifying assumptions, tensions, decisions, memory-worthy learnings, and "
                              "graphable concepts.";
    return context;
}

// Returns a bundle even when stages fail, so callers have to read stage_status to learn what
// worked. The stop token is passed on to the reasoning, insight, conflict and graph stages; this
// function doesn't test it itself.
Result<ImprovementBundle, AppError> run_improvement_pipeline(const db::PoolHandle& pool, const VaultId& vault_id,
                                                             const UserId& user_id, const SessionId& session_id,
                                                             const retrieval::RetrievalService& retrieval,
                                                             const llm::LlmRouter& router, bool persist_bundle,
                                                             std::stop_token stop) {
    ImprovementContext context = TRY(gather_improvement_context(*pool, vault_id, user_id, session_id));
    const bool has_messages = !context.messages.empty();

    // S1
    StageOutcome<bool> evidence =
        context.evidence_references.empty()
            ? StageOutcome<bool>::partial(true, "No evidence references found in pinned assumptions or message card links")
            : StageOutcome<bool>::ok(true);

    // S2
    StageOutcome<session_reasoner::ReasonResponse> reasoning;
    if (!has_messages) {
        reasoning = StageOutcome<session_reasoner::ReasonResponse>::skipped("No session messages available for reasoning");
    } else {
        session_reasoner::ReasonRequest request;
        request.query = context.reasoning_query;
        request.max_steps = 3;
        request.include_opinion = context.opinion_profile_available;
        auto result = session_reasoner::reasoning_retrieval(std::move(request), pool, vault_id, user_id, session_id,
                                                            retrieval, router, stop);
        reasoning = result ? StageOutcome<session_reasoner::ReasonResponse>::ok(std::move(*result))
                           : StageOutcome<session_reasoner::ReasonResponse>::failed(result.error());
    }

    // S3
    StageOutcome<session_insights::SessionTriplet> triplet;
    if (!has_messages) {
        triplet = StageOutcome<session_insights::SessionTriplet>::skipped(
            "No session messages available for insight extraction");
    } else {
        auto result = session_insights::generate_insight_triplet(*pool, router, vault_id, user_id, session_id, stop);
        triplet = result ? StageOutcome<session_insights::SessionTriplet>::ok(std::move(*result))
                         : StageOutcome<session_insights::SessionTriplet>::failed(result.error());
    }

    // S4
    using ConflictList = std::vector<session_conflicts::SessionConflict>;
    StageOutcome<ConflictList> conflicts;
    if (!has_messages) {
        conflicts = StageOutcome<ConflictList>::skipped("No session messages available for conflict detection");
    } else {
        // The true asks for a full review, which also compares the session's claims with one
        // another. Findings are written to the conflict table during this call, so they stay even
        // when persist_bundle is false.
        auto result = detect_session_conflicts(*pool, router, vault_id, user_id, session_id, true, stop);
        conflicts = result ? StageOutcome<ConflictList>::ok(std::move(*result))
                           : StageOutcome<ConflictList>::failed(result.error());
    }

    // S5
    const auto memory = StageOutcome<bool>::skipped("Memory suggestions generation removed");

    // S6
    StageOutcome<sessions::SessionGraphDelta> graph;
    std::vector<std::string> lines = graph_window(context.messages);
    if (lines.empty()) {
        graph = StageOutcome<sessions::SessionGraphDelta>::skipped("No recent messages available for graph extraction");
    } else {
        sessions::GraphExtractionInput input;
        input.user_id = user_id;
        input.topic = context.topic;
        input.conversation_lines = std::move(lines);
        // If the graph didn't load in gather_improvement_context, this is built from an empty node
        // list and extraction runs as for a session without a graph.
        input.existing_nodes_block = sessions::format_existing_graph_nodes(context.graph_nodes);
        for (const auto& node : context.graph_nodes) input.existing_node_ids.push_back(node.entity_id);
        input.task = llm::TaskType::GraphExtraction;
        auto result = sessions::extract_concept_map(router, input, stop);
        graph = result ? StageOutcome<sessions::SessionGraphDelta>::ok(std::move(*result))
                       : StageOutcome<sessions::SessionGraphDelta>::failed(result.error());
    }

    // S7, from S3 alone
    using PrincipleList = std::vector<session_insights::PrincipleCandidate>;
    StageOutcome<PrincipleList> principles;
    // Failed and skipped are handled before output is read, and the insight stage has no partial
    // outcome, so the last two branches can dereference it. The insight stage's reason is passed
    // on in the new text.
    if (triplet.status == "failed") {
        principles = StageOutcome<PrincipleList>::skipped("Insight stage unavailable for principle extraction: " +
                                                          triplet.error.value_or(""));
    } else if (triplet.status == "skipped") {
        principles = StageOutcome<PrincipleList>::skipped("Insight stage skipped, principle extraction skipped: " +
                                                          triplet.error.value_or(""));
    } else if (!triplet.output->principle_candidate) {
        principles = StageOutcome<PrincipleList>::skipped("No principle candidate surfaced from insight stage");
    } else {
        principles = StageOutcome<PrincipleList>::ok(PrincipleList{*triplet.output->principle_candidate});
    }

    ImprovementBundle bundle;
    // The context stage is ok at this point, as a failure there has already returned. The eight
    // entries stand in this order whatever their outcome, and the finalize step adds a ninth.
    bundle.stage_status = {StageStatus{std::string(kStageContext), "ok", std::nullopt},
                           evidence.entry(kStageEvidence),
                           reasoning.entry(kStageReasoning),
                           triplet.entry(kStageInsights),
                           conflicts.entry(kStageConflicts),
                           memory.entry(kStageMemory),
                           graph.entry(kStageGraph),
                           principles.entry(kStagePrinciples)};
    bundle.bundle_id = new_uuid_v4();
    bundle.generated_at = now_rfc3339();
    bundle.session_id = session_id.str();
    bundle.model_context = model_context();
    // A stage without output leaves its part of the bundle at its default, so an empty part can
    // mean that nothing was found or that the stage gave no result; stage_status tells them apart.
    if (reasoning.output) {
        bundle.synthesis_result.summary = reasoning.output->synthesis_notes;
        bundle.synthesis_result.reasoning_steps = reasoning.output->steps;
        bundle.follow_up_questions = reasoning.output->open_questions;
        bundle.knowledge_gaps = knowledge_gaps_of(reasoning.output->steps);
    }
    // The move has to come after the evidence stage, which tests this list for emptiness.
    bundle.evidence_references = std::move(context.evidence_references);
    if (triplet.output) {
        bundle.insight_triplet.assumptions = triplet.output->assumptions;
        bundle.insight_triplet.tensions = triplet.output->tensions;
        bundle.insight_triplet.next_steps = triplet.output->next_steps;
    }
    if (conflicts.output) bundle.conflict_findings = std::move(*conflicts.output);
    if (graph.output) bundle.graph_delta_candidates = std::move(*graph.output);
    if (principles.output) bundle.principle_note_candidates = std::move(*principles.output);

    // S8
    if (!persist_bundle) {
        // A run without persistence still gets its ninth entry, so the list has the same length on
        // each way out.
        bundle.stage_status.push_back(
            {std::string(kStageFinalize), "skipped", "Bundle persistence disabled for this run (persist_bundle=false)"});
        return bundle;
    }
    derived_artifacts::NewArtifact artifact;
    artifact.artifact_id = new_uuid_v4();
    artifact.doc_id = session_id.str();
    artifact.artifact_type = std::string(kBundleArtifactType);
    // The payload is made before the finalize entry exists, as that outcome isn't known yet. The
    // stored bundle therefore lists eight stages and the returned one nine.
    artifact.json_payload = serialize_improvement_bundle(bundle);
    artifact.created_at = now_rfc3339();
    // A failed insert doesn't lose the work: the bundle is still returned with its results. As the
    // error is made with AppError::internal, stage_failure_text puts the general sentence in the
    // entry and not the database message.
    if (auto stored = derived_artifacts::insert_artifact(*pool, artifact); !stored) {
        const AppError error = AppError::internal("Failed to persist improvement bundle: " + stored.error().message);
        bundle.stage_status.push_back({std::string(kStageFinalize), "failed", stage_failure_text(error)});
        return bundle;
    }
    bundle.stage_status.push_back({std::string(kStageFinalize), "ok", std::nullopt});
    return bundle;
}

}  // namespace lumeth::session_improvement
