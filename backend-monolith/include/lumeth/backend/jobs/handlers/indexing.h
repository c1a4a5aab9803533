// Handlers of the indexing jobs (IndexNote, IndexDocument, ReindexVault, EmbedChunks,
// UpdateDocumentProjectPayload) and of the document deletion job (DeleteDocument). Each
// indexing job asks the indexer of the document's kind (registered by the area that owns
// the kind) which version to index, strips the keyword rows and vectors of the document's
// other versions, cleans a rewritten version up, and writes chunks, keyword rows and
// vectors through the indexing library. They run on the worker that claimed the job, hold
// no lock, and every step is safe to repeat. A missing or deleted document is success with
// nothing written.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumeth/backend/jobs/context.h"
#include "lumeth/backend/jobs/job_error.h"
#include "lumeth/domain/jobs/payload.h"

namespace lumeth::jobs {

JobResult handle_index_note(const WorkerContext& ctx, const IndexNote& job);
JobResult handle_index_document(const WorkerContext& ctx, const IndexDocument& job);
JobResult handle_reindex_vault(const WorkerContext& ctx, const ReindexVault& job);
JobResult handle_embed_chunks(const WorkerContext& ctx, const EmbedChunks& job);
JobResult handle_update_document_project_payload(const WorkerContext& ctx, const UpdateDocumentProjectPayload& job);
// DeleteDocument: removes what was derived from the document (see
// indexing::delete_document_derived_data and the clean-up hooks of every area), then runs
// the areas' after-deletion hooks (a source's stored file leaves the file store).
JobResult run_delete_document(const WorkerContext& ctx, const DeleteDocument& job);

// A live note through the note indexer (any other kind of document: nothing).
JobResult index_note_document(const WorkerContext& ctx, const std::string& doc_id);
// Any live document through the indexer of its kind.
JobResult index_document(const WorkerContext& ctx, const std::string& doc_id);

// The notes of several IndexNote jobs indexed together (one embedding request per vault,
// one write transaction: indexing::index_text_chunks_together), leaving what each job alone
// would. Jobs of the same note index its version once and share the outcome. Gives, per
// job, the outcome a run alone would have had (a vault's failed embedding call fails that
// vault's jobs only), or nothing for a job left undone (a note rewritten in place, too many
// chunks, a failure of the database), which the caller runs alone: that is always safe.
std::vector<std::optional<JobResult>> index_notes_together(const WorkerContext& ctx, std::span<const IndexNote> jobs);

}  // namespace lumeth::jobs
