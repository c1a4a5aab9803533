#include "lumeth/backend/jobs/handlers/session_jobs.h"

#include <algorithm>

#include "lumeth/backend/jobs/handlers/mod.h"
#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/derived_artifacts.h"
#include "lumeth/backend/services/feature_flags.h"
#include "lumeth/backend/services/insights/overview.h"
#include "lumeth/backend/services/claims/session_claims.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/entities/session_promotion.h"
#include "lumeth/backend/services/llm_json.h"
#include "lumeth/backend/services/preferences.h"
#include "lumeth/backend/services/retrieval/records.h"
#include "lumeth/backend/services/session_compounding/synthesis.h"
#include "lumeth/backend/services/session_improvement/pipeline.h"
#include "lumeth/backend/services/session_insights/artifacts.h"
#include "lumeth/backend/services/session_insights/generation.h"
#include "lumeth/backend/services/session_insights/summary.h"
#include "lumeth/backend/services/sessions/artifacts.h"
#include "lumeth/backend/services/sessions/brief_generation.h"
#include "lumeth/backend/services/sessions/detail.h"
#include "lumeth/backend/services/sessions/graph.h"
#include "lumeth/backend/services/vault_access.h"
#include "lumeth/base/time.h"
#include "lumeth/providers/lib/prompt_guard.h"
#include "lumeth/base/unicode.h"

