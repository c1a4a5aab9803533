// Fake LLM services on one loopback server, speaking the real wire formats:
//   POST {prefix}/chat/completions  OpenAI-style chat (plain, JSON schema, SSE with [DONE])
//   POST {prefix}/embeddings        deterministic vectors per text (fake_embedding)
//   POST /v1/messages               Anthropic Messages (plain and event stream)
//   GET  /api/tags, GET /v1/models  the local server's model listings
//   POST /llm/v1/chat/completions, POST /llm/v1/embeddings   the hosted service
//   POST /v1/oauth/token (Claude)   refresh grant; authorization-code grant with PKCE S256
//                                   for codes issued by issue_claude_code
//   POST /api/accounts/deviceauth/usercode, POST /api/accounts/deviceauth/token
//                                   the ChatGPT device login (pending until approve_device)
//   POST /oauth/token (ChatGPT)     refresh, authorization-code (PKCE) and device-code grants
//   POST /backend-api/codex/responses   the ChatGPT backend's event stream (or scripted)
//   POST /v1/audio/transcriptions   OpenAI-style transcription (multipart in, verbose_json out)
//   POST /v1/realtime/sessions      OpenAI-style realtime session (client secret "ek_fake_<voice>")
// The answers follow the knobs below; FakeServer::script overrides single replies, and the
// request log shows what the client sent. Wire builders are public for scripted replies.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/json.h"
#include "support/fakes/fake_server.h"

namespace lumeth::fakes {

// A unit vector of `dims` numbers that depends only on `text`.
std::vector<float> fake_embedding(std::string_view text, std::size_t dims = 1536);

// --- wire builders ---------------------------------------------------------------------
Json openai_chat_completion(std::string_view content, std::string_view model = "gpt-5.4",
                            std::string_view finish_reason = "stop");
std::string openai_chunk_event(std::string_view content);  // "data: {chunk}\n\n"
// The chunk that closes a streamed choice: an empty delta carrying the finish reason.
std::string openai_finish_event(std::string_view finish_reason = "stop");
std::string openai_done_event();                           // "data: [DONE]\n\n"
Json openai_error(std::string_view message, std::string_view type = "invalid_request_error");
Json openai_embeddings(const std::vector<std::string>& inputs, std::size_t dims, std::string_view model);
Json anthropic_message(std::string_view text, std::string_view model = "claude-sonnet-4-6-20260217",
                       std::string_view stop_reason = "end_turn");
std::vector<std::string> anthropic_stream_events(const std::vector<std::string>& pieces,
                                                 std::string_view model = "claude-sonnet-4-6-20260217");
std::string sse_event(std::string_view data, std::string_view event = {});
// The events of a responses answer: one delta per piece, then "response.completed" with usage.
std::vector<std::string> codex_stream_events(const std::vector<std::string>& pieces,
                                             std::string_view model = "gpt-5.4");
// A Claude subscription access token: the vendor's OAuth prefix and `tail`.
std::string claude_oauth_token(std::string_view tail);
Json anthropic_error(std::string_view type, std::string_view message);
// A verbose_json transcription answer (language omitted when empty).
Json openai_transcription(std::string_view text, std::string_view language = "english");
// One part of a multipart/form-data body as a fake reads it.
struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string content;
};
// The parts of a request's multipart body (empty when it is none).
std::vector<FormPart> form_parts(const RecordedRequest& request);
// An unsigned JWT whose payload holds `payload`.
std::string fake_jwt(const Json& payload);

struct FakeLlmOptions {
    bool tls = false;
    std::string openai_prefix = "/v1";
    std::size_t local_dimensions = 768;  // when a request names no dimensions
};

class FakeLlmServer : public FakeServer {
public:
    explicit FakeLlmServer(FakeLlmOptions options = {});

    // Base URLs of the OpenAI-style routes, the hosted service and the origin.
    std::string openai_base_url() const { return origin() + options_.openai_prefix; }
    std::string cloud_base_url() const { return origin() + "/llm"; }

    void set_chat_text(std::string text);
    void set_stream_pieces(std::vector<std::string> pieces);
    void set_structured_answer(Json value);
    void set_local_models(std::vector<std::string> names);
    // Keys the provider refuses: a chat, embedding, messages or responses request carrying
    // one of them (as its bearer token or x-api-key) is answered 401 in that provider's
    // error shape.
    void set_refused_keys(std::vector<std::string> keys);
    void set_embedding_dimensions(std::size_t dims);  // overrides request and default
    // The refresh grant answers with these (the counter is appended to each token).
    void set_oauth_tokens(std::string access_prefix, std::string refresh_prefix, std::int64_t expires_in = 3600);
    std::size_t oauth_grants() const;

    // The Claude login: the code the vendor's callback page would show for this authorize
    // address (its PKCE challenge, state, client and redirect are checked at the exchange).
    // Empty when the address lacks them.
    std::string issue_claude_code(const std::string& authorize_url);
    // The ChatGPT device login: the user approved `user_code`; the next device-token poll
    // hands out an authorization code with its verifier, or a device code.
    bool approve_device(const std::string& user_code, bool with_device_code = false);
    // The account id inside the ChatGPT access tokens handed out (empty: no account claim).
    void set_chatgpt_account(std::string account_id);
    // The transcript every transcription answers with (empty language: none sent).
    void set_transcription(std::string text, std::string language = "english");

private:
    Reply chat(const RecordedRequest& request);
    Reply embeddings(const RecordedRequest& request, bool cloud);
    Reply messages(const RecordedRequest& request);
    Reply oauth(const RecordedRequest& request);
    Reply code_grant(const RecordedRequest& request, bool claude);
    Reply device_user_code(const RecordedRequest& request);
    Reply device_token(const RecordedRequest& request);
    Reply responses(const RecordedRequest& request);
    Json token_answer(bool claude);
    Reply transcription(const RecordedRequest& request);
    Reply realtime(const RecordedRequest& request);
    std::optional<Reply> refusal(const RecordedRequest& request, bool anthropic) const;

    FakeLlmOptions options_;
    mutable std::mutex knobs_;
    std::string chat_text_ = "Hello from the fake";
    std::vector<std::string> stream_pieces_ = {"Hel", "lo"};
    Json structured_answer_ = Json{{"ok", true}};
    std::vector<std::string> local_models_ = {"llama3.2:latest", "nomic-embed-text:latest"};
    std::vector<std::string> refused_keys_;
    std::size_t forced_dims_ = 0;
    std::string access_prefix_ = "access-";
    std::string refresh_prefix_ = "refresh-";
    std::int64_t expires_in_ = 3600;
    std::size_t grants_ = 0;
    std::string transcript_ = "Hello from the fake transcription";
    std::string transcript_language_ = "english";
    struct IssuedCode {
        std::string challenge, state, client_id, redirect_uri;
    };
    std::map<std::string, IssuedCode> codes_;  // authorization code -> what it was issued for
    struct DeviceLogin {
        std::string device_auth_id;
        bool approved = false;
        bool device_code = false;
    };
    std::map<std::string, DeviceLogin> devices_;  // user code -> login
    std::string chatgpt_account_ = "acc-fake";
    std::size_t issued_ = 0;
};

}  // namespace lumeth::fakes
