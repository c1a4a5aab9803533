/*
 * Turns stored PDFs, DOCX files, images, audio files and YouTube videos into text for their source
 * document, one handler per kind of job. A handler first asks the run gate, then obtains the text
 * with a parser, an outside program or a web service, and hands it to complete, which stores it or
 * records an empty status. Failures go two ways: a JobError fails the job itself, while a verdict
 * on the input is written to the document through record and the job counts as done. The worker
 * context supplies the database pool, the file store, the provider settings and the stop token
 * that long calls watch. Shutdown is checked before a general failure is recorded, so that an
 * interrupted run does not leave a lasting verdict.
 */
#include "lumeth/backend/jobs/handlers/source_extract.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lumeth/backend/credential_resolver/credential_resolver.h"
#include "lumeth/backend/services/extraction_helper.h"
#include "lumeth/backend/services/image_text.h"
#include "lumeth/backend/services/media_signatures.h"
#include "lumeth/backend/services/sources.h"
#include "lumeth/backend/services/sources_extraction.h"
#include "lumeth/backend/services/whisper.h"
#include "lumeth/backend/services/youtube.h"
#include "lumeth/backend/services/youtube_captions.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/unicode.h"
#include "lumeth/indexing/stored_text_files.h"

namespace lumeth::jobs {
namespace {

namespace fs = std::filesystem;
using sources::RunGate;

// 20 * 1024 * 1024 bytes, or 20 MiB. The check uses a strict comparison, so a PDF of exactly this
// size is still parsed.
constexpr std::uint64_t kMaxPdfBytes = 20'971'520;
constexpr std::string_view kMissingFile = "File path not found for source document";
// Length of one cut of a long recording, given to ffmpeg as "600". A recording of 25 minutes
// becomes pieces of about 10, 10 and 5 minutes.
constexpr std::chrono::seconds kPieceSeconds{600};
// Counts the first try as well, so a piece is waited for at most twice.
constexpr int kPieceAttempts = 3;

// The worker's settings as the key lookup reads them.
AppState key_state(const WorkerContext& ctx) {
    AppState state;
    state.jwt_secret = ctx.jwt_secret;
    state.files_dir = ctx.files_dir;
    state.db = ctx.pool;
    state.providers = ctx.providers;
    state.local_providers_enabled = ctx.local_providers_enabled;
    return state;
}

// False when the run ends here without work: the document is gone, or an earlier run of
// this job stored its text already.
Result<bool, JobError> passes_gate(const WorkerContext& ctx, const std::string& job_id, const std::string& doc_id) {
    auto gate = sources::extraction_run_gate(*ctx.pool, job_id, doc_id);
    if (!gate) return std::unexpected(JobError(std::move(gate).error()));
    // Every outcome other than Proceed becomes false, and the handlers answer that with an empty
    // success. Only a failed gate query fails the job.
    return *gate == RunGate::Proceed;
}

// The stored file of a payload, resolved inside the file store; a path that leads outside
// it fails the job like a missing one would (with its own text).
Result<fs::path, JobError> stored_file(const WorkerContext& ctx, const std::string& file_path) {
    auto resolved = indexing::resolve_stored_file_path(ctx.files_dir, file_path);
    if (resolved) return std::move(*resolved);
    // Both kinds of path error fail the job and leave the document's status untouched. They differ
    // in the text alone.
    if (resolved.error().kind == indexing::StoredPathError::Kind::NotFound)
        return std::unexpected(JobError(std::string(kMissingFile)));
    return std::unexpected(JobError(resolved.error().message));
}

// A failure that came from the stop at shutdown (a cancelled program or request) is no
// verdict on the file: the job fails for now and runs again after the next start.
JobResult stopped_at_shutdown(const WorkerContext& ctx) {
    // Without a stop request this is a success, so a handler can put it in a TRY just before it
    // records a failure. Called after the recording, it would come too late: the document would
    // already carry the verdict.
    if (ctx.stop.stop_requested())
        return std::unexpected(JobError(std::string("Extraction stopped: the backend is shutting down")));
    return {};
}

// Writes a status, with an optional error text, on the document. Recording a failed extraction is
// still a success for the job; only a failed database write comes back as a JobError.
JobResult record(const WorkerContext& ctx, const std::string& doc_id, std::string_view status,
                 std::optional<std::string> error = std::nullopt) {
    auto done = sources::set_source_extraction_status(*ctx.pool, doc_id, status, error);
    if (!done) return std::unexpected(JobError(std::move(done).error()));
    return {};
}

// The text completion: white space only ends with `empty_status`, anything else is stored.
JobResult complete(const WorkerContext& ctx, const std::string& job_id, const std::string& doc_id, std::string text,
                   std::string_view empty_status, std::optional<std::string> language = std::nullopt) {
    // Tested before storing, so blank text leaves just the status behind and a detected language
    // is dropped with it.
    if (is_blank(text)) return record(ctx, doc_id, empty_status);
    auto stored = sources::store_extracted_text(*ctx.pool, {job_id, doc_id, std::move(text), std::move(language)});
    if (!stored) return std::unexpected(JobError(std::move(stored).error()));
    return {};
}

// Shared end of the PDF and DOCX handlers. An error of parse_document itself fails the job, while
// a ParseFailure inside a successful result is a finding about the file and is recorded on the
// document.
JobResult parse_stored_document(const WorkerContext& ctx, const std::string& job_id, const std::string& doc_id,
                                const fs::path& path, extraction::DocumentKind kind) {
    auto parsed = extraction::parse_document(kind, path, ctx.stop);
    if (!parsed) return std::unexpected(JobError(parsed.error()));
    if (const auto* failure = std::get_if<extraction::ParseFailure>(&*parsed))
        return record(ctx, doc_id, "extraction_failed", failure->message);
    std::string text = std::move(std::get<extraction::ParsedText>(*parsed).text);
    // Only PDF text is normalized, and this happens before complete tests for blank text, so the
    // test sees the text that would be stored.
    if (kind == extraction::DocumentKind::Pdf) text = sources::normalize_extracted_text(text);
    return complete(ctx, job_id, doc_id, std::move(text), "no_text_content");
}

// Reads in binary mode, so the bytes arrive unchanged. An empty file gives an empty string, not an
// error.
Result<std::string, std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::string(std::strerror(errno)));
    return bytes;
}

