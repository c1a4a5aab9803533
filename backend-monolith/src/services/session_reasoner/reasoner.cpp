/*
 * Answers a question about a session by gathering evidence in two to four numbered steps and
 * having a language model write a synthesis. reasoning_retrieval runs a focused search and a claim
 * search, then, if the step budget allows, a tool chosen by the planner and possibly one more.
 * Each step adds a ReasoningStep with its count and uncertainty signals to the ReasonResponse,
 * which synthesize then reads as a whole. Unusable planner output falls back to a broad search and
 * an unreadable synthesis to fixed text, while a failed search, database read or synthesis call
 * ends the run with an error.
 */
#include "lumeth/backend/services/session_reasoner/reasoner.h"

#include <algorithm>

#include "lumeth/backend/services/provider_errors.h"
#include "lumeth/backend/services/retrieval/session_context.h"
#include "lumeth/backend/services/sessions/excerpt.h"
#include "lumeth/backend/services/thinking_text.h"
#include "lumeth/backend/services/trust/opinion_profile.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/prompt_guard.h"

namespace lumeth::session_reasoner {
namespace {

// Counts the newest messages, not the oldest; load_session_facts skips everything before them.
constexpr std::size_t kContextMessages = 8;
constexpr std::size_t kFocusedLimit = 8;
constexpr std::size_t kClaimTermChars = 50;
constexpr std::size_t kClaimLimit = 8;
// This and kSynthesisClaims limit only what goes into the synthesis prompt. The response keeps its
// full lists.
constexpr std::size_t kSynthesisEvidence = 12;
constexpr std::size_t kSynthesisClaims = 8;
// Applies to questions written by the model; those derived from step signals are not cut to this
// number here.
constexpr std::size_t kMaxModelQuestions = 4;

constexpr const char* kPlannerSystem = "You are a planner that returns strict JSON only.";
constexpr const char* kSynthesisSystem = "You return strict JSON only for synthesis outputs.";

struct PlannerResponse {
    // Both field names match the JSON keys that planner_message asks for, so a rename must be made
    // in the prompt as well.
    std::string tool;
    std::string input;
};
LUMETH_RECORD(PlannerResponse, tool, input)

struct SynthesisPayload {
    // Both fields mirror the JSON keys requested at the end of synthesis_message.
    std::string synthesis;
    std::vector<std::string> open_questions;
};
LUMETH_RECORD(SynthesisPayload, synthesis, open_questions)

struct SessionFacts {
    // Topic and purpose are kept as loaded, without cutting; only the context text holds shortened
    // versions.
    std::string topic;
    std::string purpose;
    std::string context;  // the session context text of the focused search
};

// Writes the signals as a quoted list for the planner prompt: two signals a and b give ["a", "b"],
// and no signals give []. The text of a signal is inserted as it is, which suits the plain
// identifiers used for steps.
std::string fmt_signals(const std::vector<std::string>& signals) {
    std::string out = "[";
    for (std::size_t i = 0; i < signals.size(); ++i) {
        if (i > 0) out += ", ";
        out += "\"" + signals[i] + "\"";
    }
    return out + "]";
}

// Offers just the two tools that plan_next_tool knows how to return. The focused and claim
// searches are not options because they have already run by then.
std::string planner_message(std::string_view question, std::string_view found) {
    return "You are a reasoning assistant. Based on the query and initial search results, decide \n"
           "the SINGLE best next search to resolve uncertainty.\n"
           "\n"
           "Query: " +
           std::string(question) +
           "\n"
           "Found so far: " +
           std::string(found) +
           "\n"
           "\n"
           "Options:\n"
           "- \"broad_search\": Search more broadly across all content types\n"
           "- \"graph_path\": Traverse the knowledge graph from key entities\n"
           "\n"
           "Respond with JSON only: {\"tool\": \"broad_search\", \"input\": \"search query here\"}\n"
           "or: {\"tool\": \"graph_path\", \"input\": \"entity1,entity2\"}";
}

// Only lays out the text. Shortening the parts and filling in placeholders such as "(none)" is
// done by synthesize beforehand.
std::string synthesis_message(const std::string& topic, const std::string& question, const std::string& evidence,
                              const std::string& claims, const std::string& opinion) {
    return "You are synthesizing research findings for a knowledge session.\n"
           "\n"
           "Session topic: " +
           topic + "\nUser's query: " + question + "\n\nEvidence found:\n" + evidence +
           "\n\nHistorical claims:\n" + claims + "\n\nOpinion profile (user's principles/beliefs):\n" + opinion +
           "\n"
           "\n"
           "Write a synthesis of 200-400 words covering:\n"
           "1. What the evidence shows about the query\n"
           "2. Key tensions or contradictions found\n"
           "3. Most important insight\n"
           "\n"
           "Then list 2-4 open questions that remain unresolved.\n"
           "\n"
           "Return JSON: {\n"
           "  \"synthesis\": \"...\",\n"
           "  \"open_questions\": [\"...\", \"...\"]\n"
           "}";
}

// The session's topic and purpose and the context text of its newest messages.
Result<SessionFacts, AppError> load_session_facts(db::Pool& pool, const VaultId& vault_id,
                                                  const SessionId& session_id) {
    auto excerpt = TRY(sessions::load_session_excerpt(pool, vault_id, session_id));
    const auto& messages = excerpt.messages;
    // The size check also prevents unsigned wraparound for short sessions. With 11 messages, first
    // is 3 and indexes 3 to 10 are used; with 5 it is 0.
    const std::size_t first = messages.size() > kContextMessages ? messages.size() - kContextMessages : 0;
    std::vector<std::string> lines;
    for (std::size_t i = first; i < messages.size(); ++i) {
        // Role labels inside the message are sanitized before the real "[role]" tag is put in
        // front, so the tag itself is left alone. The cap of 200 then covers tag and content
        // together.
        const std::string line = "[" + messages[i].role + "] " + llm::sanitize_role_labels(messages[i].content);
        lines.push_back("- " + llm::sanitize_prompt_line(line, 200));
    }
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
    // An explicit marker keeps the "Recent messages" heading from being followed by nothing when
    // the session has no messages.
    if (lines.empty()) joined = "(none)";
    SessionFacts facts;
    facts.context = "Topic: " + llm::sanitize_prompt_line(excerpt.topic, 200) +
                    "\nPurpose: " + llm::sanitize_prompt_line(excerpt.purpose, 100) + "\nRecent messages:\n" + joined;
    // The moves must come after the context text is built, since that text reads the same two
    // strings.
    facts.topic = std::move(excerpt.topic);
    facts.purpose = std::move(excerpt.purpose);
    return facts;
}

struct PlannedTool {
    std::string tool;
    std::string input;
};

// Has no error result: a failed call or an unreadable answer yields a broad search for the
// question itself, so planning problems do not stop the run.
PlannedTool plan_next_tool(const llm::LlmRouter& router, const UserId& user_id, const std::string& question,
                           const std::string& found, std::stop_token stop) {
    const PlannedTool fallback{"broad_search", question};
    auto answer = thinking::structured_call(router, user_id, kPlannerSystem, planner_message(question, found), 200,
                                            0.1f, std::move(stop));
    if (!answer) return fallback;
    auto planned = thinking::read_model_answer<PlannerResponse>(*answer);
    if (!planned) return fallback;
    const std::string_view tool = trim_white_space(planned->tool);
    // Accepts the short form "graph" as well. Any other name, including an unknown or empty one,
    // is treated as a broad search.
    const bool graph = tool == "graph_path" || tool == "graph";
    const std::string input(trim_white_space(planned->input));
    if (!input.empty()) return {graph ? "graph_path" : "broad_search", input};
    // A graph choice with blank input can still be used if key terms can be drawn from the
    // question. Without such terms the broad search fallback applies.
    if (graph) {
        if (auto terms = extract_key_terms(question)) return {"graph_path", *terms};
    }
    return fallback;
}

// Takes the outcome by value and moves its strings out, so a caller that needs tool_used later
// must copy it first. The recorded tool name is the one the outcome reports, not the one that was
// planned.
ReasoningStep step_of(std::uint32_t number, std::string input, ToolOutcome outcome) {
    return ReasoningStep{number,
                         std::move(outcome.tool_used),
                         std::move(input),
                         std::move(outcome.tool_output_summary),
                         outcome.evidence_count,
                         std::move(outcome.uncertainty_signals)};
}

struct SynthesisResult {
    std::string notes;
    std::vector<std::string> open_questions;
    // Empty when no opinion profile was passed in, which differs from a profile that has no
    // relevant statements.
    std::optional<session_snapshot::OpinionInfluence> influence;
};

// Ends in one of three kinds of notes: a fixed text when nothing was found, the model's synthesis,
// or a fixed text with counts when the answer cannot be used. Only a failed model call is returned
// as an error.
Result<SynthesisResult, AppError> synthesize(const llm::LlmRouter& router, const UserId& user_id,
                                             const SessionFacts& facts, const std::string& question,
                                             const ReasonResponse& run, const std::optional<trust::OpinionProfile>& profile,
                                             std::stop_token stop) {
    SynthesisResult result;
    std::string opinion = "(opinion profile disabled)";
    if (profile) {
        // The question is lowered once and matched against principles and preferences separately.
        // This happens before the early return below, so the influence is reported even when no
        // evidence was found.
        const std::string lowered = ascii_lower(question);
        result.influence = session_snapshot::OpinionInfluence{select_relevant_statements(lowered, profile->principles),
                                                              select_relevant_statements(lowered, profile->preferences)};
        opinion = opinion_profile_digest(*profile);
    }
    // Substitute for model questions, derived from the uncertainty signals of the recorded steps;
    // three of the exits below use it.
    const auto signal_questions = [&] { return open_questions_from_signals(run.steps); };
    // With neither evidence nor claims there is nothing to synthesize, so the model is not called.
    if (run.evidence.empty() && run.historical_claims.empty()) {
        result.notes = "No supporting evidence or historical claims were found for the query '" + question +
                       "' in session '" + facts.topic +
                       "'. Consider adding relevant notes, memories, or sources to your vault before running Deep "
                       "Reason.";
        result.open_questions = signal_questions();
        return result;
    }
    std::string evidence;
    // Takes hits in the order they were gathered, so anything after the twelfth is left out of the
    // prompt. One line looks like "- (type) title | snippet".
    for (std::size_t i = 0; i < run.evidence.size() && i < kSynthesisEvidence; ++i) {
        const auto& hit = run.evidence[i];
        if (i) evidence += "\n";
        evidence += "- (" + llm::sanitize_prompt_line(hit.doc_type, 32) + ") " +
                    llm::sanitize_prompt_line(hit.title, 160) + " | " + llm::break_delimiter_runs(hit.snippet, 180);
    }
    // Reached with an empty list when only claims were found; the claims text has the matching
    // case.
    if (run.evidence.empty()) evidence = "- (none)";
    std::string claims;
    for (std::size_t i = 0; i < run.historical_claims.size() && i < kSynthesisClaims; ++i) {
        const auto& claim = run.historical_claims[i];
        if (i) claims += "\n";
        claims += "- (" + llm::sanitize_prompt_line(claim.verification_state, 32) + ") " +
                  llm::sanitize_prompt_line(claim.statement, 400);
    }
    if (run.historical_claims.empty()) claims = "- (none)";
    const std::string message = synthesis_message(llm::sanitize_prompt_line(facts.topic, 240),
                                                  llm::sanitize_prompt_line(question, 1000), evidence, claims, opinion);
    auto answer = thinking::structured_call(router, user_id, kSynthesisSystem, message, 900, 0.2f, std::move(stop));
    if (!answer) return std::unexpected(services::app_error_from_llm(answer.error()));
    auto payload = thinking::read_model_answer<SynthesisPayload>(*answer);
    // notes is a view into payload, so payload has to stay alive until the text is copied into the
    // result.
    const std::string_view notes = payload ? trim_white_space(payload->synthesis) : std::string_view();
    // A readable answer with a blank synthesis is handled like an unreadable one, and its open
    // questions are dropped with it.
    if (payload && !notes.empty()) {
        result.notes = std::string(notes);
        for (const auto& q : payload->open_questions) {
            const std::string_view trimmed = trim_white_space(q);
            if (trimmed.empty()) continue;
            result.open_questions.emplace_back(trimmed);
            // Checked after adding, so the list ends at exactly four. Blank entries were skipped
            // before and do not use up a place.
            if (result.open_questions.size() == kMaxModelQuestions) break;
        }
        if (result.open_questions.empty()) result.open_questions = signal_questions();
        return result;
    }
    // Keeps the run usable when the synthesis is not: the notes state how much was gathered, and
    // the evidence and claims remain in the response.
    result.notes = "Evidence was gathered for topic '" + facts.topic + "' and query '" + question +
                   "', but structured synthesis parsing failed. Focused evidence count: " +
                   std::to_string(run.evidence.size()) +
                   ". Historical claims count: " + std::to_string(run.historical_claims.size()) +
                   ". Session purpose: " + facts.purpose + ".";
    result.open_questions = signal_questions();
    return result;
}

}  // namespace

// Steps run strictly one after another because later ones depend on earlier counts. TRY returns on
// the first error, so a failure in a late step discards the evidence gathered so far instead of
// returning a partial response.
Result<ReasonResponse, AppError> reasoning_retrieval(ReasonRequest request, const db::PoolHandle& pool,
                                                     const VaultId& vault_id, const UserId& user_id,
                                                     const SessionId& session_id,
                                                     const retrieval::RetrievalService& retrieval,
                                                     const llm::LlmRouter& router, std::stop_token stop) {
    // From here on the normalized input is used for the question and the step budget, not the raw
    // request.
    const auto input = TRY(normalize_reason_request(request));
    const auto facts = TRY(load_session_facts(*pool, vault_id, session_id));
    std::optional<trust::OpinionProfile> profile;
    // Without this flag the profile stays empty, and synthesize tells the model that the opinion
    // profile is disabled.
    if (input.include_opinion)
        profile = TRY(trust::build_opinion_profile(*pool, vault_id, user_id, std::nullopt, std::nullopt));

    ReasonResponse run;
    run.session_id = session_id.str();
    run.query = input.question;

    // Step 1: the focused search of the question in the session's context.
    retrieval::RetrievalRequest focused;
    focused.query = retrieval::cut_session_context(input.question);
    focused.session_context = std::string(trim_white_space(facts.context));
    focused.limit = kFocusedLimit;
    focused.include_memory = true;
    focused.include_personal_memory = false;
    auto results =
        TRY(retrieval::retrieve_session_context(retrieval, pool, vault_id.str(), std::move(focused), std::nullopt, stop));
    run.evidence = to_evidence_hits(results, "focused");
    // Counted now because run.evidence is also handed to the later tools, while step 1 and the
    // planner text must describe the focused search alone.
    const std::size_t focused_count = run.evidence.size();
    ReasoningStep first{1, "focused_search", input.question,
                        "Focused search returned " + std::to_string(focused_count) + " evidence items",
                        focused_count, {}};
    // Two hits raise the signal and three do not. It reaches the planner through the found text
    // and can later become an open question.
    if (focused_count < 3) first.uncertainty_signals.emplace_back("insufficient_focused_results");
    run.steps.push_back(std::move(first));

    // Step 2: the user's own claims that mention the question's opening.
    const std::string term(trim_white_space(take_chars(input.question, kClaimTermChars)));
    run.historical_claims = TRY(search_historical_claims(*pool, vault_id, user_id, term, kClaimLimit, false));
    const std::size_t claim_count = run.historical_claims.size();
    ReasoningStep second{2, "historical_claims", term,
                         "Historical claim search returned " + std::to_string(claim_count) + " claims", claim_count, {}};
    // Only a complete lack of claims is a signal here, unlike step 1, where fewer than three hits
    // already count as too little.
    if (claim_count == 0) second.uncertainty_signals.emplace_back("no_historical_claims_found");
    run.steps.push_back(std::move(second));

    // Step 3: the tool the planner picks; step 4: the other tool when that found little.
    if (input.step_budget >= 3) {
        // Compact status for the planner. Two hits and no claims give: step1=focused_search:2
        // results, uncertainties=["insufficient_focused_results"]; step2=historical_claims:0
        // results.
        const std::string found = "step1=focused_search:" + std::to_string(focused_count) +
                                  " results, uncertainties=" + fmt_signals(run.steps[0].uncertainty_signals) +
                                  "; step2=historical_claims:" + std::to_string(claim_count) + " results";
        const auto planned = plan_next_tool(router, user_id, input.question, found, stop);
        auto outcome = TRY(run_reasoner_tool(pool, vault_id, planned.tool, planned.input, input.question, retrieval,
                                             run.evidence, run.graph_paths, stop));
        // Name and count are read before outcome is moved into the step below; the choice of a
        // fourth step needs both.
        const std::string used = outcome.tool_used;
        const std::uint64_t count = outcome.evidence_count;
        run.steps.push_back(step_of(3, planned.input, std::move(outcome)));
        // One result from step 3 leads to a fourth step, two do not, and a budget of 3 rules it
        // out in either case.
        if (input.step_budget == 4 && count < 2) {
            PlannedTool other{"broad_search", input.question};
            // Compares with the tool that step 3 reported, not the planned one. After a graph
            // search the fourth step is a broad search for the question. After another tool it is
            // a graph search on the question's key terms, or the broad search if there are none.
            if (used != "graph_path") {
                if (auto terms = extract_key_terms(input.question)) other = {"graph_path", *terms};
            }
            auto fourth = TRY(run_reasoner_tool(pool, vault_id, other.tool, other.input, input.question, retrieval,
                                                run.evidence, run.graph_paths, stop));
            run.steps.push_back(step_of(4, other.input, std::move(fourth)));
        }
    }

    // Runs after all steps are recorded, because synthesize reads evidence, claims and step
    // signals from run.
    auto synthesis = TRY(synthesize(router, user_id, facts, input.question, run, profile, stop));
    run.opinion_influence = std::move(synthesis.influence);
    run.synthesis_notes = std::move(synthesis.notes);
    run.open_questions = std::move(synthesis.open_questions);
    run.generated_at = now_rfc3339();
    return run;
}

}  // namespace lumeth::session_reasoner