namespace lumeth::jobs {
namespace {

// The newest messages a summary is made from.
inline constexpr std::int32_t kSummaryMessageLimit = 100;

bool summary_json_is_valid(const std::optional<std::string>& text) {
    if (!text) return false;
    auto parsed = parse_json(*text);
    return parsed && decode_json<sessions::SessionSummary>(*parsed).has_value();
}

// The summary job's work; the caller undoes a started generation when this fails.
JobResult summarize_ended_session(const WorkerContext& ctx, const SessionId& session_id) {
    auto conn = TRY(ctx.pool->acquire());
    auto state = TRY(sessions::load_summary_job_state(*conn, session_id));
    if (!state) return std::unexpected(JobError("Session not found: " + session_id.str()));
    const bool text_present = state->output_summary && !is_blank(*state->output_summary);
    if (state->status != "ended") return {};
    if (text_present && summary_json_is_valid(state->summary_json)) {
        TRY(sessions::mark_summary_present(*conn, session_id));
        return {};
    }
    const std::int64_t user_messages = TRY(sessions::count_user_messages(*conn, session_id));
    if (user_messages <= 2 && !text_present) {
        TRY(sessions::mark_summary_skipped(*conn, session_id));
        return {};
    }
    auto user = TRY(first_vault_member(*ctx.pool, state->vault_id));
    if (!user) return std::unexpected(JobError("No user found for vault " + state->vault_id));
    const UserId user_id(*user);
    const VaultId vault_id(state->vault_id);
    TRY(sessions::set_summary_status(*conn, session_id, "generating"));
    const auto router = job_router(ctx);
    auto detail = TRY(sessions::load_session_detail(*ctx.pool, vault_id, session_id, kSummaryMessageLimit, 0));
    auto generated = TRY(session_insights::summarize_session(router, user_id, detail, ctx.stop));
    const auto& provenance = generated.provenance;
    TRY(sessions::store_job_summary(
        *conn, session_id, generated.summary_text, session_insights::session_summary_to_json(generated.summary),
        provenance ? std::optional<std::string>(provenance->provider_name) : std::nullopt,
        provenance ? std::optional<std::string>(provenance->model_id) : std::nullopt));
    (void)documents::touch_document(*conn, session_id.str(), now_rfc3339());
    if (!session_insights::generate_insight_triplet(*ctx.pool, router, vault_id, user_id, session_id, ctx.stop)) {
        (void)sessions::set_insight_status(*conn, session_id, "failed");
        return {};
    }
    TRY(sessions::set_insight_status(*conn, session_id, "done"));
    // A failed read leaves the switch on.
    const bool promote =
        preferences::switch_on(*conn, user_id, preferences::Switch::AutoPromoteSessionArtifacts).value_or(true);
    if (promote)
        (void)session_insights::save_insights_as_note(*ctx.pool, vault_id, session_id, "session_synthesis",
                                                      std::nullopt);
    return {};
}

// Model failures that pass with time: a job that meets one fails, so the runner retries it.
bool transient_llm_failure(const llm::LlmError& error) {
    using Kind = llm::LlmError::Kind;
    switch (error.kind()) {
        case Kind::Timeout:
        case Kind::RateLimited:
        case Kind::NetworkError:
        case Kind::ServiceOverloaded:
            return true;
        default:
            return false;
    }
}

// Whether the model refused the request for its length. The OpenAI-style, Anthropic and
// local clients report that as an invalid request carrying the service's own words.
bool context_length_answer(const llm::LlmError& error) {
    using Kind = llm::LlmError::Kind;
    if (error.kind() == Kind::ContextLengthExceeded) return true;
    if (error.kind() != Kind::InvalidRequest && error.kind() != Kind::ProviderError) return false;
    const std::string text = ascii_lower(error.text());
    static constexpr std::string_view kPhrases[] = {"context length", "context_length", "context window",
                                                    "context size",   "prompt is too long", "too many tokens"};
    return std::any_of(std::begin(kPhrases), std::end(kPhrases),
                       [&](std::string_view phrase) { return text.find(phrase) != std::string::npos; });
}

// --- session claims ----------------------------------------------------------------------

constexpr std::string_view kFullClaimsPrompt =
    "Analyze this conversation and extract explicit claims made by the user.\n"
    "Only extract claims the USER explicitly stated or agreed with.\n"
    "Do NOT extract assistant suggestions unless the user confirmed them.\n"
    "\n"
    "Classify each claim:\n"
    "- fact: Something stated as objectively true\n"
    "- belief: A subjective conviction or interpretation\n"
    "- principle: A guiding rule or value statement\n"
    "- preference: A personal preference or taste\n"
    "- constraint: A limitation or boundary condition\n"
    "- hypothesis: Something proposed but not yet validated\n"
    "- decision: An explicit decision or commitment\n"
    "\n"
    "Return JSON: {\n"
    "  \"claims\": [\n"
    "    {\n"
    "      \"claim_kind\": \"belief|fact|principle|...\",\n"
    "      \"statement\": \"...\",\n"
    "      \"reasoning\": \"Why this was extracted\",\n"
    "      \"confidence\": \"high|medium|low\",\n"
    "      \"evidence_snippet\": \"exact quote from conversation\"\n"
    "    }\n"
    "  ]\n"
    "}";

constexpr std::string_view kDeltaClaimsPrompt =
    "Analyze the LATEST PORTION of this conversation (not the full history) and extract\n"
    "ONLY NEW claims just made by the user in these recent messages.\n"
    "\n"
    "Focus on: new beliefs, decisions, principles, or constraints the user just expressed.\n"
    "Skip: anything already implied by earlier context.\n"
    "\n"
    "Classify: fact | belief | principle | preference | constraint | hypothesis | decision\n"
    "\n"
    "Return JSON: {\"claims\": [{\"claim_kind\": \"...\", \"statement\": \"...\", \"reasoning\": \"...\", "
    "\"confidence\": \"high|medium|low\", \"evidence_snippet\": \"...\"}]}\n"
    "Keep it minimal: 0-5 claims only. Quality over quantity.";

inline constexpr std::size_t kClaimMessageChars = 1500;
inline constexpr std::size_t kFullClaimsLimit = 50;
inline constexpr std::size_t kDeltaClaimsLimit = 5;
inline constexpr std::int64_t kDeltaWindow = 6;
// The newest messages of a full run fit this many characters, so a long session still
// fits the model's context; a context-length answer halves it once.
inline constexpr std::size_t kFullClaimsBudgetChars = 60'000;

// "[role] content" per message (content cut to 1500 characters, role labels defused),
// separated by an empty line.
std::string format_claims_transcript(const std::vector<sessions::ConversationMessage>& messages) {
    std::string out;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i) out += "\n\n";
        out += "[" + messages[i].role + "] " +
               llm::sanitize_role_labels(take_chars(messages[i].content, kClaimMessageChars));
    }
    return out;
}

