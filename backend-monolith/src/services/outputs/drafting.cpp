/*
 * Starts, finishes and stops the model runs that write an outline, a draft or a polished draft.
 * Each start function checks its input and gathers its material, then sets the output to
 * generating and hands prompt, stamp and a finisher factory to start_stream, which returns a
 * GenerationRun. The finisher later gets the model's answer, checks it, stores it as a new version
 * and returns the closing events. The stamp from begin_generation ties a run to its status guard,
 * its entry among the running generations and the status reset; stop_generation ends runs through
 * those entries.
 */
#include "lumeth/backend/services/outputs/drafting.h"

#include "lumeth/backend/services/outputs.h"
#include "lumeth/backend/services/outputs/drafting_text.h"
#include "lumeth/backend/services/outputs/evidence.h"
#include "lumeth/backend/services/outputs/prompts.h"
#include "lumeth/backend/services/provider_errors.h"
#include "lumeth/backend/services/session_snapshot/snapshot.h"
#include "lumeth/backend/services/sessions/excerpt.h"
#include "lumeth/backend/services/trust/opinion_digest.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::outputs {
namespace {

// These names are stored with the versions, for drafts and polishes in the metadata too. Versions
// already stored keep the old name when one changes here.
constexpr const char* kOutlinePromptVersion = "generate_outline_v1";
constexpr const char* kDraftPromptVersion = "generate_draft_v2";
constexpr const char* kPolishPromptVersion = "polish_draft_v1";

using Finished = Result<FinishedGeneration, std::string>;
// The model that serves a stream, as routing reports it (absent when the provider names none).
using ModelName = std::optional<std::string>;

// Outline, draft and polish share one token limit and differ in messages and temperature.
llm::LlmRequest chat_request(std::vector<llm::ChatMessage> messages, float temperature) {
    llm::LlmRequest request;
    request.messages = std::move(messages);
    request.max_tokens = kGenerationMaxTokens;
    request.temperature = temperature;
    return request;
}

// Starts the model's stream for an output already set to generating. From here on the guard
// puts the status back however the run ends; when no stream starts, the reset runs at once
// and the provider's failure is answered. The run can be stopped from the start, also while
// the provider is still being asked: then its stream says only that it was stopped.
Result<GenerationRun, AppError> start_stream(const DraftingDeps& deps, const UserId& user_id, const DocId& output_id,
                                             std::string stamp, llm::LlmRequest request, std::string stream_failure,
                                             const std::function<GenerationFinisher(const ModelName&)>& finisher) {
    // Created before the provider is asked, so each return below happens with the guard in place.
    // The stamp is moved away only at the very end, because the failure path still needs it for
    // the reset.
    auto guard = std::make_unique<GenerationStatusGuard>(deps.state.db, deps.state.blocking, output_id, stamp);
    // Without deps.running there is no entry, and the default stop token can't be triggered: the
    // run works, but stop_generation does not reach it.
    auto running = deps.running ? deps.running->enter(output_id, stamp) : nullptr;
    llm::LlmRouter router(deps.state.providers, deps.state.db, deps.state.jwt_secret);
    router.local_providers_enabled = deps.state.local_providers_enabled;
    auto routed = router.route_stream_generation(user_id, llm::TaskType::Chat, std::move(request),
                                                 running ? running->stop_token() : std::stop_token());
    // Tells a stop from a provider failure. When routing fails on a stopped run, no error is
    // returned; the code goes on with no model name and a null stream.
    const bool stopped = running && running->stopped();
    if (!routed && !stopped) {
        // A failure of the reset is dropped so that the caller gets the provider's error.
        static_cast<void>(reset_generation_status(*deps.state.db, output_id, stamp));
        return std::unexpected(services::app_error_from_llm(routed.error()));
    }
    const ModelName model = routed ? routed->model : ModelName();
    // The finisher needs the model name, which is known only after routing, so callers pass a
    // factory. It is called here, at most once and before start_stream returns, which is why
    // callers may hand in lambdas that refer to their locals and move out of them. The finisher it
    // makes goes into the run and has to own its data.
    GenerationRun run{deps.state.db,
                      output_id,
                      std::move(stamp),
                      model,
                      routed ? std::move(routed->receiver) : llm::LlmStream(nullptr),
                      std::move(guard),
                      std::move(stream_failure),
                      finisher(model),
                      std::move(running)};
    return run;
}

// The evidence of an outline or a draft: the picked documents when ids were sent (none for
// an empty list), else one retrieval with `limit` results.
Result<std::vector<EvidenceItem>, AppError> gather_evidence(const DraftingDeps& deps, const UserId& user_id,
                                                            const VaultId& vault_id,
                                                            const OutputWithLatestVersion& output,
                                                            const std::optional<std::vector<std::string>>& picked,
                                                            std::size_t limit) {
    // An empty but present list takes this branch too, so it does not fall back to retrieval. The
    // limit does not apply to picked documents.
    if (picked) return fetch_evidence_for_doc_ids(*deps.state.db, vault_id, *picked);
    return retrieve_draft_evidence(deps.retrieval, deps.state.db, user_id, output, limit, std::nullopt);
}

// The author's side of a draft when the request names a session of the vault: none for a
// blank id or a session that is not there; the stances, the snapshot and the triplet only
// drop out when they cannot be read.
Result<std::optional<DraftSessionContext>, AppError> session_context(db::Pool& pool, const UserId& user_id,
                                                                    const VaultId& vault_id,
                                                                    const std::optional<std::string>& session_id) {
    // Two layers in the return type: the Result carries a failure, the optional says whether there
    // is a session. start_draft_generation uses the second to pick the evidence limit as well.
    if (!session_id) return std::optional<DraftSessionContext>{};
    const std::string_view trimmed = trim_white_space(*session_id);
    if (trimmed.empty()) return std::optional<DraftSessionContext>{};
    const SessionId session{std::string(trimmed)};
    auto excerpt = sessions::load_session_excerpt(pool, vault_id, session);
    if (!excerpt) {
        // An id that leads nowhere counts as no session, so the draft is still written. Other read
        // errors stop the start before the output's status is touched.
        if (excerpt.error().kind() == AppError::Kind::NotFound) return std::optional<DraftSessionContext>{};
        return std::unexpected(std::move(excerpt).error());
    }
    DraftSessionContext context;
    context.topic = std::move(excerpt->topic);
    context.purpose = std::move(excerpt->purpose);
    context.principles =
        trust::format_opinion_digest(trust::load_opinion_digest(pool, vault_id, user_id).value_or(trust::OpinionDigest{}));
    // The first test asks whether the read worked, the second whether a snapshot exists. If either
    // fails, the tension lines keep their initial value and the draft goes on; the triplet below
    // follows the same pattern.
    if (auto snapshot = session_snapshot::load_reasoning_snapshot(pool, session); snapshot && *snapshot)
        context.tension_lines = snapshot_tension_lines((*snapshot)->tensions, (*snapshot)->open_assumptions,
                                                       (*snapshot)->candidate_thesis_hints);
    if (auto triplet = sessions::load_session_triplet(pool, session); triplet && *triplet)
        context.insight_lines = triplet_insight_lines(**triplet);
    context.transcript = sessions::format_session_transcript(excerpt->messages);
    return std::optional<DraftSessionContext>(std::move(context));
}

// The closure runs after start_outline_generation has returned, so it owns the pool handle, the
// output id and the model name instead of referring to the caller's.
GenerationFinisher outline_finisher(db::PoolHandle pool, DocId output_id, ModelName model) {
    return [pool = std::move(pool), output_id = std::move(output_id),
            model = std::move(model)](const std::string& answer) -> Finished {
        const std::string_view trimmed = trim_white_space(answer);
        if (trimmed.empty()) return std::unexpected("Empty outline response.");
        // Parsing comes before the store, so an answer that is no outline leaves no version
        // behind.
        auto outline = parse_outline_json(extract_outline_json(trimmed));
        if (!outline) return std::unexpected("Failed to parse outline. Please try again.");
        CreateVersionRequest version_request;
        version_request.outline = *outline;
        version_request.model_id = model;
        version_request.prompt_version = kOutlinePromptVersion;
        auto version = create_output_version(*pool, output_id, version_request);
        if (!version) return std::unexpected("Failed to save outline. Please try again.");
        Json done = Json::object();
        done["output_id"] = output_id.str();
        done["version_id"] = version->version_id;
        // The outline event carries the parsed outline, not the model's raw text. The version is
        // stored by now, so an outline that can't be serialised is sent as an empty list instead
        // of failing the run.
        return FinishedGeneration{version->created_at,
                                  {{"outline", outline_to_json(*outline).value_or("[]")},
                                   {"done", dump_json(done)},
                                   {"complete", "{}"}}};
    };
}

// What the draft finisher needs once the request is gone: the evidence to resolve citation
// markers, and the rest to store with the version.
struct DraftFinishing {
    std::vector<EvidenceItem> evidence;
    std::vector<std::string> warnings;
    std::vector<OutlineItem> outline;
    std::optional<std::string> session_id;  // as sent
};

// Turns the answer into a body and its citations, stores both with the outline, and sends the same
// body and citations in the done event, so the client shows what was saved.
GenerationFinisher draft_finisher(db::PoolHandle pool, DocId output_id, ModelName model, DraftFinishing finishing) {
    return [pool = std::move(pool), output_id = std::move(output_id), model = std::move(model),
            finishing = std::move(finishing)](const std::string& answer) -> Finished {
        if (is_blank(answer)) return std::unexpected("Empty draft response.");
        // Markers are read from the whole answer: a citation the model listed only in a
        // trailing section still counts.
        std::vector<Citation> citations = citations_from_markers(answer, finishing.evidence);
        std::string body = strip_citation_section(answer);
        Json metadata = Json::object();
        metadata["generated_from_session"] = finishing.session_id ? Json(*finishing.session_id) : Json(nullptr);
        metadata["prompt_version"] = kDraftPromptVersion;
        metadata["warnings"] = finishing.warnings;
        CreateVersionRequest version_request;
        // Storing the outline with the draft lets a later request without one fall back on it
        // through choose_draft_outline.
        version_request.outline = finishing.outline;
        version_request.body = body;
        version_request.citations = citations;
        version_request.model_id = model;
        version_request.prompt_version = kDraftPromptVersion;
        version_request.metadata_json = dump_json(metadata);
        auto version = create_output_version(*pool, output_id, version_request);
        if (!version) return std::unexpected("Failed to save draft. Please try again.");
        Json done = Json::object();
        // The store is finished, so body may be moved from here on.
        done["body"] = std::move(body);
        done["citations"] = citations_to_value(citations);
        done["version_id"] = version->version_id;
        done["warnings"] = finishing.warnings;
        return FinishedGeneration{version->created_at, {{"done", dump_json(done)}, {"complete", "{}"}}};
    };
}

// The draft is kept to compare its citation markers with those of the answer. Citations and
// outline go into the new version unchanged, since a polish rewrites the text alone.
struct PolishFinishing {
    std::string draft;        // trimmed
    std::string instruction;  // as sent, empty when absent
    std::vector<Citation> citations;
    std::vector<OutlineItem> outline;
};

GenerationFinisher polish_finisher(db::PoolHandle pool, DocId output_id, ModelName model, PolishFinishing finishing) {
    return [pool = std::move(pool), output_id = std::move(output_id), model = std::move(model),
            finishing = std::move(finishing)](const std::string& answer) -> Finished {
        if (is_blank(answer)) return std::unexpected("Empty polish response.");
        std::string body = strip_citation_section(answer);
        auto before = extract_citation_markers(finishing.draft);
        auto after = extract_citation_markers(body);
        // Sorting makes position irrelevant: markers 2, 1 before and 1, 2 after are equal, while
        // 1, 2 before and 1 after are not. For the answer, markers in the stripped trailing
        // section do not count. The check has to come before the store, because the new version
        // takes over the old citations, which fit the new body only when the markers match.
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        if (before != after) return std::unexpected("Polish changed citation markers. Please try again.");
        Json metadata = Json::object();
        metadata["polish_instruction"] = finishing.instruction;
        metadata["prompt_version"] = kPolishPromptVersion;
        CreateVersionRequest version_request;
        version_request.outline = finishing.outline;
        version_request.body = body;
        version_request.citations = finishing.citations;
        version_request.model_id = model;
        version_request.prompt_version = kPolishPromptVersion;
        version_request.metadata_json = dump_json(metadata);
        auto version = create_output_version(*pool, output_id, version_request);
        if (!version) return std::unexpected("Failed to save polished draft. Please try again.");
        Json done = Json::object();
        done["body"] = std::move(body);
        done["citations"] = citations_to_value(finishing.citations);
        done["version_id"] = version->version_id;
        return FinishedGeneration{version->created_at, {{"done", dump_json(done)}, {"complete", "{}"}}};
    };
}

}  // namespace

