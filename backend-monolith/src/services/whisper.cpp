/*
 * Sends an audio recording to a transcription endpoint as a multipart form and turns the answer
 * into a VerboseResponse or a WhisperError. whisper_transcribe drives the path: it checks size and
 * content type, has form_body build the request, sends it, and hands the answer to read_success or
 * read_failure by status. audio_form rewrites two content types that the supported list lacks, so
 * it has to run before whisper_transcribe for such audio to pass. Nothing here retries; a 429
 * answer is reported with the wait the server asked for, when that can be read.
 */
#include "lumeth/backend/services/whisper.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "lumeth/base/ids.h"
#include "lumeth/base/unicode.h"

namespace lumeth::whisper {
namespace {

// Matched exactly and case-sensitively against the type without its parameters.
constexpr std::array<std::string_view, 11> kSupported = {
    "audio/mpeg", "audio/mp3", "audio/wav", "audio/x-wav", "audio/webm", "audio/ogg",
    "audio/flac", "audio/m4a", "audio/mp4", "video/mp4",   "video/webm",
};

// Visible ASCII without the delimiters. Because '/' and ';' are refused here, is_mime_type can
// split on the first one it finds and still reject a leftover, as in "a/b/c", where the subtype
// "b/c" is no token.
bool is_token_char(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!is_token_char(c)) return false;
    return true;
}

// Whether the text reads as a MIME type: type "/" subtype, then "; name=value" parameters
// (a value a token or a quoted string).
bool is_mime_type(std::string_view text) {
    // Without a semicolon this is npos, and substr(0, npos) takes the whole text as the essence.
    const std::size_t semicolon = text.find(';');
    const std::string_view essence = trim_white_space(text.substr(0, semicolon));
    const std::size_t slash = essence.find('/');
    if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1)))
        return false;
    if (semicolon == std::string_view::npos) return true;
    std::string_view rest = text.substr(semicolon + 1);
    while (!rest.empty()) {
        const std::size_t next = rest.find(';');
        const std::string_view param = trim_white_space(rest.substr(0, next));
        // An empty piece is skipped, so a trailing or doubled semicolon, as in "audio/ogg;", still
        // passes.
        if (!param.empty()) {
            const std::size_t eq = param.find('=');
            // Only the outside of the pair was trimmed, so "codecs = opus" fails: the name "codecs
            // " contains a space.
            if (eq == std::string_view::npos || !is_token(param.substr(0, eq))) return false;
            const std::string_view value = param.substr(eq + 1);
            // The length check keeps a single quote character from counting as both the opening
            // and the closing one.
            const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
            if (!quoted && !is_token(value)) return false;
        }
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
    }
    return true;
}

// The name as it may stand in the part header's filename="...".
std::string sendable_file_name(std::string_view name) {
    if (name.empty() || !is_valid_utf8(name)) return std::string(kFallbackFileName);
    // form_body puts the name between quotes without escaping, so a quote, backslash or line break
    // would end or distort the header. One such character replaces the whole name with the
    // fallback; non-ASCII letters pass, having been checked as UTF-8 above.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '/' || c == '\\')
            return std::string(kFallbackFileName);
    return std::string(name);
}

// Each part is a boundary line, its headers, a blank line and the content. The name and type are
// written as given, so the caller must have checked them first.
std::string form_body(const WhisperClient& client, const std::string& boundary, const std::string& audio,
                      const std::string& file_name, std::string_view content_type) {
    std::string body;
    // The extra 512 bytes leave room for boundaries and headers, to spare a second copy of a large
    // recording; a longer form still grows as needed.
    body.reserve(audio.size() + 512);
    auto field = [&](std::string_view name, std::string_view value) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"";
        body += name;
        body += "\"\r\n\r\n";
        body += value;
        body += "\r\n";
    };
    field("model", client.model);
    // read_success decodes the answer as a VerboseResponse, so this format and that type have to
    // change together.
    field("response_format", "verbose_json");
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
            "\"\r\nContent-Type: ";
    body += content_type;
    body += "\r\n\r\n";
    body += audio;
    // The line break before the boundary belongs to the delimiter, not to the audio, and the
    // trailing "--" marks the end of the form.
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

