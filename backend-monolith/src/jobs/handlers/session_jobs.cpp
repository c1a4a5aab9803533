#include "lumeth/backend/jobs/handlers/session_jobs.h"

#include "lumeth/backend/jobs/handlers/mod.h"
#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/derived_artifacts.h"
#include "lumeth/backend/services/feature_flags.h"
#include "lumeth/backend/services/insights/overview.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/entities/session_promotion.h"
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
#include "lumeth/base/unicode.h"

namespace lumeth::jobs {
namespace {

// Every router a session job builds follows the app's local-providers switch.
llm::LlmRouter job_router(const WorkerContext& ctx) {
    llm::LlmRouter router(ctx.providers, ctx.pool, ctx.jwt_secret);
    router.local_providers_enabled = ctx.local_providers_enabled;
    return router;
}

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

}  // namespace

// Nothing to do: the job completes at once.
JobResult handle_generate_memory_suggestions(const WorkerContext&, const GenerateMemorySuggestions&) { return {}; }

// The session subsystems have not landed yet.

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
    retrieval::RetrievalService retrieval;
    retrieval.permits = retrieval::process_retrieval_permits();
    if (ctx.embedding_store)
        retrieval.embedding =
            retrieval::EmbeddingAccess{ctx.providers, ctx.pool, ctx.jwt_secret, ctx.local_providers_enabled};
    const auto bundle = TRY(session_improvement::run_improvement_pipeline(
        ctx.pool, vault_id, UserId(job.user_id), session_id, retrieval, job_router(ctx), false, ctx.stop));
    if (!session_compounding::synthesis_note_allowed(bundle)) return {};
    auto session = sessions::load_session_detail(*ctx.pool, vault_id, session_id, 1, 0);
    if (!session) {
        if (session.error().kind() == AppError::Kind::NotFound) return {};
        return std::unexpected(JobError(std::move(session).error()));
    }
    TRY(session_compounding::file_session_synthesis(*ctx.pool, vault_id, session_id, session->topic, bundle));
    return {};
}

JobResult handle_ingest_session_claims(const WorkerContext&, const IngestSessionClaims&) {
    return std::unexpected(handler_not_available("IngestSessionClaims"));
}

JobResult handle_ingest_session_claims_delta(const WorkerContext&, const IngestSessionClaimsDelta&) {
    return std::unexpected(handler_not_available("IngestSessionClaimsDelta"));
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
    entities::SessionPromotion promotion{vault_id,
                                         session_id,
                                         std::move(map->nodes),
                                         std::move(map->edges),
                                         TRY(sessions::think_session_exists(*ctx.pool, session_id)),
                                         now_rfc3339()};
    TRY(entities::promote_session_map(*ctx.pool, promotion));
    return {};
}

}  // namespace lumeth::jobs