// An outline in the request wins even when it is empty: if [] is sent and the latest version has
// three items, the result is [], and start_draft_generation then refuses it. The latest version's
// outline serves when the request has none at all.
std::optional<std::vector<OutlineItem>> choose_draft_outline(const std::optional<std::vector<OutlineItem>>& requested,
                                                             const std::optional<OutputVersion>& latest) {
    if (requested) return requested;
    if (latest) return latest->outline;
    return std::nullopt;
}

Result<GenerationRun, AppError> start_outline_generation(const DraftingDeps& deps, const UserId& user_id,
                                                         const VaultId& vault_id, const DocId& output_id,
                                                         const GenerateOutlineRequest& request) {
    db::Pool& pool = *deps.state.db;
    const OutputWithLatestVersion output = TRY(load_vault_output(pool, vault_id, output_id));
    // Gathered before begin_generation, so a failure here leaves the output's status as it was.
    auto evidence =
        TRY(gather_evidence(deps, user_id, vault_id, output, request.evidence_doc_ids, kDefaultEvidenceLimit));
    // From here the output counts as generating, and the guard that puts this back is created in
    // start_stream. A step that can return early does not belong between the two; the same holds
    // for the draft and the polish.
    GenerationStart started = TRY(begin_generation(pool, output_id));
    const OutlinePrompt prompt = build_outline_prompt(output, evidence);
    return start_stream(deps, user_id, output_id, std::move(started.stamp),
                        chat_request(outline_messages(prompt), kOutlineTemperature),
                        "Generation failed. Please try again.", [&](const ModelName& model) {
                            return outline_finisher(deps.state.db, output_id, model);
                        });
}