// "at line L column C" of the place after the last character of `text`.
std::string end_place(std::string_view text) {
    std::size_t line = 1, column = 0;
    for (char c : text) {
        if (c == '\n') {
            ++line;
            column = 0;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return fmt::format("at line {} column {}", line, column);
}

// Bad JSON and JSON of the wrong shape both become parse errors. The second kind is found only
// after the whole body was read, so its place is the end of the body.
Result<VerboseResponse, WhisperError> read_success(const std::string& body) {
    auto document = parse_json_document(body);
    if (!document) return std::unexpected(WhisperError::parse_error(document.error()));
    auto decoded = decode_json<VerboseResponse>(*document);
    if (!decoded) return std::unexpected(WhisperError::parse_error(decoded.error() + " " + end_place(body)));
    return std::move(*decoded);
}

// Looks for {"error": {"message": "..."}} and uses that message. Any other body, including one
// that is not JSON, gets the fixed text, and the HTTP status is kept either way.
WhisperError read_failure(std::uint16_t status, const std::string& body) {
    constexpr std::string_view kInvalid = "Transcription service returned an invalid error response";
    auto parsed = parse_json(body);
    if (parsed && parsed->is_object()) {
        const auto error = parsed->find("error");
        if (error != parsed->end() && error->is_object()) {
            const auto message = error->find("message");
            if (message != error->end() && message->is_string())
                return WhisperError::api_error(status, message->get<std::string>());
        }
    }
    return WhisperError::api_error(status, std::string(kInvalid));
}

}  // namespace

// Each factory sets the kind and just the fields that display() and debug() read for that kind. A
// new kind needs a factory and a case in both switches.
WhisperError WhisperError::file_too_large(std::uint64_t size, std::uint64_t max) {
    WhisperError e(Kind::FileTooLarge);
    e.size_ = size;
    e.max_ = max;
    return e;
}
WhisperError WhisperError::unsupported_format(std::string content_type) {
    WhisperError e(Kind::UnsupportedFormat);
    e.text_ = std::move(content_type);
    return e;
}
WhisperError WhisperError::file_not_found(std::string path) {
    WhisperError e(Kind::FileNotFound);
    e.text_ = std::move(path);
    return e;
}
WhisperError WhisperError::io_error(std::string text) {
    WhisperError e(Kind::IoError);
    e.text_ = std::move(text);
    return e;
}
WhisperError WhisperError::api_error(std::uint16_t status, std::string message) {
    WhisperError e(Kind::ApiError);
    e.status_ = status;
    e.text_ = std::move(message);
    return e;
}
// An empty value means the wait is not known; display() then prints "unknown" and debug() prints
// "None".
WhisperError WhisperError::rate_limited(std::optional<std::uint64_t> retry_after) {
    WhisperError e(Kind::RateLimited);
    e.retry_after_ = retry_after;
    return e;
}
WhisperError WhisperError::network_error(std::string text) {
    WhisperError e(Kind::NetworkError);
    e.text_ = std::move(text);
    return e;
}
WhisperError WhisperError::parse_error(std::string text) {
    WhisperError e(Kind::ParseError);
    e.text_ = std::move(text);
    return e;
}

// One readable line per kind, with the stored text inserted unescaped.
std::string WhisperError::display() const {
    switch (kind_) {
        case Kind::FileTooLarge: return fmt::format("File too large: {} bytes exceeds {} byte limit", size_, max_);
        case Kind::UnsupportedFormat: return "Unsupported audio format: " + text_;
        case Kind::FileNotFound: return "File not found: " + text_;
        case Kind::IoError: return "IO error: " + text_;
        case Kind::ApiError: return fmt::format("API error: {} - {}", status_, text_);
        case Kind::RateLimited:
            return "Rate limited, retry after: " + (retry_after_ ? std::to_string(*retry_after_) : std::string("unknown"));
        case Kind::NetworkError: return "Network error: " + text_;
        case Kind::ParseError: return "Parse error: " + text_;
    }
    return text_;
}

// Shows the kind with its fields. Text goes through the JSON writer, so quotes and line breaks in
// it come out escaped and the result stays on one line.
std::string WhisperError::debug() const {
    auto quoted = [](const std::string& s) { return dump_json(Json(s)); };
    switch (kind_) {
        case Kind::FileTooLarge: return fmt::format("FileTooLarge {{ size: {}, max: {} }}", size_, max_);
        case Kind::UnsupportedFormat: return "UnsupportedFormat(" + quoted(text_) + ")";
        case Kind::FileNotFound: return "FileNotFound(" + quoted(text_) + ")";
        case Kind::IoError: return "IoError(" + quoted(text_) + ")";
        case Kind::ApiError: return fmt::format("ApiError {{ status: {}, message: {} }}", status_, quoted(text_));
        case Kind::RateLimited:
            return "RateLimited { retry_after: " +
                   (retry_after_ ? "Some(" + std::to_string(*retry_after_) + ")" : std::string("None")) + " }";
        case Kind::NetworkError: return "NetworkError(" + quoted(text_) + ")";
        case Kind::ParseError: return "ParseError(" + quoted(text_) + ")";
    }
    return text_;
}

// The timeout and the answer size cap are fixed in the HTTP client here, while max_file_size is
// only stored and is applied by whisper_transcribe before sending.
WhisperClient new_whisper_client(std::string api_key, std::string model, std::uint64_t max_file_size) {
    net::http::ClientOptions options;
    options.timeout = kRequestTimeout;
    options.max_body_bytes = kMaxAnswerBytes;
    return WhisperClient{std::move(api_key), std::move(model), max_file_size, net::http::HttpClient::create(options)};
}

AudioForm audio_form(std::string content_type, std::string file_name) {
    const std::string_view essence = trim_white_space(std::string_view(content_type).substr(0, content_type.find(';')));
    if (essence == "audio/x-flac") content_type = "audio/flac";
    // Opus is sent under the Ogg type with a matching extension: "talk.opus" becomes "talk.ogg". A
    // name without a dot, or with only a leading one, is kept whole, so ".opus" becomes
    // ".opus.ogg". Parameters of the old type are dropped.
    if (essence == "audio/opus") {
        content_type = "audio/ogg";
        const auto dot = file_name.rfind('.');
        file_name = (dot == std::string::npos || dot == 0 ? file_name : file_name.substr(0, dot)) + ".ogg";
    }
    return {std::move(content_type), std::move(file_name)};
}

// Parameters are ignored, so "audio/webm; codecs=opus" counts as "audio/webm".
bool is_supported_audio_type(std::string_view content_type) {
    const std::string_view essence = trim_white_space(content_type.substr(0, content_type.find(';')));
    for (auto type : kSupported)
        if (essence == type) return true;
    return false;
}

// Reads only the form given in whole seconds; a Retry-After holding a date yields nullopt.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return std::nullopt;
    std::string_view digits = value;
    // from_chars accepts no plus sign, so one is removed: "+120" gives 120, and a lone "+" is
    // refused by the next check.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // Trailing characters, as in "120s", and numbers beyond 64 bits are refused rather than cut
    // short.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return seconds;
}