// Sleeps `d` unless the worker is asked to stop first.
void pause(const std::stop_token& stop, std::chrono::milliseconds d) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // The predicate is never true and nothing notifies the variable, so a spurious wakeup goes
    // back to waiting. The wait ends when the time is up or a stop is requested; a token already
    // stopped returns at once.
    cv.wait_for(lock, stop, d, [] { return false; });
}

// --- audio ----------------------------------------------------------------------------------

Result<whisper::VerboseResponse, whisper::WhisperError> transcribe_audio_file(const whisper::WhisperClient& client,
                                                                             const fs::path& path,
                                                                             std::stop_token stop) {
    using whisper::WhisperError;
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::unexpected(WhisperError::file_not_found(path.string()));
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(WhisperError::io_error(ec.message()));
    // Compared before any content is loaded, so an oversized recording never fills memory. A file
    // exactly at the limit passes.
    if (size > client.max_file_size) return std::unexpected(WhisperError::file_too_large(size, client.max_file_size));

    const std::string raw_name = path.filename().string();
    // The type found in the leading bytes takes precedence over the one the file name suggests. If
    // the file cannot be opened here the value stays empty, and the full read further down reports
    // the error.
    std::optional<std::string> sniffed;
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::string head(media::kSniffBytes, '\0');
            in.read(head.data(), static_cast<std::streamsize>(head.size()));
            // A file shorter than the buffer makes read fail, yet gcount still tells how much
            // arrived. Cutting the buffer to that count keeps the zero padding away from the type
            // detection.
            head.resize(static_cast<std::size_t>(in.gcount()));
            if (auto type = media::sniff_media_type(head)) sniffed = std::string(*type);
        }
    }
    // A name that is not valid UTF-8 is replaced for the upload. The type lookup below still works
    // on the raw name, so a usable extension is not lost with it.
    const std::string file_name = is_valid_utf8(raw_name) ? raw_name : std::string(whisper::kFallbackFileName);
    whisper::AudioForm form = whisper::audio_form(sniffed.value_or(audio_type_by_extension(raw_name)), file_name);
    // Tests the type held by the form, which is the same one sent with the request, and does so
    // before the whole file is read.
    if (!whisper::is_supported_audio_type(form.content_type))
        return std::unexpected(WhisperError::unsupported_format(form.content_type));
    auto bytes = read_whole_file(path);
    if (!bytes) return std::unexpected(WhisperError::io_error(bytes.error()));
    return whisper::whisper_transcribe(client, std::move(*bytes), form.file_name, form.content_type, stop);
}