Result<GenerationRun, AppError> start_draft_generation(const DraftingDeps& deps, const UserId& user_id,
                                                       const VaultId& vault_id, const DocId& output_id,
                                                       const GenerateDraftRequest& request) {
    db::Pool& pool = *deps.state.db;
    const OutputWithLatestVersion output = TRY(load_vault_output(pool, vault_id, output_id));
    auto outline = choose_draft_outline(request.outline, output.latest_version);
    // Covers both cases: no outline in either place, and a chosen outline without items.
    if (!outline || outline->empty())
        return std::unexpected(AppError::bad_request("Outline is required to generate a draft"));
    auto context = TRY(session_context(pool, user_id, vault_id, request.session_id));
    // Whether a session was found, not whether an id was sent, decides the limit: an unknown
    // session id gets kDraftEvidenceLimit.
    auto evidence = TRY(gather_evidence(deps, user_id, vault_id, output, request.evidence_doc_ids,
                                        context ? kDraftEvidenceLimitWithSession : kDraftEvidenceLimit));
    GenerationStart started = TRY(begin_generation(pool, output_id));
    // Warnings and messages have to be built before the moves into finishing, which take evidence
    // and outline away.
    auto warnings = section_warnings(*outline, evidence);
    auto messages = draft_messages(output, context, *outline, evidence);
    DraftFinishing finishing{std::move(evidence), std::move(warnings), std::move(*outline), request.session_id};
    return start_stream(deps, user_id, output_id, std::move(started.stamp),
                        chat_request(std::move(messages), kDraftTemperature), "Generation failed. Please try again.",
                        [&](const ModelName& model) {
                            // The move empties the enclosing function's finishing, which works
                            // because start_stream calls this factory at most once, while that
                            // local still exists.
                            return draft_finisher(deps.state.db, output_id, model, std::move(finishing));
                        });
}

