// The OpenAI-compatible client against the fake: request shape, answers, error mapping,
// streams, structured output on both roads, and embeddings.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "lumeth/providers/openai/openai_provider.h"
#include "providers-core/fixtures.h"

namespace lumeth::llm {
namespace {

using fakes::Reply;
using std::string;
// Both fakes serve this path. The same constant is used to script a reply and to find the request
// that was sent.
constexpr const char* kChatPath = "/v1/chat/completions";

// A provider left on its default address reaches the TLS fake, `fixed`, through the redirected
// host. One given plain's base URL talks to the plain fake instead. Each test has to script and
// inspect the server its provider uses.
class OpenAiClient : public test::FakeServices {};

using test::prompt;

TEST_F(OpenAiClient, RequestBodyFollowsTheModelFamily) {
    struct Case {
        string model;
        LlmRequest request;
        string body;
    };
    // Sets each optional field at once. The model then decides which of them are sent and under
    // what name.
    LlmRequest full = prompt("Hi");
    full.max_tokens = 500;
    full.temperature = 0.2f;
    full.reasoning_effort = "low";
    // A list that is set but empty is not the same as no list: it must still be sent as "stop":[].
    full.stop = std::vector<string>{};
    LlmRequest with_system = prompt("Hi");
    // In the same way, an empty system text is set, so it must appear as a system message with
    // empty content.
    with_system.system = "";
    LlmRequest with_messages = prompt("ignored");
    with_messages.system = "ignored too";
    // When messages are given they replace both prompt and system, so neither "ignored" text may
    // show up in the body.
    with_messages.messages = std::vector<ChatMessage>{{"S", ChatRole::System}, {"Q", ChatRole::User}, {"A", ChatRole::Assistant}};
    LlmRequest hot = prompt("x");
    hot.temperature = 0.7f;
    hot.max_tokens = 10;
    // The same full request gives different bodies. gpt-5.4 gets max_completion_tokens and keeps
    // reasoning_effort; gpt-4o gets max_tokens and loses reasoning_effort. o3-mini uses max_tokens
    // too, but its temperature of 0.7 is left out.
    const Case cases[] = {
        {"gpt-5.4", prompt("Hi"), R"({"model":"gpt-5.4","messages":[{"role":"user","content":"Hi"}]})"},
        {"gpt-5.4", full,
         R"({"model":"gpt-5.4","messages":[{"role":"user","content":"Hi"}],"max_completion_tokens":500,"temperature":0.2,"stop":[],"reasoning_effort":"low"})"},
        {"gpt-4o", full,
         R"({"model":"gpt-4o","messages":[{"role":"user","content":"Hi"}],"max_tokens":500,"temperature":0.2,"stop":[]})"},
        {"o3-mini", hot, R"({"model":"o3-mini","messages":[{"role":"user","content":"x"}],"max_tokens":10})"},
        {"gpt-4o", with_system,
         R"({"model":"gpt-4o","messages":[{"role":"system","content":""},{"role":"user","content":"Hi"}]})"},
        {"gpt-4o", with_messages,
         R"({"model":"gpt-4o","messages":[{"role":"system","content":"S"},{"role":"user","content":"Q"},{"role":"assistant","content":"A"}]})"},
    };
    for (const auto& c : cases) {
        OpenAiCompatibleProvider provider = OpenAiCompatibleProvider("sk-test").with_model(c.model);
        ASSERT_TRUE(provider.complete(c.request)) << c.model;
        auto sent = fixed->last_request(kChatPath);
        ASSERT_TRUE(sent);
        // Bodies are compared as text, not as parsed JSON, so the order of keys and the form of
        // numbers are fixed too. The float 0.2f has to be written as 0.2, without the extra digits
        // it would show as a double.
        EXPECT_EQ(sent->body, c.body) << c.model;
    }
}

TEST_F(OpenAiClient, HeadersAndNames) {
    // The extra slashes have to be trimmed before the path is added, or the request would not be
    // found under kChatPath below.
    auto configured = OpenAiCompatibleProvider("").with_base_url(plain->openai_base_url() + "///").with_name("openrouter");
    configured.set_extra_headers({{"X-Title", "old"}});
    // The builder is called on a moved object, so `configured` is not used again after this line.
    OpenAiCompatibleProvider provider = std::move(configured).with_openrouter_headers();
    ASSERT_TRUE(provider.complete(prompt("Hi")));
    auto sent = plain->last_request(kChatPath);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->header("Authorization"), "Bearer");  // the trailing blank is optional white space on the wire
    EXPECT_EQ(sent->header("Content-Type"), "application/json");
    EXPECT_EQ(sent->header("HTTP-Referer"), "https://lumeth.app");
    EXPECT_EQ(sent->header("X-Title"), "Lumeth");
    // Together with the value above, a count of one shows that the old X-Title was replaced and
    // not sent beside the new one.
    EXPECT_EQ(sent->header_count("X-Title"), 1u);
    EXPECT_EQ(provider.name(), "openrouter");
    EXPECT_TRUE(provider.supports_task(TaskType::Chat));
    EXPECT_FALSE(provider.supports_task(TaskType::Embedding));
    auto custom = OpenAiCompatibleProvider("k").with_name("custom");
    // The name decides which tasks a provider supports, and "custom" supports none. The cast
    // assumes that the TaskType values run from 0 without gaps up to kTaskTypeCount.
    for (unsigned i = 0; i < kTaskTypeCount; ++i) EXPECT_FALSE(custom.supports_task(static_cast<TaskType>(i)));
}

TEST_F(OpenAiClient, AnswerReading) {
    // A case sets either response or error. The loop branches on response and reads error without
    // a check when there is none. An empty error_text means that only the kind of error matters.
    struct Case {
        string name;
        Reply reply;
        std::optional<LlmResponse> response;
        std::optional<LlmError::Kind> error;
        string error_text;
    };
    // Each damaged answer starts from a valid completion and changes only what the case is about,
    // so an unexpected result points to that change.
    Json null_content = fakes::openai_chat_completion("x");
    null_content["choices"][0]["message"]["content"] = nullptr;
    null_content["choices"][0].erase("finish_reason");
    Json no_usage = fakes::openai_chat_completion("x");
    no_usage.erase("usage");
    Json null_usage = fakes::openai_chat_completion("x");
    null_usage["usage"] = nullptr;
    Json negative = fakes::openai_chat_completion("x");
    negative["usage"]["total_tokens"] = -1;
    Json no_choices = fakes::openai_chat_completion("x");
    no_choices["choices"] = Json::array();
    Json refusal = fakes::openai_chat_completion("x");
    refusal["choices"][0]["message"]["refusal"] = "I can't";
    // Missing parts are treated differently. Null content reads as an empty string and an absent
    // finish_reason as "stop", but usage is required: absent, null or negative counts are parse
    // errors. A refusal is an error even though the message still has its content, and valid JSON
    // followed by " x" is refused as a whole.
    const Case cases[] = {
        {"plain", Reply::json(200, fakes::openai_chat_completion("Hello", "gpt-5.4-2026", "length")),
         LlmResponse{"Hello", "gpt-5.4-2026", "length", {12, 5, 17}}, std::nullopt, ""},
        {"null content", Reply::json(200, null_content), LlmResponse{"", "gpt-5.4", "stop", {12, 5, 17}}, std::nullopt, ""},
        {"no usage", Reply::json(200, no_usage), std::nullopt, LlmError::Kind::ParseError, ""},
        {"null usage", Reply::json(200, null_usage), std::nullopt, LlmError::Kind::ParseError, ""},
        {"negative count", Reply::json(200, negative), std::nullopt, LlmError::Kind::ParseError, ""},
        {"no choices", Reply::json(200, no_choices), std::nullopt, LlmError::Kind::ParseError, "No choices in response"},
        {"refusal", Reply::json(200, refusal), std::nullopt, LlmError::Kind::StructuredOutputError, "Model refused: I can't"},
        {"trailing text", Reply::text(200, dump_json(fakes::openai_chat_completion("x")) + " x", "application/json"),
         std::nullopt, LlmError::Kind::ParseError, ""},
    };
    OpenAiCompatibleProvider provider("sk");
    for (const auto& c : cases) {
        // The scripted reply answers the next request on this path, so each case scripts its own
        // just before the call.
        fixed->script("POST", kChatPath, c.reply);
        auto result = provider.complete(prompt("Hi"));
        if (c.response) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().display();
            EXPECT_EQ(result->content, c.response->content) << c.name;
            EXPECT_EQ(result->model, c.response->model) << c.name;
            EXPECT_EQ(result->finish_reason, c.response->finish_reason) << c.name;
            // Of the token counts only the total is compared, 17 in the cases that succeed.
            EXPECT_EQ(result->usage.total_tokens, c.response->usage.total_tokens) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().kind(), *c.error) << c.name << ": " << result.error().display();
            if (!c.error_text.empty()) {
                EXPECT_EQ(result.error().text(), c.error_text) << c.name;
            }
        }
    }
}