// The newest messages whose capped contents fit `budget` characters, oldest first (at
// least the newest one).
std::vector<sessions::ConversationMessage> newest_within(const std::vector<sessions::ConversationMessage>& messages,
                                                         std::size_t budget) {
    std::size_t used = 0;
    std::size_t first = messages.size();
    while (first > 0) {
        const std::size_t chars = char_count(take_chars(messages[first - 1].content, kClaimMessageChars));
        if (first < messages.size() && used + chars > budget) break;
        used += chars;
        --first;
    }
    return {messages.begin() + static_cast<std::ptrdiff_t>(first), messages.end()};
}

llm::LlmRequest claims_request(std::string_view system, std::string user, std::uint32_t max_tokens,
                               float temperature) {
    llm::LlmRequest request;
    request.messages = std::vector<llm::ChatMessage>{{std::string(system), llm::ChatRole::System},
                                                     {std::move(user), llm::ChatRole::User}};
    request.max_tokens = max_tokens;
    request.temperature = temperature;
    return request;
}

// One extraction: the model's claims, the first `limit` of them stored. A model failure
// that passes with time is given back so the job fails and is retried; every other
// failure ends the extraction quietly.
Result<void, llm::LlmError> extract_and_store(const WorkerContext& ctx, const IngestSessionClaims& job,
                                              const llm::LlmRequest& request, std::size_t limit) {
    auto answer = job_router(ctx).route_generation(UserId(job.user_id), llm::TaskType::Extraction, request, ctx.stop);
    if (!answer) return std::unexpected(std::move(answer).error());
    auto claims = claims::parse_claims_response(services::strip_json_fences(answer->content));
    if (!claims) return {};
    if (claims->size() > limit) claims->resize(limit);
    (void)claims::store_session_claims(*ctx.pool, VaultId(job.vault_id), SessionId(job.session_id),
                                       UserId(job.user_id), *claims);
    return {};
}

// Phase 1 of the full run over the newest messages within the budget.
Result<void, llm::LlmError> extract_full_claims(const WorkerContext& ctx, const IngestSessionClaims& job) {
    std::vector<sessions::ConversationMessage> messages;
    {
        auto conn = ctx.pool->acquire();
        if (!conn) return {};
        auto read = sessions::conversation_messages(**conn, SessionId(job.session_id), VaultId(job.vault_id));
        if (!read) return {};
        messages = std::move(*read);
    }
    if (messages.empty()) return {};
    std::size_t budget = kFullClaimsBudgetChars;
    for (int attempt = 0;; ++attempt) {
        const std::string user = "Session ID: " + job.session_id + "\n\nConversation:\n" +
                                 format_claims_transcript(newest_within(messages, budget)) + "\n\nReturn JSON only.";
        auto done = extract_and_store(ctx, job, claims_request(kFullClaimsPrompt, user, 2000, 0.2f), kFullClaimsLimit);
        if (done || attempt > 0 || !context_length_answer(done.error())) {
            if (!done && !transient_llm_failure(done.error())) return {};
            return done;
        }
        budget /= 2;
    }
}

// Phase 2 of the full run: the insight triplet's items become claims.
void promote_session_triplet(const WorkerContext& ctx, const IngestSessionClaims& job) {
    std::optional<std::string> payload;
    {
        auto conn = ctx.pool->acquire();
        if (!conn) return;
        auto read = sessions::session_triplet_payload(**conn, SessionId(job.session_id), VaultId(job.vault_id));
        if (!read || !*read) return;
        payload = std::move(*read);
    }
    auto parsed = parse_json(*payload);
    if (!parsed) return;
    claims::TripletClaims items{claims::triplet_section_items(*parsed, "assumptions"),
                                claims::triplet_section_items(*parsed, "tensions"),
                                claims::triplet_section_items(*parsed, "next_steps")};
    if (items.assumptions.empty() && items.tensions.empty() && items.next_steps.empty()) return;
    (void)claims::promote_triplet_claims(*ctx.pool, VaultId(job.vault_id), SessionId(job.session_id),
                                         UserId(job.user_id), items);
}

}  // namespace