// --- YouTube audio --------------------------------------------------------------------------

// A fresh directory in the system's temporary location, removed with its contents.
class TempDirectory {
public:
    // The X characters are overwritten in place by mkdtemp, so the string must be writable and
    // holds the real directory path after the call.
    static Result<TempDirectory, std::string> create() {
        std::string pattern = (fs::temp_directory_path() / "lumeth-youtube-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return std::unexpected(std::string(std::strerror(errno)));
        return TempDirectory(fs::path(pattern));
    }
    // Emptying the source leaves a single owner. Otherwise the temporary that create returns
    // through would delete the directory in its destructor while the caller still uses it.
    // Declaring this move also removes the implicit copy.
    TempDirectory(TempDirectory&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    ~TempDirectory() {
        // An empty path marks a moved-from object, which owns nothing.
        if (path_.empty()) return;
        std::error_code ec;
        // The error_code form keeps a filesystem error from being thrown out of the destructor; a
        // failed removal is ignored.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    explicit TempDirectory(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// A file inside the temporary directory, usable only as long as the TempDirectory that holds it.
// The extension has no leading dot, so callers add one when they build names.
struct DownloadedAudio {
    fs::path path;
    std::string extension;
    std::string content_type;
};

// Picks extension and content type for a downloaded file. Without a usable extension it assumes
// mp3, the format requested from yt-dlp. An extension not in the table is kept but labelled
// audio/mpeg: "aac" gives "aac" and "audio/mpeg".
std::pair<std::string, std::string> youtube_audio_type(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto extension = sources::file_extension(name);
    if (!extension || extension->empty() || !is_valid_utf8(*extension)) return {"mp3", "audio/mpeg"};
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {"mp3", "audio/mpeg"}, {"m4a", "audio/m4a"}, {"ogg", "audio/ogg"},   {"opus", "audio/ogg"},
        {"wav", "audio/wav"},  {"webm", "audio/webm"}, {"flac", "audio/flac"},
    };
    for (const auto& [ext, type] : kTypes)
        if (*extension == ext) return {*extension, std::string(type)};
    return {*extension, "audio/mpeg"};
}

Result<DownloadedAudio, std::string> download_audio(const WorkerContext& ctx, const fs::path& dir,
                                                    const std::string& video_id) {
    // yt-dlp fills in %(ext)s itself. With the mp3 conversion, an id "abc" should end up as
    // "abc.mp3" in the directory, which is the name looked for first below.
    const std::vector<std::string> args = {
        "-x", "--audio-format", "mp3", "--audio-quality", "5", "-o",
        sanitize_utf8((dir / (video_id + ".%(ext)s")).string()), youtube::watch_page_url(video_id)};
    const auto limits = extraction::download_limits();
    auto run = extraction::run_program("yt-dlp", args, limits, ctx.stop);
    // The program name in these messages matters to handle_fetch_youtube_transcript, which
    // searches the error text for "yt-dlp" to choose the document's status. Rewording a message
    // can change that status.
    if (!run) return std::unexpected("yt-dlp not available: " + run.error().message);
    // Cancellation and timeout are tested ahead of the general failure, so each gets its own
    // message and not just the program's error output.
    if (run->cancelled) return std::unexpected(std::string("yt-dlp failed: stopped at shutdown"));
    if (run->timed_out)
        return std::unexpected(fmt::format("yt-dlp failed: no result within {} s",
                                           std::chrono::duration_cast<std::chrono::seconds>(limits.timeout).count()));
    if (!run->succeeded()) return std::unexpected("yt-dlp failed: " + sanitize_utf8(run->err));

    fs::path audio = dir / (video_id + ".mp3");
    std::error_code ec;
    if (!fs::exists(audio, ec)) {
        // Cleared so that an empty path after the search means no file was found. The search
        // accepts the first entry whose name starts with the video id, whatever its extension.
        audio.clear();
        fs::directory_iterator it(dir, ec);
        if (ec) return std::unexpected("Failed to read temp dir: " + ec.message());
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return std::unexpected("Failed to read dir entry: " + ec.message());
            if (it->path().filename().string().starts_with(video_id)) {
                audio = it->path();
                break;
            }
        }
        // A failed increment turns the iterator into the end iterator, which leaves the loop
        // before the check inside it can run. This check catches that case; without it, a read
        // error would look like a missing audio file.
        if (ec) return std::unexpected("Failed to read dir entry: " + ec.message());
        if (audio.empty()) return std::unexpected(std::string("yt-dlp produced no audio file"));
    }
    auto [extension, type] = youtube_audio_type(audio);
    return DownloadedAudio{audio, extension, type};
}

// The pieces of a long file, in time order; each transcribed with up to three attempts.
Result<std::string, std::string> transcribe_pieces(const WorkerContext& ctx, const whisper::WhisperClient& client,
                                                   const fs::path& dir, const DownloadedAudio& audio,
                                                   std::uint64_t size, const std::string& video_id) {
    using Kind = whisper::WhisperError::Kind;
    // Placed inside the temporary directory, so the pieces are removed together with the download.
    const fs::path chunks = dir / "chunks";
    std::error_code ec;
    fs::create_directory(chunks, ec);
    if (ec) return std::unexpected("Failed to create chunk dir: " + ec.message());
    // Copying the stream cuts without encoding again, so each piece keeps the format of the
    // download, and its extension and content type still apply.
    const std::vector<std::string> args = {
        "-i",   sanitize_utf8(audio.path.string()), "-f", "segment", "-segment_time", std::to_string(kPieceSeconds.count()),
        "-c",   "copy", sanitize_utf8((chunks / ("chunk_%03d." + audio.extension)).string())};
    auto run = extraction::run_program("ffmpeg", args, extraction::cutting_limits(), ctx.stop);
    // A program that cannot be started and one that fails give the same message, which names the
    // size and the limit that made cutting necessary.
    if (!run || !run->succeeded())
        return std::unexpected(fmt::format(
            "Audio file exceeds single-file Whisper limit ({} bytes > {} bytes) and ffmpeg chunking is unavailable", size,
            whisper::kMaxFileBytes));

    std::vector<fs::path> pieces;
    fs::directory_iterator it(chunks, ec);
    if (ec) return std::unexpected("Failed to read chunk dir: " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected("Failed to read chunk entry: " + ec.message());
        if (it->path().filename().string().starts_with("chunk_")) pieces.push_back(it->path());
    }
    if (ec) return std::unexpected("Failed to read chunk entry: " + ec.message());
    if (pieces.empty()) return std::unexpected(std::string("ffmpeg produced no chunk files"));
    // Directory order is unspecified, while the transcript must follow the recording. The
    // zero-padded numbers make name order equal time order, chunk_002 before chunk_010, as long as
    // three digits suffice.
    std::sort(pieces.begin(), pieces.end());

    std::vector<std::string> kept;
    // Positions in the sorted list, counted from 0, kept for the error message.
    std::vector<std::size_t> failed;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Read once for all attempts. The bytes are passed on without a move, because a later
        // attempt needs them again.
        auto bytes = read_whole_file(pieces[i]);
        if (!bytes) return std::unexpected(fmt::format("Failed to read chunk {}: {}", i, bytes.error()));
        const std::string name = fmt::format("{}_chunk_{:03}.{}", video_id, i, audio.extension);
        for (int attempt = 1; attempt <= kPieceAttempts; ++attempt) {
            auto result = whisper::whisper_transcribe(client, *bytes, name, audio.content_type, ctx.stop);
            if (result) {
                // A silent piece counts as done: it adds no text and is not listed as failed.
                if (!is_blank(result->text)) kept.push_back(std::move(result->text));
                break;
            }
            const auto& error = result.error();
            // On the third attempt neither retry branch applies, so even a rate limit or network
            // error falls through to the failed list.
            const bool last = attempt == kPieceAttempts;
            if (!last && error.kind() == Kind::RateLimited) {
                pause(ctx.stop, rate_limit_wait(error.retry_after()));
                continue;
            }
            if (!last && error.kind() == Kind::NetworkError) {
                // The wait grows with the attempt: 1 second after the first, 2 seconds after the
                // second.
                pause(ctx.stop, std::chrono::seconds(attempt));
                continue;
            }
            // Reached at once for errors other than rate limits and network trouble, since only
            // those two are retried.
            failed.push_back(i);
            break;
        }
    }
    // Text from one piece is enough for success. The failed list decides the message only when
    // nothing was kept: failures at positions 1 and 3 read "[1, 3]".
    if (kept.empty()) {
        if (!failed.empty()) return std::unexpected(fmt::format("Whisper transcription failed on chunks: [{}]", fmt::join(failed, ", ")));
        return std::unexpected(std::string("All audio chunks produced empty transcriptions"));
    }
    return fmt::format("{}", fmt::join(kept, " "));
}

}  // namespace

