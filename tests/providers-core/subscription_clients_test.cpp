// The two subscription clients against the fakes behind their fixed hosts: the Claude
// subscription client (Messages API with an OAuth token) and the ChatGPT subscription
// client (the responses event stream): request bodies and headers, collected answers,
// structured output, streams and every error mapping.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lumeth/base/time.h"
#include "lumeth/providers/chatgpt_subscription/chatgpt_subscription_provider.h"
#include "lumeth/providers/claude_max/claude_max_provider.h"
#include "lumeth/providers/lib/sse.h"
#include "providers-core/fixtures.h"

namespace lumeth::llm {
namespace {

using fakes::Reply;
using std::string;
using test::prompt;

constexpr const char* kResponses = "/backend-api/codex/responses";

struct Drained {
    std::vector<string> pieces;
    std::optional<LlmError> error;
};
Drained drain(LlmStream stream) {
    Drained out;
    for (auto& item : stream) {
        if (!item) {
            out.error = item.error();
            break;
        }
        out.pieces.push_back(*item);
    }
    return out;
}

string event(const Json& payload) { return fakes::sse_event(dump_json(payload)); }

std::vector<ChatMessage> msgs(std::initializer_list<ChatMessage> list) { return list; }

// --- Claude subscription ------------------------------------------------------------------

class ClaudeMaxClient : public test::FakeServices {
protected:
    const string token = fakes::claude_oauth_token("abc");
};

TEST_F(ClaudeMaxClient, RequestBodyAndCredentialForms) {
    struct Case {
        string name;
        LlmRequest request;
        string body;
    };
    LlmRequest limits = prompt("Hi");
    limits.system = "Be brief";
    limits.max_tokens = 500;
    limits.temperature = 0.7f;
    limits.stop = std::vector<string>{};
    limits.reasoning_effort = "high";
    LlmRequest nan = prompt("Hi");
    nan.temperature = std::numeric_limits<float>::quiet_NaN();
    LlmRequest conversation = prompt("P");
    conversation.system = "S";
    conversation.messages =
        msgs({{"A", ChatRole::System}, {"Q", ChatRole::User}, {"B", ChatRole::System}, {"R", ChatRole::Assistant}});
    LlmRequest no_system = prompt("P");
    no_system.system = "S";
    no_system.messages = msgs({{"Q", ChatRole::User}});
    LlmRequest blank = prompt("Hi");
    blank.system = "";
    const Case cases[] = {
        {"limits", limits,
         R"({"max_tokens":500,"messages":[{"content":"Hi","role":"user"}],"model":"claude-sonnet-4-6-20260217","stop_sequences":[],"stream":false,"system":"Be brief","temperature":0.699999988079071})"},
        {"nan", nan,
         R"({"max_tokens":4096,"messages":[{"content":"Hi","role":"user"}],"model":"claude-sonnet-4-6-20260217","stream":false,"temperature":null})"},
        {"conversation", conversation,
         R"({"max_tokens":4096,"messages":[{"content":"Q","role":"user"},{"content":"R","role":"assistant"}],"model":"claude-sonnet-4-6-20260217","stream":false,"system":"A\n\nB"})"},
        {"messages without system", no_system,
         R"({"max_tokens":4096,"messages":[{"content":"Q","role":"user"}],"model":"claude-sonnet-4-6-20260217","stream":false})"},
        {"blank system", blank,
         R"({"max_tokens":4096,"messages":[{"content":"Hi","role":"user"}],"model":"claude-sonnet-4-6-20260217","stream":false,"system":""})"},
    };
    ClaudeMaxProvider provider(token);
    for (const auto& c : cases) {
        ASSERT_TRUE(provider.complete(c.request)) << c.name;
        auto sent = fixed->last_request("/v1/messages");
        EXPECT_EQ(sent->body, c.body) << c.name;
        EXPECT_EQ(sent->header("Authorization"), "Bearer " + token);
        EXPECT_EQ(sent->header("anthropic-beta"), "oauth-2025-04-20");
        EXPECT_FALSE(sent->header("x-api-key"));
        EXPECT_EQ(sent->header("anthropic-version"), "2023-06-01");
    }
    // The prefix anywhere makes the OAuth form; anything else is an API key.
    ClaudeMaxProvider inside("x" + token);
    ASSERT_TRUE(inside.complete(prompt("Hi")));
    EXPECT_EQ(fixed->last_request("/v1/messages")->header("Authorization"), "Bearer x" + token);
    auto keyed = ClaudeMaxProvider("sk-ant-api03-key").with_model("claude-haiku-4-5-20251001");
    ASSERT_TRUE(keyed.complete(prompt("Hi")));
    auto sent = fixed->last_request("/v1/messages");
    EXPECT_EQ(sent->header("x-api-key"), "sk-ant-api03-key");
    EXPECT_FALSE(sent->header("Authorization"));
    EXPECT_EQ(sent->json()["model"], "claude-haiku-4-5-20251001");

    EXPECT_EQ(provider.name(), "claude_max");
    EXPECT_EQ(provider.model(), "claude-sonnet-4-6-20260217");
    EXPECT_FALSE(provider.supports_embeddings());
    EXPECT_TRUE(provider.supports_task(TaskType::GraphExtraction));
    EXPECT_FALSE(provider.supports_task(TaskType::Insight));
    EXPECT_EQ(provider.embed({}).error(), LlmError::model_unavailable(string(kClaudeMaxNoEmbeddingsText)));
}

TEST_F(ClaudeMaxClient, AnswersAndErrors) {
    Json answer = fakes::anthropic_message("one", "claude-x", "end_turn");
    answer.erase("stop_reason");
    answer["content"] = Json::array({Json{{"type", "text"}, {"text", "one"}}, Json{{"type", "tool_use"}, {"id", "t"}},
                                     Json{{"type", "text"}, {"text", "two"}}});
    fixed->script("POST", "/v1/messages", Reply::json(200, answer));
    ClaudeMaxProvider provider(token);
    auto got = provider.complete(prompt("Hi"));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->content, "onetwo");
    EXPECT_EQ(got->model, "claude-x");
    EXPECT_EQ(got->finish_reason, "stop");
    EXPECT_EQ(got->usage.total_tokens, got->usage.prompt_tokens + got->usage.completion_tokens);

