// Handlers of the source extraction jobs: ParsePdf and ParseDocx (text of a stored upload),
// TranscribeAudio, FetchYouTubeTranscript and ExtractImageText. Run on the worker that
// claimed the job; blocking extraction goes to the blocking pool.
#pragma once

#include "lumeth/backend/jobs/context.h"
#include "lumeth/backend/jobs/job_error.h"
#include "lumeth/domain/jobs/payload.h"

namespace lumeth::jobs {

JobResult handle_parse_pdf(const WorkerContext& ctx, const ParsePdf& job);
JobResult handle_parse_docx(const WorkerContext& ctx, const ParseDocx& job);
JobResult handle_transcribe_audio(const WorkerContext& ctx, const TranscribeAudio& job);
JobResult handle_fetch_youtube_transcript(const WorkerContext& ctx, const FetchYouTubeTranscript& job);
JobResult handle_extract_image_text(const WorkerContext& ctx, const ExtractImageText& job);

}  // namespace lumeth::jobs
