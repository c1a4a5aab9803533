#include "lumeth/backend/jobs/handlers/mod.h"

#include <fmt/format.h>

#include "lumeth/backend/jobs/handlers/graph_refactor.h"
#include "lumeth/backend/jobs/handlers/indexing.h"
#include "lumeth/backend/jobs/handlers/kg_extract.h"
#include "lumeth/backend/jobs/handlers/local_vault_scan.h"
#include "lumeth/backend/jobs/handlers/session_jobs.h"
#include "lumeth/backend/jobs/handlers/source_extract.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/vault_access.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::jobs {
namespace {

// One arm per variant. Overload resolution over all 24 payload types makes std::visit
// refuse to compile when an arm is missing.
struct Arms {
    const WorkerContext& ctx;
    const JobRecord& job;  // the extraction jobs write their result on its row

    JobResult operator()(const IndexNote& j) const { return handle_index_note(ctx, j); }
    JobResult operator()(const IndexDocument& j) const { return handle_index_document(ctx, j); }
    JobResult operator()(const UpdateDocumentProjectPayload& j) const {
        return handle_update_document_project_payload(ctx, j);
    }
    JobResult operator()(const ExtractEntities& j) const { return handle_extract_entities(ctx, j); }
    JobResult operator()(const VerifyRelations& j) const {
        TRY(handle_verify_relations(ctx, j));
        verify_relations_follow_up(ctx, j.doc_id);
        return {};
    }
    JobResult operator()(const EmbedChunks& j) const { return handle_embed_chunks(ctx, j); }
    JobResult operator()(const DeleteDocument& j) const { return run_delete_document(ctx, j); }
    JobResult operator()(const ParsePdf& j) const { return handle_parse_pdf(ctx, j, job.job_id); }
    JobResult operator()(const ParseDocx& j) const { return handle_parse_docx(ctx, j, job.job_id); }
    JobResult operator()(const PackageSession& j) const { return handle_package_session(ctx, j); }
    JobResult operator()(const TranscribeAudio& j) const { return handle_transcribe_audio(ctx, j, job.job_id); }
    JobResult operator()(const FetchYouTubeTranscript& j) const {
        return handle_fetch_youtube_transcript(ctx, j, job.job_id);
    }
    JobResult operator()(const ExtractImageText& j) const { return handle_extract_image_text(ctx, j, job.job_id); }
    JobResult operator()(const GenerateMemorySuggestions& j) const {
        return handle_generate_memory_suggestions(ctx, j);
    }
    JobResult operator()(const RunSessionCompounding& j) const {
        TRY(require_vault_member(*ctx.pool, j.user_id, j.vault_id));
        return handle_run_session_compounding(ctx, j);
    }
    JobResult operator()(const ReindexVault& j) const { return handle_reindex_vault(ctx, j); }
    JobResult operator()(const IngestSessionClaims& j) const {
        TRY(require_vault_member(*ctx.pool, j.user_id, j.vault_id));
        return handle_ingest_session_claims(ctx, j);
    }
    JobResult operator()(const IngestSessionClaimsDelta& j) const {
        TRY(require_vault_member(*ctx.pool, j.user_id, j.vault_id));
        return handle_ingest_session_claims_delta(ctx, j);
    }
    JobResult operator()(const GenerateSessionSummary& j) const { return handle_generate_session_summary(ctx, j); }
    JobResult operator()(const GenerateSessionBrief& j) const { return handle_generate_session_brief(ctx, j); }
    JobResult operator()(const MergeSessionGraph& j) const { return handle_merge_session_graph(ctx, j); }
    JobResult operator()(const RefactorGraph& j) const {
        TRY(require_vault_member(*ctx.pool, j.user_id, j.vault_id));
        return handle_refactor_graph(ctx, j);
    }
    JobResult operator()(const IncrementalGraphRefactor& j) const { return handle_incremental_graph_refactor(ctx, j); }
    JobResult operator()(const ScanLocalVault& j) const { return handle_scan_local_vault(ctx, j); }
};

}  // namespace

JobResult execute_job(const WorkerContext& ctx, const JobRecord& job) { return std::visit(Arms{ctx, job}, job.job_type); }

JobError handler_not_available(std::string_view job_type) {
    return JobError(fmt::format("Handler not yet available: {}", job_type));
}

JobResult require_vault_member(db::Pool& pool, const std::string& user_id, const std::string& vault_id) {
    auto member = is_vault_member(pool, user_id, vault_id);
    if (!member) return std::unexpected(JobError(std::move(member).error()));
    if (!*member)
        return std::unexpected(
            JobError(AppError::forbidden(fmt::format("User {} is not a member of vault {}", user_id, vault_id))));
    return {};
}

llm::LlmRouter job_router(const WorkerContext& ctx) {
    llm::LlmRouter router(ctx.providers, ctx.pool, ctx.jwt_secret);
    router.local_providers_enabled = ctx.local_providers_enabled;
    return router;
}

void verify_relations_follow_up(const WorkerContext& ctx, const std::string& doc_id) {
    auto vault = documents::live_document_vault(*ctx.pool, doc_id);
    if (!vault || !*vault) return;
    // One waiting refactor covers the vault: an import of many documents would otherwise
    // queue one (paid) refactor per document.
    auto waiting = has_pending_job(*ctx.pool, "IncrementalGraphRefactor", **vault);
    if (!waiting) return;
    if (*waiting) {
        // The waiting run was queued for another document: it now covers the whole vault,
        // so this document's entities are not narrowed away.
        (void)widen_waiting_graph_refactor(*ctx.pool, **vault, doc_id);
        return;
    }
    (void)enqueue_job(*ctx.pool, IncrementalGraphRefactor{**vault, doc_id}, **vault);
}

}  // namespace lumeth::jobs
