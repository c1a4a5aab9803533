// lumeth-e2e-server (test builds only): lumeth-server for the browser tests. Before the
// backend starts it runs the fake LLM services of tests/support/fakes on a TLS loopback
// server and sends the OpenAI, Anthropic, OpenAI OAuth and ChatGPT hosts there through the
// test seams (the
// connection goes to the fake, TLS still checks the host's name against the test CA), so
// that the provider settings, readiness and every LLM page reach a scriptable fake. A
// second, plain loopback server takes the browser test's instructions:
//
//   POST /script     {"method", "path", "reply": {...}, "times"?, "body_contains"?}
//                    queue one-shot replies (with "body_contains", only for a request whose
//                    body holds that text)
//   POST /knobs      {"chat_text"?, "stream_pieces"?, "structured_answer"?,
//                     "refused_keys"?, "local_models"?}            change the default answers
//   POST /release    {"hold"}   let the replies held under that name go (see "hold" below)
//   POST /reset      drop queued replies, the request log and the refused keys; let every
//                    held reply go
//   POST /claude-code {"auth_url"}   the code the Claude login's callback page shows for
//                                    that authorize address: {"code"} (400 when it is none)
//   POST /approve-device {"user_code", "device_code"?}   the user approved the ChatGPT
//                                    device login (400 for an unknown code)
//   GET  /requests?path=/v1/chat/completions                      what reached the fake: method,
//                                                                  target, headers (names in lower case), body
//   GET  /abandoned  {"streams"}: how many streamed replies ended because their client went away
//
// A reply: "status" (200), a body as "json", "text" (with "content_type"), "chunks" (sent
// as HTTP chunks, "event_stream" true marks them as server-sent events), "openai_stream"
// or "anthropic_stream" (the pieces of a streamed answer in that wire format),
// "openai_chat" (a whole chat completion with that text); "headers"; pauses "delay_ms"
// (before the head) and "chunk_delay_ms" (between chunks); "hold" (a name: the reply waits
// before its head until POST /release names it, so that a test keeps a state for as long as
// it needs to see it, not for a time); failures "drop_before_head" and "drop_after_chunks".
//
// Standard output: "fake-llm on https://127.0.0.1:PORT", "control on http://127.0.0.1:PORT",
// then lumeth-server's "listening on http://HOST:PORT". Same command line as lumeth-server.
#include <iostream>
#include <string>
#include <vector>

#include "lumeth/base/json.h"
#include "lumeth/base/settings.h"
#include "lumeth/base/test_seams.h"
#include "lumeth/desktop/core/server_cli.h"
#include "support/fakes/fake_providers.h"