// Seconds to wait after a rate limit, held between 1 and 30. No value gives 2, a value of 0 gives
// 1 and a value of 90 gives 30, so a reply can neither cause an immediate retry nor a very long
// pause.
std::chrono::seconds rate_limit_wait(std::optional<std::uint64_t> retry_after) {
    // The type is spelled out because the plain bounds are int, and clamp could not deduce one
    // common type from them and the 64-bit value.
    const std::uint64_t seconds = std::clamp<std::uint64_t>(retry_after.value_or(2), 1, 30);
    return std::chrono::seconds(seconds);
}

// Looks up the content type without regard to ASCII case, so "Talk.MP3" gives "audio/mpeg". An
// unknown, absent or unreadable extension gives the generic binary type, not a guess at mp3 as for
// YouTube downloads.
std::string audio_type_by_extension(std::string_view file_name) {
    const auto extension = sources::file_extension(file_name);
    if (!extension || !is_valid_utf8(*extension)) return "application/octet-stream";
    const std::string lowered = ascii_lower(*extension);
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},   {"ogg", "audio/ogg"},   {"m4a", "audio/m4a"},
        {"mp4", "audio/mp4"},  {"webm", "audio/webm"}, {"flac", "audio/flac"},
    };
    for (const auto& [ext, type] : kTypes)
        if (lowered == ext) return std::string(type);
    return "application/octet-stream";
}

