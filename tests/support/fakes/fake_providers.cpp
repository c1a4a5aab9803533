#include "support/fakes/fake_providers.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lumeth/base/crypto.h"

namespace lumeth::fakes {
namespace {

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::string conversation_text(const Json& body) {
    std::string all;
    if (body.contains("system") && body["system"].is_string()) all += body["system"].get<std::string>();
    if (body.contains("messages") && body["messages"].is_array())
        for (const auto& m : body["messages"])
            if (m.contains("content") && m["content"].is_string()) all += "\n" + m["content"].get<std::string>();
    return all;
}

}  // namespace

std::vector<float> fake_embedding(std::string_view text, std::size_t dims) {
    std::uint64_t state = fnv1a(text);
    std::vector<float> v(dims);
    double norm = 0;
    for (auto& x : v) {
        x = static_cast<float>(static_cast<double>(splitmix(state) >> 11) / 9007199254740992.0 * 2.0 - 1.0);
        norm += static_cast<double>(x) * x;
    }
    norm = std::sqrt(norm);
    for (auto& x : v) x = static_cast<float>(x / norm);
    return v;
}

Json openai_chat_completion(std::string_view content, std::string_view model, std::string_view finish_reason) {
    return Json{{"id", "chatcmpl-fake"},
                {"object", "chat.completion"},
                {"created", 1700000000},
                {"model", model},
                {"choices",
                 Json::array({Json{{"index", 0},
                                   {"message", Json{{"role", "assistant"}, {"content", content}, {"refusal", nullptr}}},
                                   {"logprobs", nullptr},
                                   {"finish_reason", finish_reason}}})},
                {"usage", Json{{"prompt_tokens", 12}, {"completion_tokens", 5}, {"total_tokens", 17}}}};
}

namespace {
std::string openai_chunk(Json delta, Json finish_reason) {
    Json chunk = {{"id", "chatcmpl-fake"},
                  {"object", "chat.completion.chunk"},
                  {"created", 1700000000},
                  {"model", "gpt-5.4"},
                  {"choices", Json::array({Json{{"index", 0},
                                                {"delta", std::move(delta)},
                                                {"logprobs", nullptr},
                                                {"finish_reason", std::move(finish_reason)}}})}};
    return "data: " + dump_json(chunk) + "\n\n";
}
}  // namespace

std::string openai_chunk_event(std::string_view content) { return openai_chunk(Json{{"content", content}}, nullptr); }

std::string openai_finish_event(std::string_view finish_reason) {
    return openai_chunk(Json::object(), finish_reason);
}

std::string openai_done_event() { return "data: [DONE]\n\n"; }

Json openai_error(std::string_view message, std::string_view type) {
    return Json{{"error", Json{{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}};
}

Json openai_embeddings(const std::vector<std::string>& inputs, std::size_t dims, std::string_view model) {
    Json data = Json::array();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        Json vector = Json::array();
        for (float x : fake_embedding(inputs[i], dims)) vector.push_back(json_float32(x));
        data.push_back(Json{{"object", "embedding"}, {"index", i}, {"embedding", std::move(vector)}});
    }
    return Json{{"object", "list"},
                {"data", std::move(data)},
                {"model", model},
                {"usage", Json{{"prompt_tokens", inputs.size() * 4}, {"total_tokens", inputs.size() * 4}}}};
}

namespace {
Json anthropic_usage(int input, int output) {
    return Json{{"cache_creation", nullptr},       {"cache_creation_input_tokens", nullptr},
                {"cache_read_input_tokens", nullptr}, {"inference_geo", nullptr},
                {"input_tokens", input},            {"output_tokens", output},
                {"output_tokens_details", nullptr}, {"server_tool_use", nullptr},
                {"service_tier", "standard"},       {"speed", nullptr}};
}
}  // namespace

Json anthropic_message(std::string_view text, std::string_view model, std::string_view stop_reason) {
    return Json{{"id", "msg_fake"},
                {"type", "message"},
                {"role", "assistant"},
                {"container", nullptr},
                {"diagnostics", nullptr},
                {"model", model},
                {"content", Json::array({Json{{"type", "text"}, {"text", text}, {"citations", nullptr}}})},
                {"stop_details", nullptr},
                {"stop_reason", stop_reason},
                {"stop_sequence", nullptr},
                {"usage", anthropic_usage(10, 5)}};
}

std::string sse_event(std::string_view data, std::string_view event) {
    std::string out;
    if (!event.empty()) out += "event: " + std::string(event) + "\n";
    out += "data: " + std::string(data) + "\n\n";
    return out;
}

std::vector<std::string> anthropic_stream_events(const std::vector<std::string>& pieces, std::string_view model) {
    std::vector<std::string> out;
    Json start = {{"type", "message_start"},
                  {"message", Json{{"id", "msg_fake"},
                                   {"type", "message"},
                                   {"role", "assistant"},
                                   {"container", nullptr},
                                   {"diagnostics", nullptr},
                                   {"model", model},
                                   {"content", Json::array()},
                                   {"stop_details", nullptr},
                                   {"stop_reason", nullptr},
                                   {"stop_sequence", nullptr},
                                   {"usage", anthropic_usage(10, 1)}}}};
    out.push_back(sse_event(dump_json(start), "message_start"));
    Json block = {{"type", "content_block_start"},
                  {"index", 0},
                  {"content_block", Json{{"type", "text"}, {"text", ""}, {"citations", nullptr}}}};
    out.push_back(sse_event(dump_json(block), "content_block_start"));
    for (const auto& piece : pieces) {
        Json delta = {{"type", "content_block_delta"},
                      {"index", 0},
                      {"delta", Json{{"type", "text_delta"}, {"text", piece}}}};
        out.push_back(sse_event(dump_json(delta), "content_block_delta"));
    }
    out.push_back(sse_event(dump_json(Json{{"type", "content_block_stop"}, {"index", 0}}), "content_block_stop"));
    Json message_delta = {{"type", "message_delta"},
                          {"delta", Json{{"container", nullptr},
                                         {"stop_details", nullptr},
                                         {"stop_reason", "end_turn"},
                                         {"stop_sequence", nullptr}}},
                          {"usage", Json{{"cache_creation_input_tokens", nullptr},
                                         {"cache_read_input_tokens", nullptr},
                                         {"input_tokens", nullptr},
                                         {"output_tokens", 5},
                                         {"output_tokens_details", nullptr},
                                         {"server_tool_use", nullptr}}}};
    out.push_back(sse_event(dump_json(message_delta), "message_delta"));
    out.push_back(sse_event(dump_json(Json{{"type", "message_stop"}}), "message_stop"));
    return out;
}

Json anthropic_error(std::string_view type, std::string_view message) {
    return Json{{"type", "error"}, {"error", Json{{"type", type}, {"message", message}}}, {"request_id", "req_fake"}};
}

std::string fake_jwt(const Json& payload) {
    return base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." + base64url_encode(dump_json(payload)) + ".sig";
}

FakeLlmServer::FakeLlmServer(FakeLlmOptions options) : FakeServer(ServerOptions{options.tls}), options_(options) {
    route("POST", options_.openai_prefix + "/chat/completions", [this](const RecordedRequest& r) { return chat(r); });
    route("POST", options_.openai_prefix + "/embeddings", [this](const RecordedRequest& r) { return embeddings(r, false); });
    route("POST", "/llm/v1/chat/completions", [this](const RecordedRequest& r) { return chat(r); });
    route("POST", "/llm/v1/embeddings", [this](const RecordedRequest& r) { return embeddings(r, true); });
    route("POST", "/v1/messages", [this](const RecordedRequest& r) { return messages(r); });
    route("POST", "/v1/oauth/token", [this](const RecordedRequest& r) { return oauth(r); });
    route("POST", "/oauth/token", [this](const RecordedRequest& r) { return oauth(r); });
    route("POST", "/v1/audio/transcriptions", [this](const RecordedRequest& r) { return transcription(r); });
    route("POST", "/v1/realtime/sessions", [this](const RecordedRequest& r) { return realtime(r); });
    route("GET", "/api/tags", [this](const RecordedRequest&) {
        std::lock_guard lock(knobs_);
        Json models = Json::array();
        for (const auto& name : local_models_)
            models.push_back(Json{{"name", name},
                                  {"model", name},
                                  {"modified_at", "2025-01-01T00:00:00Z"},
                                  {"size", 1},
                                  {"digest", "0000000000000000000000000000000000000000000000000000000000000000"},
                                  {"details", Json{{"parent_model", ""},
                                                   {"format", "gguf"},
                                                   {"family", "llama"},
                                                   {"families", Json::array({"llama"})},
                                                   {"parameter_size", "3.2B"},
                                                   {"quantization_level", "Q4_K_M"}}}});
        return Reply::json(200, Json{{"models", std::move(models)}});
    });
    route("GET", "/v1/models", [this](const RecordedRequest&) {
        std::lock_guard lock(knobs_);
        Json data = Json::array();
        for (const auto& name : local_models_)
            data.push_back(Json{{"id", name}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "library"}});
        return Reply::json(200, Json{{"object", "list"}, {"data", std::move(data)}});
    });
}

void FakeLlmServer::set_chat_text(std::string text) {
    std::lock_guard lock(knobs_);
    chat_text_ = std::move(text);
}
void FakeLlmServer::set_stream_pieces(std::vector<std::string> pieces) {
    std::lock_guard lock(knobs_);
    stream_pieces_ = std::move(pieces);
}
void FakeLlmServer::set_structured_answer(Json value) {
    std::lock_guard lock(knobs_);
    structured_answer_ = std::move(value);
}
void FakeLlmServer::set_local_models(std::vector<std::string> names) {
    std::lock_guard lock(knobs_);
    local_models_ = std::move(names);
}
void FakeLlmServer::set_refused_keys(std::vector<std::string> keys) {
    std::lock_guard lock(knobs_);
    refused_keys_ = std::move(keys);
}
void FakeLlmServer::set_embedding_dimensions(std::size_t dims) {
    std::lock_guard lock(knobs_);
    forced_dims_ = dims;
}
void FakeLlmServer::set_oauth_tokens(std::string access_prefix, std::string refresh_prefix, std::int64_t expires_in) {
    std::lock_guard lock(knobs_);
    access_prefix_ = std::move(access_prefix);
    refresh_prefix_ = std::move(refresh_prefix);
    expires_in_ = expires_in;
}
std::size_t FakeLlmServer::oauth_grants() const {
    std::lock_guard lock(knobs_);
    return grants_;
}

// Called with knobs_ held.
std::optional<Reply> FakeLlmServer::refusal(const RecordedRequest& request, bool anthropic) const {
    if (refused_keys_.empty()) return std::nullopt;
    std::string key;
    if (anthropic) {
        key = request.header("x-api-key").value_or("");
    } else if (auto auth = request.header("authorization"); auth && auth->starts_with("Bearer ")) {
        key = auth->substr(7);
    }
    for (const auto& refused : refused_keys_)
        if (key == refused) {
            if (anthropic) return Reply::json(401, anthropic_error("authentication_error", "invalid x-api-key"));
            Json error = openai_error("Incorrect API key provided.", "invalid_request_error");
            error["error"]["code"] = "invalid_api_key";
            return Reply::json(401, error);
        }
    return std::nullopt;
}

Reply FakeLlmServer::chat(const RecordedRequest& request) {
    {
        std::lock_guard lock(knobs_);
        if (auto refused = refusal(request, false)) return *refused;
    }
    const Json body = request.json();
    if (!body.is_object() || !body.contains("model") || !body.contains("messages"))
        return Reply::json(400, openai_error("model and messages are required"));
    std::lock_guard lock(knobs_);
    const std::string model = body["model"].is_string() ? body["model"].get<std::string>() : "gpt-5.4";
    if (body.value("stream", false)) {
        std::vector<std::string> events;
        for (const auto& piece : stream_pieces_) events.push_back(openai_chunk_event(piece));
        events.push_back(openai_finish_event());
        events.push_back(openai_done_event());
        return Reply::event_stream(std::move(events));
    }
    std::string content = chat_text_;
    if (body.contains("response_format"))
        content = dump_json(structured_answer_);
    else if (conversation_text(body).find("valid JSON") != std::string::npos)
        content = "Here it is:\n```json\n" + dump_json(structured_answer_) + "\n```";
    return Reply::json(200, openai_chat_completion(content, model));
}

Reply FakeLlmServer::embeddings(const RecordedRequest& request, bool cloud) {
    {
        std::lock_guard lock(knobs_);
        if (auto refused = refusal(request, false)) return *refused;
    }
    const Json body = request.json();
    if (!body.is_object() || !body.contains("input")) return Reply::json(400, openai_error("input is required"));
    std::vector<std::string> inputs;
    if (body["input"].is_string())
        inputs.push_back(body["input"].get<std::string>());
    else if (body["input"].is_array())
        for (const auto& item : body["input"])
            if (item.is_string()) inputs.push_back(item.get<std::string>());
    std::lock_guard lock(knobs_);
    std::size_t dims = forced_dims_;
    if (dims == 0) dims = body.contains("dimensions") && body["dimensions"].is_number_unsigned()
                              ? body["dimensions"].get<std::size_t>()
                              : (cloud ? 1536 : options_.local_dimensions);
    const std::string model = body.value("model", std::string("text-embedding-3-small"));
    return Reply::json(200, openai_embeddings(inputs, dims, model));
}

Reply FakeLlmServer::messages(const RecordedRequest& request) {
    {
        std::lock_guard lock(knobs_);
        if (auto refused = refusal(request, true)) return *refused;
    }
    const Json body = request.json();
    if (!body.is_object() || !body.contains("model") || !body.contains("max_tokens"))
        return Reply::json(400, anthropic_error("invalid_request_error", "model and max_tokens are required"));
    std::lock_guard lock(knobs_);
    const std::string model = body["model"].get<std::string>();
    if (body.value("stream", false)) return Reply::event_stream(anthropic_stream_events(stream_pieces_, model));
    std::string text = chat_text_;
    if (conversation_text(body).find("valid JSON") != std::string::npos)
        text = "```json\n" + dump_json(structured_answer_) + "\n```";
    return Reply::json(200, anthropic_message(text, model));
}

Json openai_transcription(std::string_view text, std::string_view language) {
    Json answer{{"task", "transcribe"}};
    if (!language.empty()) answer["language"] = language;
    answer["duration"] = 1.5;
    answer["text"] = text;
    answer["segments"] = Json::array({Json{{"id", 0}, {"start", 0.0}, {"end", 1.5}, {"text", text}}});
    return answer;
}

std::vector<FormPart> form_parts(const RecordedRequest& request) {
    std::vector<FormPart> parts;
    const std::string type = request.header("content-type").value_or("");
    const auto at = type.find("boundary=");
    if (at == std::string::npos) return parts;
    const std::string delimiter = "--" + type.substr(at + 9);
    const std::string& body = request.body;
    std::size_t pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        if (body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CRLF
        const std::size_t head_end = body.find("\r\n\r\n", pos);
        const std::size_t next = body.find("\r\n" + delimiter, head_end);
        if (head_end == std::string::npos || next == std::string::npos) break;
        FormPart part;
        const std::string head = body.substr(pos, head_end - pos);
        auto quoted = [&](std::string_view key) -> std::optional<std::string> {
            const auto k = head.find(key);
            if (k == std::string::npos) return std::nullopt;
            const auto start = k + key.size();
            return head.substr(start, head.find('"', start) - start);
        };
        part.name = quoted("; name=\"").value_or("");
        part.filename = quoted("; filename=\"");
        if (const auto ct = head.find("Content-Type: "); ct != std::string::npos)
            part.content_type = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
        part.content = body.substr(head_end + 4, next - head_end - 4);
        parts.push_back(std::move(part));
        pos = next + 2;
    }
    return parts;
}

void FakeLlmServer::set_transcription(std::string text, std::string language) {
    std::lock_guard lock(knobs_);
    transcript_ = std::move(text);
    transcript_language_ = std::move(language);
}

Reply FakeLlmServer::transcription(const RecordedRequest& request) {
    std::lock_guard lock(knobs_);
    if (auto refused = refusal(request, false)) return *refused;
    const auto parts = form_parts(request);
    const bool has_file = std::any_of(parts.begin(), parts.end(), [](const FormPart& p) { return p.name == "file"; });
    const bool has_model = std::any_of(parts.begin(), parts.end(), [](const FormPart& p) { return p.name == "model"; });
    if (!has_file || !has_model) return Reply::json(400, openai_error("file and model are required"));
    return Reply::json(200, openai_transcription(transcript_, transcript_language_));
}

Reply FakeLlmServer::realtime(const RecordedRequest& request) {
    std::lock_guard lock(knobs_);
    if (auto refused = refusal(request, false)) return *refused;
    auto body = parse_json(request.body);
    if (!body || !body->is_object() || !body->contains("model"))
        return Reply::json(400, openai_error("model is required"));
    const std::string voice = body->value("voice", "alloy");
    Json secret = Json{{"value", "ek_fake_" + voice}, {"expires_at", 1'900'000'000}};
    return Reply::json(200, Json{{"id", "sess_fake"}, {"object", "realtime.session"}, {"model", body->at("model")},
                                 {"voice", voice}, {"client_secret", std::move(secret)}});
}

Reply FakeLlmServer::oauth(const RecordedRequest&) {
    std::lock_guard lock(knobs_);
    ++grants_;
    const std::string n = std::to_string(grants_);
    return Reply::json(200, Json{{"access_token", access_prefix_ + n},
                                 {"refresh_token", refresh_prefix_ + n},
                                 {"expires_in", expires_in_},
                                 {"token_type", "Bearer"}});
}

}  // namespace lumeth::fakes