    struct Case {
        Reply reply;
        LlmError expected;
    };
    const string valid = dump_json(fakes::anthropic_message("ok"));
    const Case cases[] = {
        {Reply::text(201, valid, "application/json"), LlmError::provider("HTTP 201: " + valid)},
        {Reply::json(500, fakes::anthropic_error("rate_limit_error", "slow")), LlmError::rate_limited()},
        {Reply::json(529, fakes::anthropic_error("strange_error", "busy")), LlmError::overloaded("busy")},
        {Reply::text(502, "<html>bad gateway</html>"), LlmError::provider("HTTP 502: <html>bad gateway</html>")},
        {Reply::json(401, fakes::anthropic_error("authentication_error", "expired")), LlmError::auth("expired")},
        {Reply::json(400, fakes::anthropic_error("not_found_error", "no model")),
         LlmError::model_unavailable("no model")},
        {Reply::json(418, fakes::anthropic_error("odd_error", "teapot")), LlmError::provider("teapot")},
    };
    for (const auto& c : cases) {
        fixed->script("POST", "/v1/messages", c.reply);
        EXPECT_EQ(provider.complete(prompt("Hi")).error(), c.expected) << c.reply.status;
    }
    fixed->script("POST", "/v1/messages", Reply::json(200, Json{{"content", Json::array()}}));
    EXPECT_EQ(provider.complete(prompt("Hi")).error().kind(), LlmError::Kind::ParseError);
}

TEST_F(ClaudeMaxClient, StructuredOutput) {
    fixed->set_structured_answer(Json{{"answer", 42}});
    ClaudeMaxProvider provider(token);
    LlmRequest request = prompt("P");
    request.messages = msgs({{"  ", ChatRole::System}, {"Q", ChatRole::User}});
    auto value = provider.complete_structured(request, R"({"type":"object"})");
    ASSERT_TRUE(value) << value.error().display();
    EXPECT_EQ(*value, (Json{{"answer", 42}}));
    const Json sent = fixed->last_request("/v1/messages")->json();
    EXPECT_EQ(sent["system"], "You are a helpful assistant that responds only with valid JSON.\n\n  ");
    EXPECT_EQ(sent["messages"].back()["content"],
              "Respond with valid JSON matching this schema:\n{\"type\":\"object\"}");
    fixed->script("POST", "/v1/messages", Reply::json(200, fakes::anthropic_message("no json here")));
    EXPECT_EQ(provider.complete_structured(prompt("P"), "{}").error().kind(), LlmError::Kind::StructuredOutputError);
}

TEST_F(ClaudeMaxClient, Streams) {
    ClaudeMaxProvider provider(token);
    fixed->set_stream_pieces({"Hel", "", "lo"});
    auto whole = provider.stream(prompt("Hi"));
    ASSERT_TRUE(whole);
    auto got = drain(std::move(*whole));
    EXPECT_EQ(got.pieces, (std::vector<string>{"Hel", "", "lo"}));
    EXPECT_FALSE(got.error);
    EXPECT_EQ(fixed->last_request("/v1/messages")->json()["stream"], true);

    const string delta =
        event(Json{{"type", "content_block_delta"}, {"delta", Json{{"type", "text_delta"}, {"text", "a"}}}});
    const string stop = event(Json{{"type", "message_stop"}});
    struct Case {
        string name;
        std::vector<string> chunks;
        std::vector<string> pieces;
        std::optional<LlmError> error;
    };
    const Case cases[] = {
        {"split over chunks", fakes::split_pieces(delta + delta + stop, {3, 7, 11}), {"a", "a"}, std::nullopt},
        {"after stop", {delta + stop + delta}, {"a"}, std::nullopt},
        {"skipped",
         {event(Json{{"type", "mystery"}}) + "data: not json\n\n" + event(Json{{"type", "error"}}) +
          event(Json{{"type", "content_block_delta"}, {"delta", Json{{"type", "input_json_delta"}}}}) + delta + stop},
         {"a"},
         std::nullopt},
        {"no stop", {delta}, {"a"}, LlmError::network("Stream ended without completion signal")},
        {"error event",
         {delta + event(Json{{"type", "error"}, {"error", Json{{"type", "overloaded_error"}, {"message", "busy"}}}}) +
          delta},
         {"a"},
         LlmError::provider("busy")},
    };
    for (const auto& c : cases) {
        fixed->script("POST", "/v1/messages", Reply::event_stream(c.chunks));
        auto stream = provider.stream(prompt("Hi"));
        ASSERT_TRUE(stream) << c.name;
        auto out = drain(std::move(*stream));
        EXPECT_EQ(out.pieces, c.pieces) << c.name;
        EXPECT_EQ(out.error, c.error) << c.name;
    }
    fixed->script("POST", "/v1/messages", Reply::json(429, fakes::anthropic_error("rate_limit_error", "slow")));
    EXPECT_EQ(provider.stream(prompt("Hi")).error(), LlmError::rate_limited());
    fixed->script("POST", "/v1/messages", Reply::text(429, "slow down"));
    EXPECT_EQ(provider.stream(prompt("Hi")).error(), LlmError::provider("HTTP 429: slow down"));
}

// --- ChatGPT subscription -----------------------------------------------------------------

class ChatGptClient : public test::FakeServices {
protected:
    ChatGptSubscriptionProvider provider{"chatgpt-token", "acc-1"};
    // A 200 answer made of these events.
    void answer_with(std::vector<string> chunks) {
        fixed->script("POST", kResponses, Reply::event_stream(std::move(chunks)));
    }
};

string delta_event(const string& text) { return event(Json{{"type", "response.output_text.delta"}, {"delta", text}}); }
string item_event(const Json& content) {
    return event(Json{{"type", "response.output_item.done"},
                      {"item", Json{{"type", "message"}, {"role", "assistant"}, {"content", content}}}});
}
string completed_event(const Json& response) {
    return event(Json{{"type", "response.completed"}, {"response", response}});
}

TEST_F(ChatGptClient, RequestBodyAndHeaders) {
    struct Case {
        string name;
        LlmRequest request;
        string body;
    };
    LlmRequest limits = prompt("Hi");
    limits.max_tokens = 100;
    limits.temperature = 0.7f;
    limits.stop = std::vector<string>{"END"};
    limits.reasoning_effort = "low";
    LlmRequest blank = prompt("P");
    blank.system = "S";
    blank.messages = msgs({{" \n", ChatRole::System}, {"Q", ChatRole::User}});
    LlmRequest two = prompt("P");
    two.messages = msgs({{" first ", ChatRole::System},
                         {"Q", ChatRole::User},
                         {" second ", ChatRole::System},
                         {"R", ChatRole::Assistant}});
    LlmRequest only_system = prompt("P");
    only_system.messages = msgs({{"S", ChatRole::System}});
    const Case cases[] = {
        {"prompt", prompt("Hi"),
         R"({"input":[{"content":[{"text":"Hi","type":"input_text"}],"role":"user"}],"instructions":"You are a helpful assistant.","model":"gpt-5.4","store":false,"stream":true})"},
        {"limits", limits,
         R"({"input":[{"content":[{"text":"Hi","type":"input_text"}],"role":"user"}],"instructions":"You are a helpful assistant.","model":"gpt-5.4","reasoning":{"effort":"low"},"stop":["END"],"store":false,"stream":true,"temperature":0.699999988079071})"},
        {"blank system message", blank,
         R"({"input":[{"content":[{"text":"Q","type":"input_text"}],"role":"user"}],"instructions":"S","model":"gpt-5.4","store":false,"stream":true})"},
        {"two system messages", two,
         R"({"input":[{"content":[{"text":"Q","type":"input_text"}],"role":"user"},{"content":[{"text":"R","type":"input_text"}],"role":"assistant"}],"instructions":" second ","model":"gpt-5.4","store":false,"stream":true})"},
        {"only system", only_system,
         R"({"input":[{"content":[{"text":"P","type":"input_text"}],"role":"user"}],"instructions":"S","model":"gpt-5.4","store":false,"stream":true})"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(provider.complete(c.request)) << c.name;
        auto sent = fixed->last_request(kResponses);
        EXPECT_EQ(sent->body, c.body) << c.name;
        EXPECT_EQ(sent->header("Authorization"), "Bearer chatgpt-token");
        EXPECT_EQ(sent->header("Accept"), "text/event-stream");
        EXPECT_EQ(sent->header("Chatgpt-Account-Id"), "acc-1");
    }
    auto bare = ChatGptSubscriptionProvider("t", std::nullopt).with_model("gpt-5.4-mini");
    ASSERT_TRUE(bare.complete(prompt("Hi")));
    EXPECT_FALSE(fixed->last_request(kResponses)->header("Chatgpt-Account-Id"));
    EXPECT_EQ(fixed->last_request(kResponses)->json()["model"], "gpt-5.4-mini");
    const auto before = fixed->request_count(kResponses);
    EXPECT_EQ(bare.embed({}).error(), LlmError::model_unavailable(string(kChatGptNoEmbeddingsText)));
    EXPECT_EQ(fixed->request_count(kResponses), before);
    EXPECT_EQ(bare.name(), "chatgpt_subscription");
    EXPECT_TRUE(bare.supports_streaming());
}

TEST_F(ChatGptClient, CollectedAnswers) {
    struct Case {
        string name;
        std::vector<string> chunks;
        string content;
        string finish;
        TokenUsage usage;
        string model = "gpt-5.4";
    };
    const Json text_parts = Json::array(
        {Json{{"type", "output_text"}, {"text", "A"}}, Json{{"type", "image"}}, Json{{"type", "text"}, {"text", "B"}}});
    const Case cases[] = {
        {"deltas and item once",
         {delta_event("He") + delta_event("llo") +
          item_event(Json::array({Json{{"type", "output_text"}, {"text", "Hello"}}})) +
          completed_event(Json{{"status", "completed"}, {"model", "gpt-x"}})},
         "Hello",
         "stop",
         {}},
        {"items only",
         {item_event(text_parts) + item_event(text_parts) + completed_event(Json{{"status", "completed"}})},
         "ABAB",
         "stop",
         {}},
        {"length",
         {completed_event(
             Json{{"status", "incomplete"}, {"incomplete_details", Json{{"reason", "max_output_tokens"}}}})},
         "",
         "length",
         {}},
        {"other reason",
         {completed_event(Json{{"status", "incomplete"}, {"incomplete_details", Json{{"reason", "content_filter"}}}})},
         "",
         "incomplete:content_filter",
         {}},
        {"no reason", {completed_event(Json{{"status", "incomplete"}})}, "", "incomplete:unknown", {}},
        {"usage fallback",
         {completed_event(Json{{"status", "completed"}, {"usage", Json{{"input_tokens", 12}, {"output_tokens", 5}}}})},
         "",
         "stop",
         {12, 5, 17}},
        {"event usage",
         {event(Json{{"type", "response.done"},
                     {"model", "gpt-y"},
                     {"usage", Json{{"input_tokens", 1}, {"output_tokens", -3}, {"total_tokens", 9}}}})},
         "",
         "stop",
         {1, 0, 9},
         "gpt-y"},
        {"last event without blank line",
         {delta_event("x") + "data: " + dump_json(Json{{"type", "response.completed"}})},
         "x",
         "stop",
         {}},
        {"done ends", {delta_event("x") + "data: [DONE]\n\n" + delta_event("y")}, "x", "stop", {}},
    };
    for (const auto& c : cases) {
        answer_with(c.chunks);
        auto got = provider.complete(prompt("Hi"));
        ASSERT_TRUE(got) << c.name << ": " << got.error().display();
        EXPECT_EQ(got->content, c.content) << c.name;
        EXPECT_EQ(got->finish_reason, c.finish) << c.name;
        EXPECT_EQ(got->usage.prompt_tokens, c.usage.prompt_tokens) << c.name;
        EXPECT_EQ(got->usage.completion_tokens, c.usage.completion_tokens) << c.name;
        EXPECT_EQ(got->usage.total_tokens, c.usage.total_tokens) << c.name;
    }
    struct Failure {
        string name;
        std::vector<string> chunks;
        LlmError error;
    };
    const Failure failures[] = {
        {"no terminal event",
         {delta_event("partial")},
         LlmError::network("Codex stream ended without a terminal event")},
        {"refusal",
         {item_event(Json::array({Json{{"type", "refusal"}, {"refusal", "No."}}}))},
         LlmError::invalid_request("Model refused request: No.")},
        {"refusal without text",
         {item_event(Json::array({Json{{"type", "refusal"}}}))},
         LlmError::invalid_request("Model refused request: Content refused by model")},
        {"failed",
         {completed_event(Json{{"status", "failed"}, {"error", Json{{"message", "boom"}}}})},
         LlmError::provider("Codex response failed: boom")},
        {"failed without message",
         {completed_event(Json{{"status", "failed"}})},
         LlmError::provider("Codex response failed: unknown error")},
    };
    for (const auto& f : failures) {
        answer_with(f.chunks);
        EXPECT_EQ(provider.complete(prompt("Hi")).error(), f.error) << f.name;
    }
}

TEST_F(ChatGptClient, StructuredOutputInBothForms) {
    fixed->set_structured_answer(Json{{"ok", 1}});
    auto value = provider.complete_structured(prompt("P"), R"({"type":"object","properties":{"b":{},"a":{}}})");
    ASSERT_TRUE(value) << value.error().display();
    EXPECT_EQ(*value, (Json{{"ok", 1}}));
    const auto sent = fixed->last_request(kResponses);
    EXPECT_NE(
        sent->body.find(
            R"("text":{"format":{"name":"structured_output","schema":{"properties":{"a":{},"b":{}},"type":"object"},"strict":true,"type":"json_schema"}})"),
        string::npos)
        << sent->body;
    EXPECT_EQ(sent->json()["input"][0]["content"][0]["text"], "P");

    answer_with({delta_event("```json\n{\"fenced\":true}\n```") + completed_event(Json::object())});
    EXPECT_EQ(*provider.complete_structured(prompt("P"), "{}"), (Json{{"fenced", true}}));

    // Not JSON: the instruction road.
    value = provider.complete_structured(prompt("P"), "an object with ok");
    ASSERT_TRUE(value) << value.error().display();
    const Json body = fixed->last_request(kResponses)->json();
    EXPECT_FALSE(body.contains("text"));
    EXPECT_EQ(body["instructions"], "You are a helpful assistant that responds only with valid JSON.");
    EXPECT_EQ(body["input"][0]["content"][0]["text"],
              "P\n\nYou must respond with valid JSON that matches this schema:\nan object with ok");
    answer_with({delta_event("nothing") + completed_event(Json::object())});
    EXPECT_EQ(provider.complete_structured(prompt("P"), "{}").error().kind(), LlmError::Kind::StructuredOutputError);
}

TEST(ChatGptErrors, Mapping) {
    const auto now = now_epoch_seconds();
    auto usage = [](Json extra) {
        Json error = {{"type", "usage_limit_reached"}, {"message", "limit"}};
        error.update(extra);
        return dump_json(Json{{"error", error}});
    };
    struct Case {
        string name;
        long status;
        string body;
        LlmError expected;
    };
    const Case cases[] = {
        {"resets in", 429, usage(Json{{"resets_in_seconds", 30}}), LlmError::rate_limited(30000)},
        {"resets in zero", 429, usage(Json{{"resets_in_seconds", 0}}), LlmError::rate_limited()},
        {"resets at past", 429, usage(Json{{"resets_at", now - 100}}), LlmError::rate_limited()},
        {"huge", 429, usage(Json{{"resets_in_seconds", std::numeric_limits<std::uint64_t>::max() / 10}}),
         LlmError::rate_limited(std::numeric_limits<std::uint64_t>::max())},
        {"capacity capitalised", 503, R"({"error":{"message":"Selected model is at capacity now"}})",
         LlmError::rate_limited()},
        {"capacity root", 400, R"({"message":"Model is at capacity. Please try a different model"})",
         LlmError::rate_limited()},
        {"forbidden", 403, R"({"error":{"message":"nope","type":null}})", LlmError::provider("nope")},
        {"auth", 401, R"({"error":{"message":"expired","code":"token_expired"}})", LlmError::auth("expired")},
        {"invalid", 400, R"({"error":{"message":"bad"}})", LlmError::invalid_request("bad")},
        {"missing", 404, R"({"error":{"message":"gone"}})", LlmError::model_unavailable("gone")},
        {"limited", 429, R"({"error":{"message":"slow"}})", LlmError::rate_limited()},
        {"overloaded", 529, R"({"error":{"message":"busy"}})", LlmError::overloaded("busy")},
        {"plain 500", 500, "oops", LlmError::provider("HTTP 500: oops")},
        {"numeric code", 400, R"({"error":{"message":"m","code":5}})",
         LlmError::provider(R"(HTTP 400: {"error":{"message":"m","code":5}})")},
    };
    for (const auto& c : cases) EXPECT_EQ(map_chatgpt_error(c.status, c.body), c.expected) << c.name;
    // resets_at wins over resets_in_seconds.
    const auto at = map_chatgpt_error(429, usage(Json{{"resets_at", now + 120}, {"resets_in_seconds", 5}}));
    ASSERT_TRUE(at.retry_after_ms());
    EXPECT_NEAR(static_cast<double>(*at.retry_after_ms()), 120000.0, 2000.0);
}

TEST_F(ChatGptClient, Streams) {
    fixed->set_stream_pieces({"Hel", "lo"});
    auto whole = provider.stream(prompt("Hi"));
    ASSERT_TRUE(whole);
    auto got = drain(std::move(*whole));
    EXPECT_EQ(got.pieces, (std::vector<string>{"Hel", "lo"}));
    EXPECT_FALSE(got.error);

    struct Case {
        string name;
        std::vector<string> chunks;
        std::vector<string> pieces;
        std::optional<LlmError> error;
    };
    const string done = completed_event(Json{{"status", "completed"}});
    const Case cases[] = {
        {"empty delta", {delta_event("") + delta_event("a") + done}, {"a"}, std::nullopt},
        {"completed without blank line",
         {delta_event("a") + "data: " + dump_json(Json{{"type", "response.completed"}})},
         {"a"},
         LlmError::network("Codex stream ended without a terminal event")},
        {"done first", {delta_event("a") + "data: [DONE]\n\n" + delta_event("b")}, {"a"}, std::nullopt},
        {"incomplete",
         {delta_event("a") + completed_event(Json{{"status", "incomplete"}}) + delta_event("b")},
         {"a"},
         std::nullopt},
        {"refusal",
         {delta_event("a") + item_event(Json::array({Json{{"type", "refusal"}, {"refusal", "no"}}}))},
         {"a"},
         LlmError::invalid_request("Model refused request: no")},
        {"failed",
         {completed_event(Json{{"status", "failed"}, {"error", Json{{"message", "x"}}}})},
         {},
         LlmError::provider("Codex response failed: x")},
        {"split", fakes::split_pieces(delta_event("abc") + done, {2, 5}), {"abc"}, std::nullopt},
    };
    for (const auto& c : cases) {
        answer_with(c.chunks);
        auto stream = provider.stream(prompt("Hi"));
        ASSERT_TRUE(stream) << c.name;
        auto out = drain(std::move(*stream));
        EXPECT_EQ(out.pieces, c.pieces) << c.name;
        EXPECT_EQ(out.error, c.error) << c.name;
    }
    fixed->set_refused_keys({"chatgpt-token"});
    EXPECT_EQ(provider.stream(prompt("Hi")).error(), LlmError::auth("Incorrect API key provided."));
}

TEST_F(ChatGptClient, BufferCapAndDroppedReceiver) {
    // One event that never ends.
    answer_with({"data: " + string(kSseBufferLimit, 'x')});
    auto stream = provider.stream(prompt("Hi"));
    ASSERT_TRUE(stream);
    auto out = drain(std::move(*stream));
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->text().starts_with("SSE buffer exceeded 8388608 bytes without a separator (received "))
        << out.error->text();

    Reply endless = Reply::event_stream({delta_event("tick")});
    endless.endless = true;
    fixed->script("POST", kResponses, endless);
    auto live = provider.stream(prompt("Hi"));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->next()->value(), "tick");
    live->close();
    EXPECT_TRUE(fixed->wait_for_abandoned_streams(1));
}

}  // namespace
}  // namespace lumeth::llm