// Nothing to do: the job completes at once.
JobResult handle_generate_memory_suggestions(const WorkerContext&, const GenerateMemorySuggestions&) { return {}; }

// Exports the ended session as markdown (replacing an earlier export) and queues its
// indexing, extraction, claim and, behind the flag, compounding jobs, all in one
// transaction: a failure fails the job and its retry starts clean.
JobResult handle_package_session(const WorkerContext& ctx, const PackageSession& job) {
    const SessionId session_id(job.session_id);
    std::optional<std::string> markdown;
    {
        auto conn = TRY(ctx.pool->acquire());
        markdown = TRY(sessions::session_export_markdown(*conn, session_id));
    }
    if (!markdown) return {};
    auto vault = TRY(documents::live_document_vault(*ctx.pool, job.session_id));
    if (!vault) return {};
    auto user = TRY(first_vault_member(*ctx.pool, *vault));
    bool compounding = false;
    if (user) compounding = TRY(feature_flags::flag_is_enabled(*ctx.pool, feature_flags::kSessionCompounding, *user, *vault));

    Json payload = Json::object();  // members in ascending key order
    payload["content"] = std::move(*markdown);
    payload["format"] = "markdown";
    const derived_artifacts::NewArtifact artifact{
        new_uuid_v4(), job.session_id, std::nullopt, "session_export", dump_json(payload),
        std::nullopt,  std::nullopt,   now_rfc3339()};
    auto conn = TRY(ctx.pool->acquire());
    auto tx = TRY(conn->begin_immediate());
    TRY(derived_artifacts::replace_artifact(*conn, artifact));
    TRY(enqueue_job_in_tx(tx, IndexDocument{job.session_id}, *vault));
    TRY(enqueue_job_in_tx(tx, ExtractEntities{job.session_id}, *vault));
    if (user) {
        TRY(enqueue_job_in_tx(tx, IngestSessionClaims{job.session_id, *vault, *user}, *vault));
        if (compounding) TRY(enqueue_job_in_tx(tx, RunSessionCompounding{job.session_id, *vault, *user}, *vault));
    }
    TRY(tx.commit());
    return {};
}

// Runs the session's improvement pipeline without storing its bundle and, when it reasoned
// well, files one draft synthesis insight for the session (none when it has one).
JobResult handle_run_session_compounding(const WorkerContext& ctx, const RunSessionCompounding& job) {
    if (!TRY(feature_flags::flag_is_enabled(*ctx.pool, feature_flags::kSessionCompounding, job.user_id, job.vault_id)))
        return {};
    const VaultId vault_id(job.vault_id);
    const SessionId session_id(job.session_id);
    {
        auto conn = TRY(ctx.pool->acquire());
        if (TRY(insights::session_has_session_insight(*conn, vault_id, session_id))) return {};
        if (TRY(sessions::count_user_messages(*conn, session_id)) < session_compounding::kMinUserMessages) return {};
    }
    retrieval::RetrievalService service;
    service.permits = retrieval::process_retrieval_permits();
    if (ctx.embedding_store)
        service.embedding =
            retrieval::EmbeddingAccess{ctx.providers, ctx.pool, ctx.jwt_secret, ctx.local_providers_enabled};
    const auto bundle = TRY(session_improvement::run_improvement_pipeline(
        ctx.pool, vault_id, UserId(job.user_id), session_id, service, job_router(ctx), false, ctx.stop));
    if (!session_compounding::synthesis_note_allowed(bundle)) return {};
    auto session = sessions::load_session_detail(*ctx.pool, vault_id, session_id, 1, 0);
    if (!session) {
        if (session.error().kind() == AppError::Kind::NotFound) return {};
        return std::unexpected(JobError(std::move(session).error()));
    }
    TRY(session_compounding::file_session_synthesis(*ctx.pool, vault_id, session_id, session->topic, bundle));
    return {};
}

