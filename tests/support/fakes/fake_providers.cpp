#include "support/fakes/fake_providers.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lumeth/base/crypto.h"
#include "lumeth/base/percent.h"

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

// The pairs of a form body or a query, decoded.
std::map<std::string, std::string> form_pairs(std::string_view text) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view pair = text.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos)
            out[net::percent_decode(pair.substr(0, eq), net::PlusSign::Space)] =
                net::percent_decode(pair.substr(eq + 1), net::PlusSign::Space);
        start = end + 1;
    }
    return out;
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

std::vector<std::string> codex_stream_events(const std::vector<std::string>& pieces, std::string_view model) {
    std::vector<std::string> out;
    out.push_back(sse_event(dump_json(Json{{"type", "response.created"},
                                           {"response", Json{{"id", "resp_fake"}, {"model", model}, {"status", "in_progress"}}}}),
                            "response.created"));
    std::string text;
    for (const auto& piece : pieces) {
        text += piece;
        out.push_back(sse_event(dump_json(Json{{"type", "response.output_text.delta"}, {"item_id", "msg_fake"},
                                               {"output_index", 0}, {"content_index", 0}, {"delta", piece}}),
                                "response.output_text.delta"));
    }
    Json item = {{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"}, {"status", "completed"},
                 {"content", Json::array({Json{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}})}};
    out.push_back(sse_event(dump_json(Json{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}),
                            "response.output_item.done"));
    Json completed = {{"type", "response.completed"},
                      {"response", Json{{"id", "resp_fake"},
                                        {"model", model},
                                        {"status", "completed"},
                                        {"usage", Json{{"input_tokens", 12}, {"output_tokens", 5}, {"total_tokens", 17}}}}}};
    out.push_back(sse_event(dump_json(completed), "response.completed"));
    return out;
}

std::string claude_oauth_token(std::string_view tail) { return "sk-ant-oat01-" + std::string(tail); }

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
    route("POST", "/api/accounts/deviceauth/usercode", [this](const RecordedRequest& r) { return device_user_code(r); });
    route("POST", "/api/accounts/deviceauth/token", [this](const RecordedRequest& r) { return device_token(r); });
    route("POST", "/backend-api/codex/responses", [this](const RecordedRequest& r) { return responses(r); });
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
    if (anthropic && request.header("x-api-key")) {
        key = *request.header("x-api-key");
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

Reply FakeLlmServer::oauth(const RecordedRequest& request) {
    const bool claude = request.path() == "/v1/oauth/token";
    std::string grant;
    if (claude) {
        const Json body = request.json();
        if (body.is_object() && body.contains("grant_type") && body["grant_type"].is_string())
            grant = body["grant_type"].get<std::string>();
    } else {
        const auto pairs = form_pairs(request.body);
        if (auto it = pairs.find("grant_type"); it != pairs.end()) grant = it->second;
    }
    if (grant == "authorization_code" || grant == "urn:ietf:params:oauth:grant-type:device_code")
        return code_grant(request, claude);
    std::lock_guard lock(knobs_);
    ++grants_;
    const std::string n = std::to_string(grants_);
    return Reply::json(200, Json{{"access_token", access_prefix_ + n},
                                 {"refresh_token", refresh_prefix_ + n},
                                 {"expires_in", expires_in_},
                                 {"token_type", "Bearer"}});
}

// Called with knobs_ held.
Json FakeLlmServer::token_answer(bool claude) {
    ++grants_;
    const std::string n = std::to_string(grants_);
    std::string access;
    if (claude) {
        access = claude_oauth_token(access_prefix_ + n);
    } else {
        Json claims = {{"sub", "fake-user"}, {"n", grants_}};
        if (!chatgpt_account_.empty())
            claims["https://api.openai.com/auth"] = Json{{"chatgpt_account_id", chatgpt_account_}};
        access = fake_jwt(claims);
    }
    return Json{{"access_token", access},
                {"refresh_token", refresh_prefix_ + n},
                {"expires_in", expires_in_},
                {"token_type", "Bearer"}};
}

Reply FakeLlmServer::code_grant(const RecordedRequest& request, bool claude) {
    std::map<std::string, std::string> fields;
    if (claude) {
        const Json body = request.json();
        if (body.is_object())
            for (auto it = body.begin(); it != body.end(); ++it)
                if (it->is_string()) fields[it.key()] = it->get<std::string>();
    } else {
        fields = form_pairs(request.body);
    }
    auto field = [&](const char* name) { return fields.count(name) ? fields[name] : std::string(); };
    const auto invalid = [](const char* why) {
        return Reply::json(400, Json{{"error", "invalid_grant"}, {"error_description", why}});
    };
    std::lock_guard lock(knobs_);
    if (field("grant_type") == "urn:ietf:params:oauth:grant-type:device_code") {
        auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) {
            return d.second.approved && d.second.device_code && "devcode-" + d.second.device_auth_id == field("device_code");
        });
        if (it == devices_.end()) return invalid("unknown device code");
        devices_.erase(it);
        return Reply::json(200, token_answer(false));
    }
    auto code = codes_.find(field("code"));
    if (code == codes_.end()) return invalid("unknown or used code");
    const IssuedCode issued = code->second;
    codes_.erase(code);  // one use
    if (base64url_encode(sha256_raw(field("code_verifier"))) != issued.challenge) return invalid("PKCE verification failed");
    if (field("client_id") != issued.client_id) return invalid("client mismatch");
    if (field("redirect_uri") != issued.redirect_uri) return invalid("redirect mismatch");
    if (claude && field("state") != issued.state) return invalid("state mismatch");
    return Reply::json(200, token_answer(claude));
}

