#include "lumeth/backend/jobs/handlers/source_extract.h"

#include "lumeth/backend/jobs/handlers/mod.h"

namespace lumeth::jobs {

// Source ingestion and its extractors have not landed yet.

JobResult handle_parse_pdf(const WorkerContext&, const ParsePdf&) {
    return std::unexpected(handler_not_available("ParsePdf"));
}

JobResult handle_parse_docx(const WorkerContext&, const ParseDocx&) {
    return std::unexpected(handler_not_available("ParseDocx"));
}

JobResult handle_transcribe_audio(const WorkerContext&, const TranscribeAudio&) {
    return std::unexpected(handler_not_available("TranscribeAudio"));
}

JobResult handle_fetch_youtube_transcript(const WorkerContext&, const FetchYouTubeTranscript&) {
    return std::unexpected(handler_not_available("FetchYouTubeTranscript"));
}

JobResult handle_extract_image_text(const WorkerContext&, const ExtractImageText&) {
    return std::unexpected(handler_not_available("ExtractImageText"));
}

}  // namespace lumeth::jobs
