// Handlers of the source extraction jobs: ParsePdf and ParseDocx (text of a stored upload,
// parsed in lumeth-helper), TranscribeAudio, FetchYouTubeTranscript (captions, else the
// audio through yt-dlp and ffmpeg) and ExtractImageText. Each run first passes the gate of
// the sources service (a deleted document, or a job whose text an earlier run of it
// already stored, ends the run quietly), opens a stored file only through the file
// store's path resolution, records failures of the extraction itself on the source, and
// completes with one transaction that also writes the new version's id as the job's
// result. Run on the worker that claimed the job; stateless.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lumeth/backend/jobs/context.h"
#include "lumeth/backend/jobs/job_error.h"
#include "lumeth/domain/jobs/payload.h"

namespace lumeth::jobs {

JobResult handle_parse_pdf(const WorkerContext& ctx, const ParsePdf& job, const std::string& job_id);
JobResult handle_parse_docx(const WorkerContext& ctx, const ParseDocx& job, const std::string& job_id);
JobResult handle_transcribe_audio(const WorkerContext& ctx, const TranscribeAudio& job, const std::string& job_id);
JobResult handle_fetch_youtube_transcript(const WorkerContext& ctx, const FetchYouTubeTranscript& job,
                                          const std::string& job_id);
JobResult handle_extract_image_text(const WorkerContext& ctx, const ExtractImageText& job, const std::string& job_id);

// The audio fallback of a video without captions: yt-dlp downloads the audio into a fresh
// temporary directory (removed afterwards), ffmpeg cuts a file above 25 MiB into 600 s
// pieces, and each piece is transcribed in turn (up to 3 attempts). The transcript, or the
// failure text (every failure of the download names "yt-dlp").
Result<std::string, std::string> transcribe_youtube_audio(const WorkerContext& ctx, const std::string& video_id,
                                                          const std::string& doc_id);

// The wait before another attempt of a rate-limited piece: the service's seconds, 2 s when
// it named none, held between 1 s and 30 s.
std::chrono::seconds rate_limit_wait(std::optional<std::uint64_t> retry_after);

// The content type of an audio file by its extension, as the transcription job falls back
// to it ("application/octet-stream" when unknown).
std::string audio_type_by_extension(std::string_view file_name);

}  // namespace lumeth::jobs