TEST_F(OpenAiClient, ErrorMapping) {
    struct Case {
        int status;
        Reply reply;
        LlmError expected;
    };
    // An error code that is a number and not a string does not fit the expected shape, so the
    // whole body counts as unreadable and its message "bad" is not passed on.
    Json numeric_code = fakes::openai_error("bad");
    numeric_code["error"]["code"] = 123;
    // The status picks the kind of error, but only once the body can be read as an error. A 429
    // with JSON is a rate limit, while a 429 with HTML becomes a general provider error. A 201 is
    // a failure as well, even with a valid completion in its body.
    const Case cases[] = {
        {400, Reply::json(400, fakes::openai_error("bad input")), LlmError::invalid_request("bad input")},
        {401, Reply::json(401, fakes::openai_error("bad key")), LlmError::auth("bad key")},
        {403, Reply::json(403, fakes::openai_error("no")), LlmError::provider("no")},
        {404, Reply::json(404, fakes::openai_error("no model")), LlmError::model_unavailable("no model")},
        {429, Reply::json(429, fakes::openai_error("slow")), LlmError::rate_limited()},
        {429, Reply::text(429, "<html>slow</html>", "text/html"),
         LlmError::provider("HTTP 429: upstream returned non-JSON error")},
        {500, Reply::json(500, fakes::openai_error("oops")), LlmError::provider("oops")},
        {503, Reply::json(503, fakes::openai_error("busy")), LlmError::overloaded("busy")},
        {529, Reply::json(529, fakes::openai_error("busy")), LlmError::overloaded("busy")},
        {400, Reply::json(400, numeric_code), LlmError::provider("HTTP 400: upstream returned non-JSON error")},
        {201, Reply::json(201, fakes::openai_chat_completion("x")),
         LlmError::provider("HTTP 201: upstream returned non-JSON error")},
    };
    OpenAiCompatibleProvider provider("sk");
    for (const auto& c : cases) {
        Reply reply = c.reply;
        // Each reply carries Retry-After, while the expected errors are built without any delay,
        // so the header must not change which error comes out.
        reply.headers.push_back({"Retry-After", "7"});
        fixed->script("POST", kChatPath, reply);
        auto result = provider.complete(prompt("Hi"));
        ASSERT_FALSE(result) << c.status;
        EXPECT_EQ(result.error(), c.expected) << c.status << ": " << result.error().debug();
        // The first call has used up the scripted reply, so it is scripted again for the stream.
        fixed->script("POST", kChatPath, reply);
        auto stream = provider.stream(prompt("Hi"));
        // A bad status is reported by stream() itself. The caller does not have to read an item to
        // learn of it.
        ASSERT_FALSE(stream) << c.status;
        EXPECT_EQ(stream.error(), c.expected) << c.status;
    }
}

