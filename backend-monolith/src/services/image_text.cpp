#include "lumeth/backend/services/image_text.h"

#include <fmt/format.h>

#include "lumeth/backend/services/sources.h"
#include "lumeth/base/http_client.h"
#include "lumeth/base/unicode.h"

namespace lumeth::image_text {
namespace {

const net::http::HttpClient& shared_client() {
    static const auto client = [] {
        net::http::ClientOptions options;
        options.timeout = kRequestTimeout;
        options.max_body_bytes = kMaxAnswerBytes;
        return net::http::HttpClient::create(options);
    }();
    return *client;
}

std::optional<Json> post(std::string_view url, std::vector<net::http::Header> headers, const Json& body,
                         std::stop_token stop) {
    net::http::Request request;
    request.method = "POST";
    request.url = std::string(url);
    request.headers = std::move(headers);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = dump_json(body);
    auto answer = shared_client().send(request, stop);
    if (!answer || answer->status != 200) return std::nullopt;
    auto parsed = parse_json(answer->body);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

std::string media_type_for(const std::filesystem::path& path) {
    const auto extension = sources::file_extension(path.filename().string());
    if (!extension || !is_valid_utf8(*extension)) return "image/png";
    const std::string lowered = ascii_lower(*extension);
    if (lowered == "jpg" || lowered == "jpeg") return "image/jpeg";
    if (lowered == "png") return "image/png";
    if (lowered == "webp") return "image/webp";
    if (lowered == "gif") return "image/gif";
    if (lowered == "svg") return "image/svg+xml";
    return "image/png";
}

std::string too_large_message(std::uint64_t size) {
    return fmt::format("Image too large ({:.1f} MB, max {:.1f} MB)", static_cast<double>(size) / 1048576.0, 25.0);
}

std::optional<std::string> content_block_text(const Json& block) {
    if (!block.is_object()) return std::nullopt;
    const auto type = block.find("type");
    const auto text = block.find("text");
    if (type == block.end() || !type->is_string() || type->get<std::string>() != "text") return std::nullopt;
    if (text == block.end() || !text->is_string()) return std::nullopt;
    return text->get<std::string>();
}

std::optional<std::string> ask_anthropic(const std::string& api_key, std::string_view media_type,
                                         const std::string& base64, std::stop_token stop) {
    const Json body{
        {"model", kAnthropicModel},
        {"max_tokens", kMaxTokens},
        {"messages",
         Json::array({Json{{"role", "user"},
                           {"content", Json::array({Json{{"type", "image"},
                                                         {"source", Json{{"type", "base64"},
                                                                         {"media_type", media_type},
                                                                         {"data", base64}}}},
                                                    Json{{"type", "text"}, {"text", kPrompt}}})}}})},
    };
    auto answer = post(kAnthropicUrl, {{"x-api-key", api_key}, {"anthropic-version", "2023-06-01"}}, body, stop);
    if (!answer) return std::nullopt;
    std::string text;
    bool first = true;
    if (answer->is_object())
        if (auto content = answer->find("content"); content != answer->end() && content->is_array())
            for (const auto& block : *content)
                if (auto piece = content_block_text(block)) {
                    if (!first) text += '\n';
                    text += *piece;
                    first = false;
                }
    return text;
}

std::optional<std::string> ask_openai(const std::string& api_key, std::string_view media_type,
                                      const std::string& base64, std::stop_token stop) {
    const Json body{
        {"model", kOpenAiModel},
        {"max_tokens", kMaxTokens},
        {"messages",
         Json::array({Json{
             {"role", "user"},
             {"content",
              Json::array({Json{{"type", "text"}, {"text", kPrompt}},
                           Json{{"type", "image_url"},
                                {"image_url", Json{{"url", fmt::format("data:{};base64,{}", media_type, base64)}}}}})}}})},
    };
    auto answer = post(kOpenAiUrl, {{"Authorization", "Bearer " + api_key}}, body, stop);
    if (!answer) return std::nullopt;
    const Json* content = nullptr;
    if (answer->is_object())
        if (auto choices = answer->find("choices"); choices != answer->end() && choices->is_array() && !choices->empty())
            if (const Json& choice = (*choices)[0]; choice.is_object())
                if (auto message = choice.find("message"); message != choice.end() && message->is_object())
                    if (auto c = message->find("content"); c != message->end()) content = &*c;
    if (content && content->is_string()) return content->get<std::string>();
    return std::string();
}

}  // namespace lumeth::image_text