// Takes the audio by value so that its memory can be given up before the request goes out. The
// checks run from cheapest to most detailed, and a recording of exactly max_file_size bytes is
// accepted.
Result<VerboseResponse, WhisperError> whisper_transcribe(const WhisperClient& client, std::string audio,
                                                         std::string_view file_name, std::string_view content_type,
                                                         std::stop_token stop) {
    if (audio.size() > client.max_file_size)
        return std::unexpected(WhisperError::file_too_large(audio.size(), client.max_file_size));
    if (!is_supported_audio_type(content_type))
        return std::unexpected(WhisperError::unsupported_format(std::string(content_type)));
    if (!is_mime_type(content_type))
        return std::unexpected(WhisperError::parse_error("failed to parse the part's content type as a MIME type"));

    // The audio is copied in without a search for the boundary, so a fresh UUID is what keeps the
    // two from colliding. The header below must name the same boundary as the body.
    const std::string boundary = "lumeth-" + new_uuid_v4();
    net::http::Request request;
    request.method = "POST";
    request.url = client.base_url + "/v1/audio/transcriptions";
    request.headers = {{"Authorization", "Bearer " + client.api_key},
                       {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    request.body = form_body(client, boundary, audio, sendable_file_name(file_name), content_type);
    // The form now holds its own copy of the audio; dropping this one avoids keeping two for the
    // whole length of the upload.
    audio.clear();
    audio.shrink_to_fit();

    auto answer = client.client->send(request, stop);
    if (!answer) return std::unexpected(WhisperError::network_error(answer.error().message));
    const auto status = static_cast<std::uint16_t>(answer->status);
    // Handled before the general failure path, because that path would lose the Retry-After
    // header.
    if (status == 429) {
        const auto header = answer->header("retry-after");
        return std::unexpected(WhisperError::rate_limited(header ? parse_retry_after(*header) : std::nullopt));
    }
    // Only 200 counts as success; any other status, even another 2xx, goes to read_failure.
    if (status == 200) return read_success(answer->body);
    return std::unexpected(read_failure(status, answer->body));
}

}  // namespace lumeth::whisper