std::string FakeLlmServer::issue_claude_code(const std::string& authorize_url) {
    const auto q = authorize_url.find('?');
    if (q == std::string::npos) return {};
    auto pairs = form_pairs(std::string_view(authorize_url).substr(q + 1));
    if (pairs["code_challenge_method"] != "S256" || pairs["code_challenge"].empty() || pairs["state"].empty()) return {};
    std::lock_guard lock(knobs_);
    const std::string code = "claude-code-" + std::to_string(++issued_);
    codes_[code] = {pairs["code_challenge"], pairs["state"], pairs["client_id"], pairs["redirect_uri"]};
    return code;
}

bool FakeLlmServer::approve_device(const std::string& user_code, bool with_device_code) {
    std::lock_guard lock(knobs_);
    auto it = devices_.find(user_code);
    if (it == devices_.end()) return false;
    it->second.approved = true;
    it->second.device_code = with_device_code;
    return true;
}

void FakeLlmServer::set_chatgpt_account(std::string account_id) {
    std::lock_guard lock(knobs_);
    chatgpt_account_ = std::move(account_id);
}

Reply FakeLlmServer::device_user_code(const RecordedRequest& request) {
    const Json body = request.json();
    if (!body.is_object() || !body.contains("client_id") || !body["client_id"].is_string())
        return Reply::json(400, Json{{"error", Json{{"code", "invalid_request"}, {"message", "client_id is required"}}}});
    std::lock_guard lock(knobs_);
    const std::string n = std::to_string(++issued_);
    const std::string user_code = "FAKE-" + std::string(4 - std::min<std::size_t>(4, n.size()), '0') + n;
    devices_[user_code] = {"deviceauth_" + n, false, false};
    return Reply::json(200, Json{{"device_auth_id", "deviceauth_" + n},
                                 {"user_code", user_code},
                                 {"interval", "5"},
                                 {"expires_at", "2030-01-01T00:00:00Z"}});
}

Reply FakeLlmServer::device_token(const RecordedRequest& request) {
    const Json body = request.json();
    const std::string id = body.is_object() && body.value("device_auth_id", Json()).is_string()
                               ? body["device_auth_id"].get<std::string>() : "";
    const std::string user_code = body.is_object() && body.value("user_code", Json()).is_string()
                                      ? body["user_code"].get<std::string>() : "";
    std::lock_guard lock(knobs_);
    auto it = devices_.find(user_code);
    if (it == devices_.end() || it->second.device_auth_id != id)
        return Reply::json(404, Json{{"error", Json{{"code", "deviceauth_authorization_unknown"},
                                                    {"message", "Device authorization is unknown"}}}});
    if (!it->second.approved)
        return Reply::json(403, Json{{"error", Json{{"code", "deviceauth_authorization_unknown"},
                                                    {"message", "Device authorization is pending"}}}});
    if (it->second.device_code) return Reply::json(200, Json{{"device_code", "devcode-" + id}});
    // The vendor makes the PKCE pair and hands both halves to the device.
    const std::string verifier = base64url_encode(random_bytes(32));
    const std::string code = "chatgpt-code-" + std::to_string(++issued_);
    codes_[code] = {base64url_encode(sha256_raw(verifier)), "", "app_EMoamEEZ73f0CkXaXp7hrann",
                    "https://auth.openai.com/deviceauth/callback"};
    devices_.erase(it);
    return Reply::json(200, Json{{"authorization_code", code}, {"code_verifier", verifier}, {"code_challenge", "x"}});
}

Reply FakeLlmServer::responses(const RecordedRequest& request) {
    std::lock_guard lock(knobs_);
    if (auto refused = refusal(request, false)) return *refused;
    const Json body = request.json();
    if (!body.is_object() || !body.contains("model") || !body.contains("input") || !body.contains("instructions") ||
        body.value("stream", false) != true || body.value("store", true) != false)
        return Reply::json(400, Json{{"detail", "model, instructions, input, stream true and store false are required"}});
    const std::string model = body["model"].get<std::string>();
    std::vector<std::string> pieces = stream_pieces_;
    const bool schema = body.contains("text");
    const std::string text = dump_json(body["input"]);
    if (schema)
        pieces = {dump_json(structured_answer_)};
    else if (text.find("valid JSON") != std::string::npos)
        pieces = {"```json\n" + dump_json(structured_answer_) + "\n```"};
    return Reply::event_stream(codex_stream_events(pieces, model));
}

}  // namespace lumeth::fakes
