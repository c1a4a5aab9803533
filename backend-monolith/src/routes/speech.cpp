#include "lumeth/backend/routes/speech.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "lumeth/backend/credential_resolver/credential_resolver.h"
#include "lumeth/backend/services/whisper.h"

namespace lumeth {
namespace {

constexpr std::uint64_t kMaxAudioBytes = whisper::kMaxFileBytes;  // 25 MiB, the route's body limit too

struct AudioUpload {
    std::string file_name;
    std::string content_type;
    std::string content;
};

// The declared length of the body, when the client sent one.
std::optional<std::uint64_t> content_length(const http::Request& request) {
    auto value = request.headers.get("content-length");
    if (!value) return std::nullopt;
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return length;
}

AppError too_large(std::uint64_t length) {
    return AppError::payload_too_large(
        fmt::format("Audio file too large: {} bytes (max {} bytes)", length, kMaxAudioBytes));
}

Result<std::string, std::string> part_bytes(const http::FormPart& part) {
    if (!part.file) return part.data;
    std::ifstream in(*part.file, std::ios::binary);
    if (!in) return std::unexpected(std::string("cannot open the received part"));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::string("cannot read the received part"));
    return bytes;
}

// The last part named `audio` or `file`, across both names.
Result<AudioUpload, AppError> read_audio_part(const http::Request& request) {
    const auto& read = *request.multipart;
    if (!read) {
        const auto& error = read.error();
        switch (error.kind) {
            case http::MultipartError::Kind::TooLarge:
                return std::unexpected(too_large(content_length(request).value_or(kMaxAudioBytes + 1)));
            case http::MultipartError::Kind::Storage:
                return std::unexpected(AppError::internal("Failed to store multipart: " + error.message));
            case http::MultipartError::Kind::Malformed:
                break;
        }
        return std::unexpected(AppError::bad_request("Failed to read multipart: " + error.message));
    }
    const http::FormPart* audio = nullptr;
    for (const auto& part : read->parts)
        if (part.name == "audio" || part.name == "file") audio = &part;
    if (!audio) return std::unexpected(AppError::bad_request("No audio file provided"));
    if (audio->size > kMaxAudioBytes) return std::unexpected(too_large(audio->size));
    auto bytes = part_bytes(*audio);
    if (!bytes) return std::unexpected(AppError::bad_request("Failed to read audio data: " + bytes.error()));
    if (bytes->size() > kMaxAudioBytes) return std::unexpected(too_large(bytes->size()));
    return AudioUpload{audio->filename.value_or(std::string(whisper::kFallbackFileName)),
                       audio->content_type.value_or("audio/webm"), std::move(*bytes)};
}

AppError transcription_error(const whisper::WhisperError& error) {
    using Kind = whisper::WhisperError::Kind;
    switch (error.kind()) {
        // The route checks size and type first; these two stay mapped all the same.
        case Kind::FileTooLarge:
            return AppError::payload_too_large(
                fmt::format("Audio too large: {} bytes (max {})", error.size(), error.max()));
        case Kind::UnsupportedFormat: return AppError::unsupported_media_type("Unsupported format: " + error.text());
        case Kind::ApiError:
            if (error.status() <= 499) return AppError::bad_request(error.text());
            return AppError::bad_gateway("Transcription service error. Please try again.");
        case Kind::RateLimited:
            return AppError::too_many_requests(fmt::format(
                "Rate limited, retry after: {} seconds",
                error.retry_after() ? std::to_string(*error.retry_after()) : std::string("unknown")));
        default: return AppError::internal("Transcription failed: " + error.display());
    }
}

Json transcript_json(const whisper::VerboseResponse& response) {
    Json out = Json::object();
    out["text"] = response.text;
    out["language"] = response.language ? Json(*response.language) : Json(nullptr);
    out["duration"] = response.duration && std::isfinite(*response.duration) ? Json(*response.duration) : Json(nullptr);
    return out;
}

}  // namespace

void bind_speech_routes(http::Router& router, const AppState& state) {
    router.bind("transcribe", [state](http::Request& request) -> http::HandlerResult {
        if (!request.multipart)
            return std::unexpected(http::Rejection{400, "Invalid `boundary` for `multipart/form-data` request"});
        // The key comes first: a caller without one is told so whatever the parts hold.
        auto key = credentials::resolve_provider_api_key(state, request.user_id(), "openai");
        if (!key) {
            if (key.error().kind() == credentials::CredentialError::Kind::NoKey)
                return std::unexpected(AppError::bad_request(
                    fmt::format("OpenAI API key not configured. Add it in Settings to enable voice transcription. ({})",
                                key.error().message())));
            return std::unexpected(AppError::internal("Credential error: " + key.error().message()));
        }
        auto upload = TRY(read_audio_part(request));
        auto form = whisper::audio_form(std::move(upload.content_type), std::move(upload.file_name));
        if (!whisper::is_supported_audio_type(form.content_type))
            return std::unexpected(AppError::unsupported_media_type("Unsupported audio format: " + form.content_type));
        const auto client = whisper::new_whisper_client(std::move(*key), std::string(whisper::kModel), kMaxAudioBytes);
        auto transcript =
            whisper::whisper_transcribe(client, std::move(upload.content), form.file_name, form.content_type, request.stop);
        if (!transcript) return std::unexpected(transcription_error(transcript.error()));
        return http::Response::json(transcript_json(*transcript));
    });
}

}  // namespace lumeth
