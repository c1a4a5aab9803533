// Handlers of the indexing jobs (IndexNote, IndexDocument, ReindexVault, EmbedChunks,
// UpdateDocumentProjectPayload) and of the document deletion job (DeleteDocument), with
// the indexing routines of each kind of document: notes, sources, outputs and think-session
// transcripts. Each job indexes exactly one version of its document and strips the keyword
// rows and vectors of the document's other versions. They run on the worker that claimed
// the job, hold no lock, and write through the indexing library; every step is safe to
// repeat. A missing document, note, source, output, session or version is success with
// nothing written.
#pragma once

#include <string>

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
// indexing::delete_document_derived_data).
JobResult run_delete_document(const WorkerContext& ctx, const DeleteDocument& job);

// The latest version of a live note: older versions lose their keyword rows and vectors,
// the latest gets chunks, keyword rows and vectors of the note's body as stored.
JobResult index_note_document(const WorkerContext& ctx, const std::string& doc_id);
// Any live document by its kind: notes as above, outputs and think sessions from their
// renderings, sources from their best text (extracted text, else description, else the
// stored text file), filling the source's language, missing title and description.
JobResult index_document(const WorkerContext& ctx, const std::string& doc_id);
// An output indexed from its rendering, kept in the document version of its latest output
// version (version 0 while it has none), rewritten in place and cleaned up when it exists.
JobResult index_output_document(const WorkerContext& ctx, const std::string& doc_id, const std::string& vault_id);
// A think session indexed from its transcript (the newest 120 messages), kept in the one
// version named by the session's transcript_version_id.
JobResult index_session_transcript(const WorkerContext& ctx, const std::string& doc_id, const std::string& vault_id);

// MIME type of a file name's extension from a fixed table of common types; empty when the
// extension is unknown.
std::string guess_mime_type(const std::string& file_name);

}  // namespace lumeth::jobs