// --- the handlers ---------------------------------------------------------------------------

JobResult handle_parse_pdf(const WorkerContext& ctx, const ParsePdf& job, const std::string& job_id) {
    if (!TRY(passes_gate(ctx, job_id, job.doc_id))) return {};
    const fs::path path = TRY(stored_file(ctx, job.file_path));
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // A size that cannot be read is recorded on the document here, whereas the image handler
    // leaves that case to its read step.
    if (ec) return record(ctx, job.doc_id, "extraction_failed", "Failed to inspect PDF: " + ec.message());
    if (size > kMaxPdfBytes)
        return record(ctx, job.doc_id, "extraction_failed",
                      fmt::format("PDF exceeds extraction size limit ({} bytes > {} bytes)", size, kMaxPdfBytes));
    return parse_stored_document(ctx, job_id, job.doc_id, path, extraction::DocumentKind::Pdf);
}

JobResult handle_parse_docx(const WorkerContext& ctx, const ParseDocx& job, const std::string& job_id) {
    if (!TRY(passes_gate(ctx, job_id, job.doc_id))) return {};
    const fs::path path = TRY(stored_file(ctx, job.file_path));
    return parse_stored_document(ctx, job_id, job.doc_id, path, extraction::DocumentKind::Docx);
}

// Asks up to two providers in a fixed order, Anthropic and then OpenAI, with the credentials found
// for the document's user.
JobResult handle_extract_image_text(const WorkerContext& ctx, const ExtractImageText& job, const std::string& job_id) {
    if (!TRY(passes_gate(ctx, job_id, job.doc_id))) return {};
    const fs::path path = TRY(stored_file(ctx, job.file_path));
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // When the size cannot be read the limit is skipped, and the read below decides; its error
    // fails the job and records nothing.
    if (!ec && size > image_text::kMaxImageBytes)
        return record(ctx, job.doc_id, "extraction_failed", image_text::too_large_message(size));
    const std::string media_type = image_text::media_type_for(path);
    auto bytes = read_whole_file(path);
    if (!bytes) return std::unexpected(JobError("Failed to read image file: " + bytes.error()));
    const std::string base64 = base64_encode(*bytes);
    bytes->clear();

    const AppState state = key_state(ctx);
    const auto user = credentials::credential_user_for_document(*ctx.pool, job.doc_id);
    std::optional<std::string> text;
    // A key that cannot be resolved and a request without an answer both leave the text empty, and
    // either one leads on to the second provider.
    if (auto key = credentials::resolve_provider_api_key(state, user, "anthropic"))
        text = image_text::ask_anthropic(*key, media_type, base64, ctx.stop);
    // Tests for an absent answer, not a blank one. A blank answer from the first provider is final
    // and ends as "no_text_content".
    if (!text)
        if (auto key = credentials::resolve_provider_api_key(state, user, "openai"))
            text = image_text::ask_openai(*key, media_type, base64, ctx.stop);
    if (!text) {
        TRY(stopped_at_shutdown(ctx));
        return record(ctx, job.doc_id, "extraction_failed", "Image text extraction failed");
    }
    return complete(ctx, job_id, job.doc_id, std::move(*text), "no_text_content");
}