TEST_F(OpenAiClient, TransportFailures) {
    // The 300 ms limit is what ends the late reply below, which is held back for 2000 ms.
    OpenAiCompatibleProvider provider =
        OpenAiCompatibleProvider("sk", std::chrono::milliseconds(300)).with_base_url(plain->openai_base_url());
    Reply dropped;
    // The connection closes before any status line, so there is no HTTP answer to map and the
    // result has to be a network error.
    dropped.drop_before_head = true;
    plain->script("POST", kChatPath, dropped);
    auto result = provider.complete(prompt("Hi"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), LlmError::Kind::NetworkError);

    Reply late = Reply::json(200, fakes::openai_chat_completion("late"));
    late.delay_before_head = std::chrono::milliseconds(2000);
    plain->script("POST", kChatPath, late);
    result = provider.complete(prompt("Hi"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), LlmError::Kind::NetworkError);

    // A control character in a header value fails before anything is sent.
    auto bad = OpenAiCompatibleProvider("sk\r\nX-Injected: 1").with_base_url(plain->openai_base_url());
    // Taken before the call and compared after it: an unchanged count shows that the request never
    // reached the server.
    const auto before = plain->request_count(kChatPath);
    result = bad.complete(prompt("Hi"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), LlmError::Kind::NetworkError);
    // The key must not leak into the error text. The search is for the bare letters "sk", so no
    // word of the message may contain them either.
    EXPECT_EQ(result.error().text().find("sk"), string::npos);
    EXPECT_EQ(plain->request_count(kChatPath), before);

    // Nothing is expected to listen on port 1, so this covers a connection that cannot be opened
    // at all.
    auto nowhere = OpenAiCompatibleProvider("sk").with_base_url("http://127.0.0.1:1/v1");
    result = nowhere.complete(prompt("Hi"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), LlmError::Kind::NetworkError);
}