Result<GenerationRun, AppError> start_polish(const DraftingDeps& deps, const UserId& user_id, const VaultId& vault_id,
                                             const DocId& output_id, const PolishDraftRequest& request) {
    db::Pool& pool = *deps.state.db;
    const OutputWithLatestVersion output = TRY(load_vault_output(pool, vault_id, output_id));
    std::string draft(trim_white_space(request.body));
    if (draft.empty()) return std::unexpected(AppError::bad_request("Draft body is required to polish a draft"));
    std::vector<Citation> citations = request.citations.value_or(std::vector<Citation>{});
    // An absent citation list counts as empty. Testing the markers here, before the status changes
    // and the model is asked, matters because the finisher later stores this same list with the
    // polished text.
    if (!citation_markers_available(draft, citations))
        return std::unexpected(
            AppError::bad_request("Draft contains citation markers that are not available for polishing"));
    std::string instruction = request.instruction.value_or("");
    GenerationStart started = TRY(begin_generation(pool, output_id));
    // Carried over into the polished version, which would otherwise leave choose_draft_outline
    // nothing to fall back on. An output without a version gets an empty outline.
    std::vector<OutlineItem> outline = output.latest_version ? output.latest_version->outline : std::vector<OutlineItem>{};
    auto messages = build_polish_messages(output, draft, instruction);
    PolishFinishing finishing{std::move(draft), std::move(instruction), std::move(citations), std::move(outline)};
    return start_stream(deps, user_id, output_id, std::move(started.stamp),
                        chat_request(std::move(messages), kPolishTemperature), "Polish failed. Please try again.",
                        [&](const ModelName& model) {
                            return polish_finisher(deps.state.db, output_id, model, std::move(finishing));
                        });
}

Result<StopGenerationResponse, AppError> stop_generation(const DraftingDeps& deps, const VaultId& vault_id,
                                                         const DocId& output_id) {
    db::Pool& pool = *deps.state.db;
    // The running generations are looked up by output id alone, so this load, which takes the
    // vault id, has to come before the stop.
    TRY(load_vault_output(pool, vault_id, output_id));
    // No connection is held here: a stop waits for a store that runs.
    const std::vector<std::string> stamps = deps.running ? deps.running->stop(output_id) : std::vector<std::string>{};
    // One reset for each stopped run, named by its stamp. A reset that fails is not reported as an
    // error; the status loaded below shows what holds.
    for (const auto& stamp : stamps) static_cast<void>(reset_generation_status(pool, output_id, stamp));
    // Loaded again because the stop and the resets may have changed the status since the first
    // load. When no run was registered, the answer says that nothing was stopped and gives the
    // current status.
    const OutputWithLatestVersion now = TRY(load_vault_output(pool, vault_id, output_id));
    return StopGenerationResponse{output_id.str(), !stamps.empty(), now.status};
}

}  // namespace lumeth::outputs