JobResult handle_transcribe_audio(const WorkerContext& ctx, const TranscribeAudio& job, const std::string& job_id) {
    if (!TRY(passes_gate(ctx, job_id, job.doc_id))) return {};
    const fs::path path = TRY(stored_file(ctx, job.file_path));
    const auto user = credentials::credential_user_for_document(*ctx.pool, job.doc_id);
    auto key = credentials::resolve_provider_api_key(key_state(ctx), user, "openai");
    // A missing key is recorded as a status of its own, and the job ends without touching the
    // audio.
    if (!key)
        return record(ctx, job.doc_id, "no_api_key", "OpenAI key required for transcription: " + key.error().message());
    const auto client = whisper::new_whisper_client(*key, std::string(whisper::kModel), whisper::kMaxFileBytes);

    auto result = transcribe_audio_file(client, path, ctx.stop);
    if (!result) {
        using Kind = whisper::WhisperError::Kind;
        const auto kind = result.error().kind();
        // Rate limits and network errors say nothing about the recording, so they fail the job and
        // leave the status alone. Other errors are recorded, unless a stop was requested.
        if (kind == Kind::RateLimited || kind == Kind::NetworkError)
            return std::unexpected(JobError(result.error().display()));
        TRY(stopped_at_shutdown(ctx));
        return record(ctx, job.doc_id, "transcription_failed", "Audio transcription failed");
    }
    std::string language = result->language.value_or("unknown");
    return complete(ctx, job_id, job.doc_id, std::move(result->text), "no_speech_detected", std::move(language));
}