TEST_F(OpenAiClient, CancellationEndsTheCall) {
    auto provider = OpenAiCompatibleProvider("sk").with_base_url(plain->openai_base_url());
    Reply late = Reply::json(200, fakes::openai_chat_completion("late"));
    // Far longer than the test should take, so that a prompt return can only come from the
    // cancellation.
    late.delay_before_head = std::chrono::seconds(30);
    plain->script("POST", kChatPath, late);
    std::stop_source source;
    // Waits until the server has the request before it asks for the stop, so the call is cancelled
    // in flight and not before it starts.
    std::thread canceller([&] {
        plain->wait_for_requests(kChatPath, 1);
        source.request_stop();
    });
    auto result = provider.complete(prompt("Hi"), source.get_token());
    // Joined before the first assertion, because a failed ASSERT leaves the function and a thread
    // that is still joinable would end the program when destroyed.
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), LlmError::network(string(kCancelledText)));
}

// The fakes' held replies, which the browser tests use to keep a model's answer back for as
// long as they look at the page that waits for it: a held reply answers once released, and
// clearing the scripts lets it go too.
TEST_F(OpenAiClient, AHeldReplyAnswersOnceReleased) {
    auto provider = OpenAiCompatibleProvider("sk").with_base_url(plain->openai_base_url());
    // The first round lets the reply go by its name, the second by clearing the scripts. Both must
    // deliver the same answer.
    for (const bool by_release : {true, false}) {
        Reply held = Reply::json(200, fakes::openai_chat_completion("held"));
        held.hold = "answer";
        plain->script("POST", kChatPath, held);
        // The request count keeps growing over the rounds, so the wait below is for one more than
        // the count at this point.
        const auto before = plain->request_count(kChatPath);
        // Atomic because this thread reads it while the caller may be writing. `result` needs no
        // such care, as it is read only after the join.
        std::atomic<bool> answered{false};
        std::optional<Result<LlmResponse, LlmError>> result;
        std::thread caller([&] {
            result = provider.complete(prompt("Hi"));
            answered = true;
        });
        ASSERT_TRUE(plain->wait_for_requests(kChatPath, before + 1));
        EXPECT_FALSE(answered) << "the reply waits for its release";
        if (by_release)
            plain->release("answer");
        else
            plain->clear_scripts();
        caller.join();
        // Two layers are checked: that the thread stored a result, and that this result is an
        // answer and not an error.
        ASSERT_TRUE(result && *result) << (by_release ? "released" : "scripts cleared");
        EXPECT_EQ((*result)->content, "held");
        plain->clear_scripts();
    }
}

