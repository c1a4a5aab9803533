#include "lumeth/backend/jobs/handlers/indexing.h"

#include <string_view>
#include <thread>
#include <unordered_map>

#include "lumeth/backend/services/area_hooks.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/note_text.h"
#include "lumeth/domain/indexing/chunking.h"
#include "lumeth/domain/indexing/language.h"
#include "lumeth/indexing/chunks_store.h"
#include "lumeth/indexing/cleanup.h"
#include "lumeth/indexing/embeddings.h"
#include "lumeth/indexing/keyword_index.h"

namespace lumeth::jobs {
namespace {

constexpr std::size_t kReindexPageSize = 200;

const indexing::EmbeddingStore* store_of(const WorkerContext& ctx) { return ctx.embedding_store.get(); }

// Any lower error (AppError of a service, Error of the indexing library) as the job's.
template <typename T, typename E>
Result<T, JobError> job_result(Result<T, E> result) {
    if (!result) return std::unexpected(JobError(std::move(result).error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// A statement's worth of the documents service on a pooled connection of its own.
template <typename Read>
auto with_connection(db::Pool& pool, Read read) -> decltype(job_result(read(std::declval<db::Connection&>()))) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(JobError(conn.error()));
    return job_result(read(**conn));
}

// The keyword rows and vectors of every version of the document but `keep` go; their
// chunk rows stay.
JobResult strip_other_versions(const WorkerContext& ctx, const std::string& doc_id, const std::string& keep) {
    auto versions = TRY(with_connection(*ctx.pool, [&](db::Connection& c) { return documents::version_ids(c, doc_id); }));
    std::erase(versions, keep);
    if (versions.empty()) return {};
    TRY(job_result(indexing::delete_chunk_fts(*ctx.pool, versions)));
    if (const auto* store = store_of(ctx)) TRY(job_result(indexing::delete_chunk_vectors(*store, versions)));
    return {};
}

// Runs the indexer of `doc_type` on a live document and carries out its plan.
JobResult index_with(const WorkerContext& ctx, std::string_view doc_type, const std::string& doc_id,
                     const std::string& vault_id) {
    const auto& indexers = area_hooks().indexers;
    const auto indexer = indexers.find(doc_type);
    if (indexer == indexers.end()) return {};
    const IndexerContext ictx{*ctx.pool, ctx.files_dir, ctx.stop};
    auto plan = TRY(job_result(indexer->second(ictx, doc_id, vault_id)));
    if (!plan) return {};
    // An edit or a deletion while this job runs must not leave rows of text that is gone.
    plan->target.check = documents::version_state;
    TRY(strip_other_versions(ctx, doc_id, plan->target.doc_version_id));
    if (plan->rewritten)
        TRY(job_result(indexing::clean_up_version(*ctx.pool, store_of(ctx), area_hooks().cleanup, doc_id,
                                                  plan->target.doc_version_id)));
    TRY(job_result(indexing::index_text_chunks(*ctx.pool, store_of(ctx), plan->target, plan->text)));
    if (plan->after) TRY(job_result(plan->after()));
    return {};
}

Result<std::optional<documents::LiveDocument>, JobError> live_document(const WorkerContext& ctx,
                                                                       const std::string& doc_id) {
    return with_connection(*ctx.pool, [&](db::Connection& c) { return documents::find_live_document(c, doc_id); });
}

}  // namespace

JobResult index_note_document(const WorkerContext& ctx, const std::string& doc_id) {
    auto document = TRY(live_document(ctx, doc_id));
    if (!document || document->doc_type != "note") return {};
    return index_with(ctx, "note", doc_id, document->vault_id);
}

JobResult index_document(const WorkerContext& ctx, const std::string& doc_id) {
    auto document = TRY(live_document(ctx, doc_id));
    if (!document) return {};
    return index_with(ctx, document->doc_type, doc_id, document->vault_id);
}

std::vector<std::optional<JobResult>> index_notes_together(const WorkerContext& ctx, std::span<const IndexNote> jobs) {
    std::vector<std::optional<JobResult>> outcomes(jobs.size());
    const auto& indexers = area_hooks().indexers;
    const auto indexer = indexers.find("note");
    if (indexer == indexers.end()) return outcomes;
    const IndexerContext ictx{*ctx.pool, ctx.files_dir, ctx.stop};
    std::vector<indexing::ChunkIndexItem> items;
    std::vector<std::size_t> item_jobs;
    // Two jobs of one note (an edit queued while the first waited) index the same version:
    // the first does the work of both, and the other shares its outcome.
    std::unordered_map<std::string_view, std::size_t> first_of;
    std::vector<std::size_t> same_as(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        same_as[i] = first_of.try_emplace(jobs[i].doc_id, i).first->second;
        if (same_as[i] != i) continue;
        auto document = live_document(ctx, jobs[i].doc_id);
        if (!document) continue;
        if (!*document || (*document)->doc_type != "note") {
            outcomes[i] = JobResult{};  // nothing to index, as the job alone finds
            continue;
        }
        auto plan = indexer->second(ictx, jobs[i].doc_id, (*document)->vault_id);
        if (!plan) continue;
        if (!*plan) {
            outcomes[i] = JobResult{};
            continue;
        }
        // A version rewritten in place, or work after the chunks: the job alone does it.
        if ((*plan)->rewritten || (*plan)->after) continue;
        if (!strip_other_versions(ctx, jobs[i].doc_id, (*plan)->target.doc_version_id)) continue;
        (*plan)->target.check = documents::version_state;
        items.push_back(indexing::ChunkIndexItem{std::move((*plan)->target), std::move((*plan)->text)});
        item_jobs.push_back(i);
    }
    if (!items.empty()) {
        auto written = indexing::index_text_chunks_together(*ctx.pool, store_of(ctx), items);
        for (std::size_t k = 0; k < item_jobs.size(); ++k) {
            if (!written[k].written) continue;
            if (written[k].error)
                outcomes[item_jobs[k]] = JobResult(std::unexpected(JobError(*written[k].error)));
            else
                outcomes[item_jobs[k]] = JobResult{};
        }
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) outcomes[i] = outcomes[same_as[i]];
    return outcomes;
}

JobResult handle_index_note(const WorkerContext& ctx, const IndexNote& job) {
    return index_note_document(ctx, job.doc_id);
}

JobResult handle_index_document(const WorkerContext& ctx, const IndexDocument& job) {
    return index_document(ctx, job.doc_id);
}

JobResult handle_reindex_vault(const WorkerContext& ctx, const ReindexVault& job) {
    std::string cursor;
    while (true) {
        auto page = TRY(with_connection(*ctx.pool, [&](db::Connection& c) {
            return documents::live_documents_after(c, job.vault_id, cursor, kReindexPageSize);
        }));
        if (page.empty()) return {};
        for (const auto& document : page) {
            if (ctx.stop.stop_requested()) return std::unexpected(JobError("Re-index interrupted by shutdown"));
            // One document's failure does not stop the walk.
            (void)index_with(ctx, document.doc_type, document.doc_id, document.vault_id);
        }
        cursor = page.back().doc_id;
        if (page.size() < kReindexPageSize) return {};
        std::this_thread::yield();
    }
}

JobResult handle_embed_chunks(const WorkerContext& ctx, const EmbedChunks& job) {
    const auto* store = store_of(ctx);
    if (!store) return {};
    // The text of the named version (for a note, its content_ref holds that version's body),
    // as the note indexer reads it, so that the chunks and their ids are the indexed ones.
    auto version = TRY(with_connection(*ctx.pool, [&](db::Connection& c) {
        return documents::find_document_version(c, DocVersionId(job.doc_version_id));
    }));
    if (!version) return {};
    if (version->doc_type != "note") return {};
    const std::string text = notes::note_body_text(version->content_ref.value_or(""));
    if (text.empty()) return {};
    const std::string language(indexing::detect_language(text));
    const auto chunks = indexing::chunk_text(text);
    TRY(job_result(indexing::embed_document_chunks(*store, *ctx.pool, job.doc_version_id, version->vault_id,
                                                   version->doc_type, language, chunks)));
    return {};
}

JobResult handle_update_document_project_payload(const WorkerContext& ctx, const UpdateDocumentProjectPayload& job) {
    const auto* store = store_of(ctx);
    if (!store) return {};
    // The document's project as it stands is written (the payload names the same one unless
    // a later move overtook it).
    TRY(job_result(indexing::update_document_vectors_project(*store, job.doc_id)));
    return {};
}

JobResult run_delete_document(const WorkerContext& ctx, const DeleteDocument& job) {
    auto versions =
        TRY(with_connection(*ctx.pool, [&](db::Connection& c) { return documents::version_ids(c, job.doc_id); }));
    TRY(job_result(indexing::delete_document_derived_data(*ctx.pool, store_of(ctx), area_hooks().cleanup, job.doc_id,
                                                          job.vault_id, versions)));
    for (const auto& hook : area_hooks().after_deletion)
        TRY(job_result(hook(*ctx.pool, ctx.files_dir, job.doc_id, job.vault_id)));
    return {};
}

}  // namespace lumeth::jobs