namespace {

using lumeth::Json;
using lumeth::fakes::FakeLlmServer;
using lumeth::fakes::FakeServer;
using lumeth::fakes::RecordedRequest;
using lumeth::fakes::Reply;

const char* const kRedirectedHosts[] = {"api.openai.com", "api.anthropic.com", "auth.openai.com", "chatgpt.com"};

std::vector<std::string> strings(const Json& value) {
    std::vector<std::string> out;
    if (value.is_array())
        for (const auto& item : value)
            if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

std::chrono::milliseconds millis(const Json& spec, const char* name) {
    return std::chrono::milliseconds(spec.contains(name) && spec[name].is_number_integer() ? spec[name].get<long>() : 0);
}

std::string to_lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool flag(const Json& spec, const char* name) { return spec.contains(name) && spec[name].is_boolean() && spec[name].get<bool>(); }

Reply read_reply(const Json& spec) {
    const int status = spec.contains("status") && spec["status"].is_number_integer() ? spec["status"].get<int>() : 200;
    Reply reply;
    if (spec.contains("openai_stream")) {
        std::vector<std::string> events;
        for (const auto& piece : strings(spec["openai_stream"])) events.push_back(lumeth::fakes::openai_chunk_event(piece));
        events.push_back(lumeth::fakes::openai_finish_event());
        events.push_back(lumeth::fakes::openai_done_event());
        reply = Reply::event_stream(std::move(events));
    } else if (spec.contains("anthropic_stream")) {
        reply = Reply::event_stream(lumeth::fakes::anthropic_stream_events(strings(spec["anthropic_stream"])));
    } else if (spec.contains("openai_chat") && spec["openai_chat"].is_string()) {
        reply = Reply::json(status, lumeth::fakes::openai_chat_completion(spec["openai_chat"].get<std::string>()));
    } else if (spec.contains("chunks")) {
        reply = flag(spec, "event_stream") ? Reply::event_stream(strings(spec["chunks"]))
                                           : Reply::text(status, "", spec.value("content_type", std::string("text/plain")));
        reply.chunks = strings(spec["chunks"]);
    } else if (spec.contains("json")) {
        reply = Reply::json(status, spec["json"]);
    } else {
        reply = Reply::text(status, spec.value("text", std::string()), spec.value("content_type", std::string("text/plain")));
    }
    reply.status = status;
    if (spec.contains("headers") && spec["headers"].is_object())
        for (auto it = spec["headers"].begin(); it != spec["headers"].end(); ++it)
            if (it.value().is_string()) reply.headers.emplace_back(it.key(), it.value().get<std::string>());
    reply.delay_before_head = millis(spec, "delay_ms");
    reply.delay_between_chunks = millis(spec, "chunk_delay_ms");
    if (spec.contains("hold") && spec["hold"].is_string()) reply.hold = spec["hold"].get<std::string>();
    reply.drop_before_head = flag(spec, "drop_before_head");
    reply.drop_after_chunks = flag(spec, "drop_after_chunks");
    return reply;
}

Reply refused(std::string message) { return Reply::json(400, Json{{"error", std::move(message)}}); }
Reply done() { return Reply::json(200, Json{{"ok", true}}); }

std::string query_value(const std::string& target, const std::string& name) {
    const auto q = target.find('?');
    if (q == std::string::npos) return {};
    std::string rest = target.substr(q + 1);
    for (std::size_t start = 0; start <= rest.size();) {
        const auto end = rest.find('&', start);
        const std::string pair = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);  // paths need no decoding
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

void add_control_routes(FakeServer& control, FakeLlmServer& llm) {
    control.route("POST", "/script", [&llm](const RecordedRequest& request) {
        const Json body = request.json();
        if (!body.is_object() || !body.contains("method") || !body.contains("path") || !body["method"].is_string() ||
            !body["path"].is_string() || !body.contains("reply") || !body["reply"].is_object())
            return refused("method, path and reply are required");
        const int times = body.contains("times") && body["times"].is_number_integer() ? body["times"].get<int>() : 1;
        const std::string body_contains = body.contains("body_contains") && body["body_contains"].is_string() ? body["body_contains"].get<std::string>() : "";
        for (int i = 0; i < times; ++i)
            llm.script(body["method"].get<std::string>(), body["path"].get<std::string>(), read_reply(body["reply"]), body_contains);
        return done();
    });
    control.route("POST", "/knobs", [&llm](const RecordedRequest& request) {
        const Json body = request.json();
        if (!body.is_object()) return refused("a JSON object is required");
        if (body.contains("chat_text") && body["chat_text"].is_string()) llm.set_chat_text(body["chat_text"].get<std::string>());
        if (body.contains("stream_pieces")) llm.set_stream_pieces(strings(body["stream_pieces"]));
        if (body.contains("structured_answer")) llm.set_structured_answer(body["structured_answer"]);
        if (body.contains("refused_keys")) llm.set_refused_keys(strings(body["refused_keys"]));
        if (body.contains("local_models")) llm.set_local_models(strings(body["local_models"]));
        return done();
    });
    control.route("POST", "/release", [&llm](const RecordedRequest& request) {
        const Json body = request.json();
        if (!body.is_object() || !body.contains("hold") || !body["hold"].is_string()) return refused("hold is required");
        llm.release(body["hold"].get<std::string>());
        return done();
    });
    control.route("POST", "/reset", [&llm](const RecordedRequest&) {
        llm.clear_scripts();
        llm.clear_log();
        llm.set_refused_keys({});
        return done();
    });
    control.route("POST", "/claude-code", [&llm](const RecordedRequest& request) {
        const Json body = request.json();
        if (!body.is_object() || !body.contains("auth_url") || !body["auth_url"].is_string())
            return refused("auth_url is required");
        const std::string code = llm.issue_claude_code(body["auth_url"].get<std::string>());
        if (code.empty()) return refused("the address carries no PKCE challenge and state");
        return Reply::json(200, Json{{"code", code}});
    });
    control.route("POST", "/approve-device", [&llm](const RecordedRequest& request) {
        const Json body = request.json();
        if (!body.is_object() || !body.contains("user_code") || !body["user_code"].is_string())
            return refused("user_code is required");
        if (!llm.approve_device(body["user_code"].get<std::string>(), flag(body, "device_code")))
            return refused("unknown user code");
        return done();
    });
    control.route("GET", "/abandoned", [&llm](const RecordedRequest&) {
        return Reply::json(200, Json{{"streams", llm.abandoned_streams()}});
    });
    control.route("GET", "/requests", [&llm](const RecordedRequest& request) {
        const std::string path = query_value(request.target, "path");
        Json list = Json::array();
        for (const auto& seen : path.empty() ? llm.requests() : llm.requests_to(path)) {
            Json headers = Json::object();
            for (const auto& [name, value] : seen.headers) headers[to_lower_ascii(name)] = value;
            list.push_back(Json{{"method", seen.method}, {"target", seen.target}, {"headers", std::move(headers)}, {"body", seen.body}});
        }
        return Reply::json(200, list);
    });
}

}  // namespace

int main(int argc, char** argv) {
    lumeth::desktop::block_stop_signals();  // before the fake servers start their threads
    FakeLlmServer llm(lumeth::fakes::FakeLlmOptions{.tls = true});
    FakeServer control;
    lumeth::net::test_seams::reset();
    for (const char* host : kRedirectedHosts) lumeth::net::test_seams::add_connect_to(host, 443, "127.0.0.1", llm.port());
    lumeth::net::test_seams::set_extra_ca_pem(lumeth::fakes::test_pki().ca_pem);
    add_control_routes(control, llm);
    std::cout << "fake-llm on " << llm.origin() << "\n" << "control on " << control.origin() << std::endl;
    // The browser tests connect folders, as the desktop program lets its user do.
    lumeth::set_setting("LUMETH_LOCAL_VAULT_ENABLED", "true");
    return lumeth::desktop::run_server_cli(argc, argv, "lumeth-e2e-server");
}