TEST_F(OpenAiClient, Streams) {
    using fakes::openai_chunk_event;
    using fakes::openai_done_event;
    // The same three events as one string, to be cut at places that do not match the ends of
    // events.
    const string body = openai_chunk_event("Hel") + openai_chunk_event("lo") + openai_done_event();
    struct Case {
        string name;
        Reply reply;
        std::vector<string> pieces;
        std::optional<LlmError::Kind> last_error;
    };
    // Breaks the connection after the first event, whereas the next reply ends normally but never
    // sends the done event. Both must be reported.
    Reply dropped = Reply::event_stream({openai_chunk_event("Hel")});
    dropped.drop_after_chunks = true;
    Reply unterminated = Reply::event_stream({openai_chunk_event("Hel"), openai_chunk_event("lo")});
    Reply crlf = Reply::event_stream({"data: {\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\r\n\r\n", "data: [DONE]\r\n\r\n"});
    // Pieces follow the events and not the chunks on the wire, so "Hel" and "lo" come out the same
    // whether the body arrives by event, byte by byte or in odd lengths. Text that arrived before
    // a failure is still delivered: the dropped stream gives "Hel" first and then the network
    // error.
    const Case cases[] = {
        {"one piece per event", Reply::event_stream({openai_chunk_event("Hel"), openai_chunk_event("lo"), openai_done_event()}),
         {"Hel", "lo"}, std::nullopt},
        {"byte by byte", Reply::event_stream(fakes::split_pieces(body, {1})), {"Hel", "lo"}, std::nullopt},
        {"odd splits", Reply::event_stream(fakes::split_pieces(body, {3, 17, 2})), {"Hel", "lo"}, std::nullopt},
        {"crlf", crlf, {"A"}, std::nullopt},
        {"no terminator", unterminated, {"Hel", "lo"}, LlmError::Kind::NetworkError},
        {"dropped mid-stream", dropped, {"Hel"}, LlmError::Kind::NetworkError},
    };
    auto provider = OpenAiCompatibleProvider("sk").with_base_url(plain->openai_base_url());
    for (const auto& c : cases) {
        plain->script("POST", kChatPath, c.reply);
        auto stream = provider.stream(prompt("Hi"));
        // Opening succeeds even for the cases that fail later, since the head of the reply arrives
        // intact. Those failures show up as items.
        ASSERT_TRUE(stream) << c.name << ": " << stream.error().display();
        // The channel between transfer and reader is bounded, and its size is fixed here at 32.
        EXPECT_EQ(stream->capacity(), 32u);
        std::vector<string> pieces;
        std::optional<LlmError> error;
        for (auto& item : *stream) {
            if (!item) {
                // A failure in mid-stream arrives as an item of its own, after the pieces already
                // read, so reading stops here.
                error = item.error();
                break;
            }
            pieces.push_back(*item);
        }
        EXPECT_EQ(pieces, c.pieces) << c.name;
        EXPECT_EQ(error ? std::optional(error->kind()) : std::nullopt, c.last_error) << c.name;
        auto sent = plain->last_request(kChatPath);
        EXPECT_EQ(sent->json()["stream"], true);
    }
}

TEST_F(OpenAiClient, DroppingTheReceiverAbortsTheTransfer) {
    auto provider = OpenAiCompatibleProvider("sk").with_base_url(plain->openai_base_url());
    Reply endless = Reply::event_stream({fakes::openai_chunk_event("tick")});
    // The server never ends this stream by itself, so only the client going away can stop it.
    endless.endless = true;
    endless.delay_between_chunks = std::chrono::milliseconds(5);
    plain->script("POST", kChatPath, endless);
    {
        // Lives only in this inner block. Leaving the block destroys the receiver, and that alone
        // has to abort the transfer, as no cancel is called.
        auto stream = provider.stream(prompt("Hi"));
        ASSERT_TRUE(stream);
        auto first = stream->next();
        // The outer check is for an item at all, the inner one for a piece and not an error.
        ASSERT_TRUE(first && *first);
        EXPECT_EQ(**first, "tick");
    }
    // Seen from the server: it must notice that its client has gone.
    EXPECT_TRUE(plain->wait_for_abandoned_streams(1));
}

