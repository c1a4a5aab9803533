// The transcription client: one recording turned into text by one multipart POST to the
// OpenAI-style transcription endpoint (/v1/audio/transcriptions, response_format
// verbose_json). It checks the size and the content type first, reports a rate limit with
// the service's Retry-After, and never retries, caches or stores anything. Used by the
// audio and YouTube extraction jobs of the sources and by speech transcription. A client
// is read-only after construction and may serve several calls at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/http_client.h"
#include "lumeth/base/json.h"
#include "lumeth/base/result.h"

namespace lumeth::whisper {

inline constexpr std::string_view kBaseUrl = "https://api.openai.com";
inline constexpr std::string_view kModel = "whisper-1";
inline constexpr std::uint64_t kMaxFileBytes = 26'214'400;  // 25 MiB
inline constexpr std::chrono::seconds kRequestTimeout{300};
// The longest answer read; a transcript of 25 MiB of audio is far shorter.
inline constexpr std::size_t kMaxAnswerBytes = 16u << 20;
// The name sent for a file whose own name cannot travel in the part header.
inline constexpr std::string_view kFallbackFileName = "audio.webm";

struct SegmentResponse {
    std::string text;
    double start = 0;
    double end = 0;
};
LUMETH_RECORD(SegmentResponse, text, start, end)

struct VerboseResponse {
    std::string text;
    std::optional<std::string> language;
    std::optional<double> duration;
    std::optional<std::vector<SegmentResponse>> segments;
};
LUMETH_RECORD(VerboseResponse, text, language, duration, segments)

class WhisperError {
public:
    enum class Kind { FileTooLarge, UnsupportedFormat, FileNotFound, IoError, ApiError, RateLimited, NetworkError, ParseError };

    static WhisperError file_too_large(std::uint64_t size, std::uint64_t max);
    static WhisperError unsupported_format(std::string content_type);
    static WhisperError file_not_found(std::string path);
    static WhisperError io_error(std::string text);
    static WhisperError api_error(std::uint16_t status, std::string message);
    static WhisperError rate_limited(std::optional<std::uint64_t> retry_after);
    static WhisperError network_error(std::string text);
    static WhisperError parse_error(std::string text);

    Kind kind() const { return kind_; }
    std::optional<std::uint64_t> retry_after() const { return retry_after_; }
    std::uint16_t status() const { return status_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t max() const { return max_; }
    // The variant's text: the content type, path, error text or the service's message.
    const std::string& text() const { return text_; }
    // "File too large: {} bytes exceeds {} byte limit", "Unsupported audio format: {}",
    // "File not found: {}", "IO error: {}", "API error: {} - {}", "Rate limited, retry
    // after: {}" (the seconds, or "unknown"), "Network error: {}", "Parse error: {}".
    std::string display() const;
    // The variant's name and its fields: RateLimited { retry_after: Some(20) }.
    std::string debug() const;

private:
    WhisperError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string text_;
    std::uint64_t size_ = 0, max_ = 0;
    std::uint16_t status_ = 0;
    std::optional<std::uint64_t> retry_after_;
};

struct WhisperClient {
    std::string api_key;
    std::string model;
    std::uint64_t max_file_size = kMaxFileBytes;
    std::shared_ptr<net::http::HttpClient> client;  // 300 s for the whole exchange
    std::string base_url = std::string(kBaseUrl);
};

WhisperClient new_whisper_client(std::string api_key, std::string model, std::uint64_t max_file_size);

// One transcription: size check, content type check, the form (model, response_format,
// file), the request, and the answer read. A file name with control characters, quotes,
// '/' or '\' (or not UTF-8) is sent as "audio.webm".
Result<VerboseResponse, WhisperError> whisper_transcribe(const WhisperClient& client, std::string audio,
                                                         std::string_view file_name, std::string_view content_type,
                                                         std::stop_token stop = {});

// What a declared audio type becomes before the support check: FLAC and Ogg Opus travel
// under the names the service takes (audio/x-flac as audio/flac; audio/opus as audio/ogg
// with an .ogg file name). Parameters of a renamed type are dropped; every other type and
// its file name are kept as they are.
struct AudioForm {
    std::string content_type;
    std::string file_name;
};
AudioForm audio_form(std::string content_type, std::string file_name);

// True for the supported types (the part before ';', trimmed, compared exactly): audio/mpeg,
// audio/mp3, audio/wav, audio/x-wav, audio/webm, audio/ogg, audio/flac, audio/m4a,
// audio/mp4, video/mp4, video/webm.
bool is_supported_audio_type(std::string_view content_type);

// Seconds from a Retry-After value: visible ASCII or tabs, a non-negative decimal integer
// (a leading '+' allowed) that fits 64 bits; none for anything else (an HTTP date too).
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

}  // namespace lumeth::whisper