// Tries the video's captions first and turns to its audio only when there are none, which saves
// the download and the transcription request.
JobResult handle_fetch_youtube_transcript(const WorkerContext& ctx, const FetchYouTubeTranscript& job,
                                          const std::string& job_id) {
    if (!TRY(passes_gate(ctx, job_id, job.doc_id))) return {};
    const auto client = youtube::new_youtube_client();
    auto transcript = youtube::fetch_youtube_transcript(*client, job.video_id, ctx.stop);
    if (transcript)
        return complete(ctx, job_id, job.doc_id, std::move(transcript->full_text), "empty_transcript",
                        transcript->language);

    using Kind = youtube::YouTubeError::Kind;
    const auto& error = transcript.error();
    // Network trouble fails the job, and a missing or restricted video is recorded. NoCaptions
    // leaves the switch for the audio path, as would a kind without a case of its own.
    switch (error.kind()) {
        case Kind::NetworkError: return std::unexpected(JobError(error.display()));
        case Kind::VideoNotFound:
        case Kind::PrivateOrRestricted: return record(ctx, job.doc_id, "fetch_failed", error.display());
        case Kind::NoCaptions: break;
    }
    auto audio = transcribe_youtube_audio(ctx, job.video_id, job.doc_id);
    // The audio path returns plain text, so no language is passed on, unlike with captions.
    if (audio) return complete(ctx, job_id, job.doc_id, std::move(*audio), "empty_transcript");
    TRY(stopped_at_shutdown(ctx));
    // A failure of the download tool is reported as a video without captions. Other errors, such
    // as a missing key or a failed request, get the transcription status.
    if (audio.error().find("yt-dlp") != std::string::npos)
        return record(ctx, job.doc_id, "no_captions", "Video has no captions available");
    return record(ctx, job.doc_id, "transcription_failed", "YouTube audio transcription failed");
}

// Returns the text or a plain message and does not write to the document; turning the message into
// a status is the caller's part.
Result<std::string, std::string> transcribe_youtube_audio(const WorkerContext& ctx, const std::string& video_id,
                                                          const std::string& doc_id) {
    // Only an id in its safe form reaches a command line or a file name.
    if (!youtube::is_valid_video_id(video_id)) return std::unexpected(std::string("Invalid video ID format"));
    const auto user = credentials::credential_user_for_document(*ctx.pool, doc_id);
    // Resolved ahead of the download, so no time is spent fetching audio that could not be
    // transcribed.
    auto key = credentials::resolve_provider_api_key(key_state(ctx), user, "openai");
    if (!key) return std::unexpected("OpenAI key not available: " + key.error().message());

    // Must stay alive until the text is complete, since the download and its pieces lie inside.
    // Leaving the function on any path removes them.
    auto dir = TempDirectory::create();
    if (!dir) return std::unexpected(dir.error());
    const auto audio = TRY(download_audio(ctx, dir->path(), video_id));

    std::error_code ec;
    const auto size = fs::file_size(audio.path, ec);
    if (ec) return std::unexpected("Failed to stat audio file: " + ec.message());
    const auto client = whisper::new_whisper_client(*key, std::string(whisper::kModel), whisper::kMaxFileBytes);
    // A file up to and including the limit goes out in one request with no retry here; a larger
    // one is cut into pieces, each with its own attempts.
    if (size <= whisper::kMaxFileBytes) {
        auto bytes = read_whole_file(audio.path);
        if (!bytes) return std::unexpected("Failed to read audio file: " + bytes.error());
        auto result = whisper::whisper_transcribe(client, std::move(*bytes), video_id + "." + audio.extension,
                                                  audio.content_type, ctx.stop);
        if (!result) return std::unexpected("Whisper transcription failed: " + result.error().display());
        return std::move(result->text);
    }
    return transcribe_pieces(ctx, client, dir->path(), audio, size, video_id);
}

}  // namespace lumeth::jobs