TEST_F(OpenAiClient, StreamsWaitAtMostTheIdleTime) {
    // For a stream, the 600 ms given here limit the silence between chunks.
    auto provider = OpenAiCompatibleProvider("sk", std::chrono::milliseconds(600)).with_base_url(plain->openai_base_url());
    // Pauses shorter than the idle time do not end a long stream...
    Reply slow = Reply::event_stream({fakes::openai_chunk_event("a"), fakes::openai_chunk_event("b"),
                                      fakes::openai_chunk_event("c"), fakes::openai_done_event()});
    // Each pause is 100 ms, well within the 600 allowed, so all three pieces arrive.
    slow.delay_between_chunks = std::chrono::milliseconds(100);
    plain->script("POST", kChatPath, slow);
    auto stream = provider.stream(prompt("Hi"));
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->collect(), "abc");
    // ...a silence longer than it does.
    Reply stalled = Reply::event_stream({fakes::openai_chunk_event("a"), fakes::openai_done_event()});
    // The pause after "a" is 2000 ms, more than three times the idle limit, so the done event
    // comes too late.
    stalled.delay_between_chunks = std::chrono::milliseconds(2000);
    plain->script("POST", kChatPath, stalled);
    stream = provider.stream(prompt("Hi"));
    ASSERT_TRUE(stream);
    auto collected = stream->collect();
    // collect() gives the error and not the "a" that had already arrived, so a cut answer cannot
    // be taken for a full one.
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().kind(), LlmError::Kind::NetworkError);
}

TEST_F(OpenAiClient, StructuredOutputOnBothRoads) {
    const string schema = R"({"type":"object"})";
    // Used by the fake for the structured calls below that have no scripted reply.
    fixed->set_structured_answer(Json{{"colours", Json::array({"red", "green", "blue"})}});

    // The model picks the road. gpt-4o-mini gets the schema in response_format, while gpt-4
    // further down has it written into the prompt.
    auto native = OpenAiCompatibleProvider("sk").with_model("gpt-4o-mini");
    auto value = native.complete_structured(prompt("List three colours"), schema);
    ASSERT_TRUE(value) << value.error().display();
    EXPECT_EQ((*value)["colours"].size(), 3u);
    Json sent = fixed->last_request(kChatPath)->json();
    EXPECT_EQ(dump_json(sent["response_format"]),
              R"({"type":"json_schema","json_schema":{"name":"structured_response","strict":false,"schema":{"type":"object"}}})");
    // On this road the prompt goes out alone, without an added instruction.
    EXPECT_EQ(sent["messages"].size(), 1u);

    auto prompt_road = OpenAiCompatibleProvider("sk").with_model("gpt-4");
    value = prompt_road.complete_structured(prompt("List three colours"), schema);
    ASSERT_TRUE(value) << value.error().display();
    EXPECT_EQ((*value)["colours"][0], "red");
    sent = fixed->last_request(kChatPath)->json();
    // Without response_format the model has only these words to go by: a system message that asks
    // for JSON, and the schema added to the end of the user's own text.
    EXPECT_EQ(dump_json(sent["messages"]),
              R"([{"role":"system","content":"You are a helpful assistant that responds only with valid JSON."},)"
              R"({"role":"user","content":"List three colours\n\nYou must respond with valid JSON that matches this schema:\n{\"type\":\"object\"}"}])");
    EXPECT_FALSE(sent.contains("response_format"));

    // The schema is parsed before anything is sent, so a broken one must leave the request count
    // unchanged.
    const auto before = fixed->request_count(kChatPath);
    value = native.complete_structured(prompt("x"), "{not json");
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error().text().starts_with("Invalid schema JSON: "));
    EXPECT_EQ(fixed->request_count(kChatPath), before);

    // The content is valid JSON on its own, but a finish reason of "length" means the answer was
    // cut off, so it is refused whatever it holds.
    fixed->script("POST", kChatPath, Reply::json(200, fakes::openai_chat_completion("{\"a\":1}", "gpt-4o", "length")));
    value = native.complete_structured(prompt("x"), schema);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), LlmError::structured_output("Response truncated (finish_reason: length)"));

    // On the native road the content must be bare JSON. A code fence around it is not stripped but
    // makes the call fail.
    fixed->script("POST", kChatPath, Reply::json(200, fakes::openai_chat_completion("```json\n{\"a\":1}\n```", "gpt-4o")));
    value = native.complete_structured(prompt("x"), schema);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind(), LlmError::Kind::StructuredOutputError);

    LlmRequest conversation;
    conversation.messages = std::vector<ChatMessage>{{"  ", ChatRole::System}, {"x", ChatRole::User}};
    ASSERT_TRUE(prompt_road.complete_structured(conversation, schema));
    sent = fixed->last_request(kChatPath)->json();
    // Two messages go in and four come out: the fixed instruction stands first and a message from
    // the user last. The size is asserted because the lines below index up to 3.
    ASSERT_EQ(sent["messages"].size(), 4u);
    EXPECT_EQ(sent["messages"][0]["content"], "You are a helpful assistant that responds only with valid JSON.");
    EXPECT_EQ(sent["messages"][3]["role"], "user");
}

