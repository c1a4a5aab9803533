#include "lumeth/backend/routes/realtime.h"

#include <array>

#include <fmt/format.h>

#include "lumeth/backend/credential_resolver/credential_resolver.h"
#include "lumeth/backend/http/extract.h"
#include "lumeth/base/http_client.h"

namespace lumeth {
namespace {

constexpr std::array<std::string_view, 8> kVoices = {"alloy", "ash",  "ballad",  "coral",
                                                     "echo",  "sage", "shimmer", "verse"};
constexpr std::string_view kDefaultVoice = "coral";
constexpr std::chrono::seconds kRealtimeTimeout{15};
// A session answer is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxAnswerBytes = 1u << 20;
constexpr std::string_view kBodyCapText = "response body exceeds";

struct RealtimeSessionRequest {
    std::optional<std::string> voice;
};
LUMETH_RECORD(RealtimeSessionRequest, voice)

struct OpenAiClientSecret {
    std::string value;
};
LUMETH_RECORD(OpenAiClientSecret, value)

struct OpenAiSessionResponse {
    OpenAiClientSecret client_secret;
};
LUMETH_RECORD(OpenAiSessionResponse, client_secret)

AppError parse_failure(std::string_view text) {
    return AppError::bad_gateway(fmt::format("Failed to parse OpenAI response: {}", text));
}

}  // namespace

void bind_realtime_routes(http::Router& router, const AppState& state) {
    router.bind("create_realtime_session", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<RealtimeSessionRequest>(request));
        auto key = credentials::resolve_provider_api_key(state, request.user_id(), "openai");
        if (!key) {
            if (key.error().kind() == credentials::CredentialError::Kind::NoKey)
                return std::unexpected(AppError::bad_request(
                    fmt::format("OpenAI API key not configured. Add it in Settings to enable realtime sessions. ({})",
                                key.error().message())));
            return std::unexpected(AppError::internal("Credential error: " + key.error().message()));
        }
        const std::string voice = body.voice.value_or(std::string(kDefaultVoice));
        if (std::find(kVoices.begin(), kVoices.end(), voice) == kVoices.end())
            return std::unexpected(AppError::bad_request("Invalid voice: " + voice));

        net::http::ClientOptions options;
        options.timeout = kRealtimeTimeout;
        options.max_body_bytes = kMaxAnswerBytes;
        const auto client = net::http::HttpClient::create(options);
        Json session = Json::object();
        session["model"] = kRealtimeModel;
        session["voice"] = voice;
        net::http::Request call{.method = "POST",
                                .url = std::string(kRealtimeBaseUrl) + "/v1/realtime/sessions",
                                .headers = {{"Authorization", "Bearer " + *key}, {"Content-Type", "application/json"}},
                                .body = dump_json(session)};
        auto answer = client->send(call, request.stop);
        if (!answer) {
            if (answer.error().message.starts_with(kBodyCapText)) return std::unexpected(parse_failure(answer.error().message));
            return std::unexpected(AppError::bad_gateway("Failed to reach OpenAI: " + answer.error().message));
        }
        if (answer->status < 200 || answer->status > 299)
            return std::unexpected(
                AppError::bad_gateway(fmt::format("OpenAI realtime session creation failed with status {}", answer->status)));
        auto document = parse_json_document(answer->body);
        if (!document) return std::unexpected(parse_failure(document.error()));
        auto parsed = decode_json<OpenAiSessionResponse>(*document);
        if (!parsed) return std::unexpected(parse_failure(parsed.error()));
        Json out = Json::object();
        out["token"] = std::move(parsed->client_secret.value);
        return http::Response::json(out);
    });
}

}  // namespace lumeth