// Best effort: the conversation's claims, then the triplet's items, each stored once. Only
// a model failure that passes with time fails the job (after the promotion has run).
JobResult handle_ingest_session_claims(const WorkerContext& ctx, const IngestSessionClaims& job) {
    auto extracted = extract_full_claims(ctx, job);
    promote_session_triplet(ctx, job);
    if (!extracted) return std::unexpected(JobError(std::move(extracted).error()));
    return {};
}

// The claims of the newest six messages, at most five per run.
JobResult handle_ingest_session_claims_delta(const WorkerContext& ctx, const IngestSessionClaimsDelta& job) {
    std::vector<sessions::ConversationMessage> window;
    {
        auto conn = ctx.pool->acquire();
        if (!conn) return {};
        auto read =
            sessions::conversation_messages(**conn, SessionId(job.session_id), VaultId(job.vault_id), kDeltaWindow);
        if (!read) return {};
        window = std::move(*read);
    }
    const auto user_lines = std::count_if(window.begin(), window.end(), [](const sessions::ConversationMessage& m) {
        return m.role == "user" && !is_blank(m.content);
    });
    if (user_lines < 2) return {};
    const std::string user = "Session ID: " + job.session_id + "\n\nLatest Conversation Window (" +
                             std::to_string(window.size()) + " messages):\n" + format_claims_transcript(window) +
                             "\n\nReturn JSON only.";
    const IngestSessionClaims as_full{job.session_id, job.vault_id, job.user_id};
    auto done = extract_and_store(ctx, as_full, claims_request(kDeltaClaimsPrompt, user, 1000, 0.1f),
                                  kDeltaClaimsLimit);
    if (!done && transient_llm_failure(done.error())) return std::unexpected(JobError(std::move(done).error()));
    return {};
}

JobResult handle_generate_session_summary(const WorkerContext& ctx, const GenerateSessionSummary& job) {
    const SessionId session_id(job.session_id);
    auto done = summarize_ended_session(ctx, session_id);
    if (!done) {
        if (auto conn = ctx.pool->acquire()) (void)sessions::reset_generating_summary(**conn, session_id);
        return std::unexpected(JobError(done.error().display()));
    }
    return {};
}

// Best effort: only a failed user lookup or a model failure that passes with time fails
// the job; every other failure leaves the session without a brief.
JobResult handle_generate_session_brief(const WorkerContext& ctx, const GenerateSessionBrief& job) {
    auto user = TRY(first_vault_member(*ctx.pool, job.vault_id));
    if (!user) return {};
    auto brief = sessions::generate_session_brief(*ctx.pool, job_router(ctx), UserId(*user), SessionId(job.session_id),
                                                  VaultId(job.vault_id), ctx.stop);
    if (!brief && brief.error().llm && transient_llm_failure(*brief.error().llm))
        return std::unexpected(JobError(*brief.error().llm));
    return {};
}

// Promotes the visible part of the session's concept map into the vault's graph, unless
// the vault's user switched that off. A vault without members still promotes.
JobResult handle_merge_session_graph(const WorkerContext& ctx, const MergeSessionGraph& job) {
    const VaultId vault_id(job.vault_id);
    const SessionId session_id(job.session_id);
    if (auto user = TRY(first_vault_member(*ctx.pool, job.vault_id))) {
        auto conn = TRY(ctx.pool->acquire());
        if (!TRY(preferences::switch_on(*conn, UserId(*user), preferences::Switch::AutoCombineSessionGraph))) return {};
    }
    auto map = TRY(sessions::read_visible_session_map(*ctx.pool, vault_id, session_id));
    if (!map || map->nodes.empty()) return {};
    const bool evidence = TRY(sessions::think_session_exists(*ctx.pool, session_id));
    entities::SessionPromotion promotion{vault_id,    session_id, std::move(map->nodes), std::move(map->edges),
                                         evidence, now_rfc3339()};
    TRY(entities::promote_session_map(*ctx.pool, promotion));
    return {};
}

}  // namespace lumeth::jobs