TEST_F(OpenAiClient, Embeddings) {
    OpenAiCompatibleProvider provider("sk");
    // No model is named, so the provider's defaults apply: text-embedding-3-small and 1536
    // dimensions, as the body below shows.
    EmbeddingRequest request{{"alpha", "beta", "gamma"}, std::nullopt};
    auto result = provider.embed(request);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(fixed->last_request("/v1/embeddings")->body,
              R"({"model":"text-embedding-3-small","input":["alpha","beta","gamma"],"dimensions":1536})");
    ASSERT_EQ(result->embeddings.size(), 3u);
    EXPECT_EQ(result->dimensions, 1536u);
    EXPECT_EQ(result->embeddings[1], fakes::fake_embedding("beta"));

    // A model in the request takes the place of the default for that call.
    request.model = "text-embedding-3-large";
    ASSERT_TRUE(provider.embed(request));
    EXPECT_EQ(fixed->last_request("/v1/embeddings")->json()["model"], "text-embedding-3-large");

    // Vectors are put in input order by their index; a count that differs is passed on as
    // it came, for the caller to refuse in its own words.
    Json reversed = fakes::openai_embeddings({"alpha", "beta"}, 4, "m");
    // Only the places in the list are swapped. Each entry keeps its own index, so a client that
    // trusted the order of arrival would return beta's vector for alpha.
    std::swap(reversed["data"][0], reversed["data"][1]);
    fixed->script("POST", "/v1/embeddings", Reply::json(200, reversed));
    result = provider.embed({{"alpha", "beta"}, std::nullopt});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->embeddings[0], fakes::fake_embedding("alpha", 4));
    // One vector for two inputs: the call succeeds and returns just that one.
    fixed->script("POST", "/v1/embeddings", Reply::json(200, fakes::openai_embeddings({"alpha"}, 4, "m")));
    result = provider.embed({{"alpha", "beta"}, std::nullopt});
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->embeddings, (std::vector<std::vector<float>>{fakes::fake_embedding("alpha", 4)}));
    // An empty answer for no inputs keeps the configured dimensions.
    fixed->script("POST", "/v1/embeddings", Reply::json(200, fakes::openai_embeddings({}, 4, "m")));
    result = provider.embed({{}, std::nullopt});
    ASSERT_TRUE(result);
    // With no vector to measure, the size cannot come from the answer, so it is the 1536 that was
    // set and not the 4 used for the fake.
    EXPECT_EQ(result->dimensions, 1536u);
    Json no_model = fakes::openai_embeddings({"a"}, 4, "m");
    // The model name is a required part of the answer, so leaving it out is a parse error even
    // though the vectors are there.
    no_model.erase("model");
    fixed->script("POST", "/v1/embeddings", Reply::json(200, no_model));
    EXPECT_EQ(provider.embed({{"a"}, std::nullopt}).error().kind(), LlmError::Kind::ParseError);
    // The flag is not consulted when called directly.
    provider.set_embeddings_enabled(false);
    // The flag matters to code that chooses a provider, such as the registry's choice for
    // embeddings, and embed() itself still answers.
    EXPECT_TRUE(provider.embed({{"a"}, std::nullopt}));
}

}  // namespace
}  // namespace lumeth::llm
