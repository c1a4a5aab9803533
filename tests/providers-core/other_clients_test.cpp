// The Anthropic, local-server and hosted-service clients against the fakes.
#include <gtest/gtest.h>

#include <functional>

#include "lumeth/backend/providers/lumeth_cloud.h"
#include "lumeth/base/settings.h"
#include "lumeth/providers/anthropic/anthropic_provider.h"
#include "lumeth/providers/local/local_provider.h"
#include "providers-core/fixtures.h"
#include "providers-core/test_providers.h"

namespace lumeth::llm {
namespace {

using fakes::Reply;
using std::string;

using test::prompt;

// Drains the stream into a list and stops at the first failed item, so pieces delivered before the
// failure are still returned. On a clean end *error is not written, so callers pass a fresh empty
// optional and read "still empty" as success.
std::vector<string> read_all(LlmStream& stream, std::optional<LlmError>* error) {
    std::vector<string> pieces;
    for (auto& item : stream) {
        if (!item) {
            *error = item.error();
            break;
        }
        pieces.push_back(*item);
    }
    return pieces;
}

// --- Anthropic --------------------------------------------------------------------------

class AnthropicClient : public test::FakeServices {};

// Bodies are compared as exact text, so the order of JSON members and the formatting of numbers
// are part of what is pinned here, not just the values.
TEST_F(AnthropicClient, RequestShape) {
    struct Case {
        string name;
        LlmRequest request;
        string body;
    };
    LlmRequest limits = prompt("Hi");
    limits.max_tokens = 500;
    // A float must be written in its short form: 0.7f widened to double and printed in full would
    // read 0.699999988..., and the expected body has 0.7.
    limits.temperature = 0.7f;
    limits.stop = std::vector<string>{"END"};
    // The expected body for this case has no trace of the effort setting: the client drops it
    // silently instead of failing.
    limits.reasoning_effort = "high";
    // A system text that is set but empty still goes out as "system":"", while the plain prompt
    // case, which leaves it unset, has no such member.
    LlmRequest empty_system = prompt("Hi");
    empty_system.system = "";
    // Once messages are given, both the prompt "P" and the system text "S" are ignored. System
    // messages are lifted out of the list and joined with a blank line, so "A" and "B" become
    // "A\n\nB", and just Q and R stay as turns.
    LlmRequest conversation = prompt("P");
    conversation.system = "S";
    conversation.messages = std::vector<ChatMessage>{
        {"A", ChatRole::System}, {"Q", ChatRole::User}, {"B", ChatRole::System}, {"R", ChatRole::Assistant}};
    // Even without a System message to replace it, "S" is not used as a fallback: the expected
    // body carries no system member at all.
    LlmRequest no_system_messages = prompt("P");
    no_system_messages.system = "S";
    no_system_messages.messages = std::vector<ChatMessage>{{"Q", ChatRole::User}};
    const Case cases[] = {
        {"prompt", prompt("Hi"),
         R"({"model":"claude-sonnet-4-6-20260217","messages":[{"role":"user","content":"Hi"}],"max_tokens":4096})"},
        {"limits", limits,
         R"({"model":"claude-sonnet-4-6-20260217","messages":[{"role":"user","content":"Hi"}],"max_tokens":500,"temperature":0.7,"stop_sequences":["END"]})"},
        {"empty system", empty_system,
         R"({"model":"claude-sonnet-4-6-20260217","messages":[{"role":"user","content":"Hi"}],"max_tokens":4096,"system":""})"},
        {"conversation", conversation,
         R"({"model":"claude-sonnet-4-6-20260217","messages":[{"role":"user","content":"Q"},{"role":"assistant","content":"R"}],"max_tokens":4096,"system":"A\n\nB"})"},
        {"no system message", no_system_messages,
         R"({"model":"claude-sonnet-4-6-20260217","messages":[{"role":"user","content":"Q"}],"max_tokens":4096})"},
    };
    AnthropicProvider provider("ak-test");
    for (const auto& c : cases) {
        ASSERT_TRUE(provider.complete(c.request)) << c.name;
        auto sent = fixed->last_request("/v1/messages");
        EXPECT_EQ(sent->body, c.body) << c.name;
        EXPECT_EQ(sent->header("x-api-key"), "ak-test");
        EXPECT_EQ(sent->header("anthropic-version"), "2023-06-01");
        EXPECT_EQ(sent->header("Content-Type"), "application/json");
    }
    auto haiku = AnthropicProvider("k").with_model("claude-haiku-4-5-20251001");
    ASSERT_TRUE(haiku.complete(prompt("Hi")));
    EXPECT_EQ(fixed->last_request("/v1/messages")->json()["model"], "claude-haiku-4-5-20251001");
    EXPECT_TRUE(provider.supports_task(TaskType::GraphExtraction));
    EXPECT_FALSE(provider.supports_task(TaskType::Insight));
    EXPECT_FALSE(provider.supports_embeddings());
}

// Covers how a reply becomes an answer, how status and error type together pick the error kind,
// and that embeddings are refused locally.
TEST_F(AnthropicClient, AnswersAndErrors) {
    Json blocks = fakes::anthropic_message("");
    // Text blocks are concatenated in order and the tool_use block between them is skipped, so
    // "Hel" and "lo" give "Hello".
    blocks["content"] = Json::array({Json{{"type", "text"}, {"text", "Hel"}},
                                     Json{{"type", "tool_use"}, {"id", "t"}, {"name", "n"}, {"input", Json::object()}},
                                     Json{{"type", "text"}, {"text", "lo"}}});
    // A null stop reason has to be read as the ordinary "stop", not rejected as malformed.
    blocks["stop_reason"] = nullptr;
    fixed->script("POST", "/v1/messages", Reply::json(200, blocks));
    AnthropicProvider provider("k");
    auto answer = provider.complete(prompt("Hi"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->content, "Hello");
    EXPECT_EQ(answer->finish_reason, "stop");
    EXPECT_EQ(answer->usage.total_tokens, 15u);

    struct Case {
        Reply reply;
        LlmError expected;
    };
    Json no_usage = fakes::anthropic_message("x");
    no_usage.erase("usage");
    // Neither status nor error type decides alone. permission_error is an auth error under 401 but
    // a provider error under 403, while rate_limit_error under 400 still counts as rate limiting
    // and overloaded_error under 500 as overload. Without a JSON error body even 529 falls back to
    // the generic provider error, and a well-formed message under 201 is refused too.
    const Case cases[] = {
        {Reply::json(529, fakes::anthropic_error("overloaded_error", "Overloaded")), LlmError::overloaded("Overloaded")},
        {Reply::text(529, "<html/>", "text/html"), LlmError::provider("HTTP 529: upstream returned non-JSON error")},
        {Reply::json(403, fakes::anthropic_error("permission_error", "no")), LlmError::provider("no")},
        {Reply::json(401, fakes::anthropic_error("permission_error", "no")), LlmError::auth("no")},
        {Reply::json(429, fakes::anthropic_error("rate_limit_error", "slow")), LlmError::rate_limited()},
        {Reply::json(500, fakes::anthropic_error("overloaded_error", "busy")), LlmError::overloaded("busy")},
        {Reply::json(400, fakes::anthropic_error("rate_limit_error", "slow")), LlmError::rate_limited()},
        {Reply::json(404, fakes::anthropic_error("not_found_error", "model")), LlmError::model_unavailable("model")},
        {Reply::json(201, fakes::anthropic_message("x")), LlmError::provider("HTTP 201: upstream returned non-JSON error")},
    };
    for (const auto& c : cases) {
        fixed->script("POST", "/v1/messages", c.reply);
        auto result = provider.complete(prompt("Hi"));
        // Must be an ASSERT, because the next line reads the error, which exists just when the
        // call failed.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected) << result.error().debug();
    }
    // This client treats a missing usage member as a parse error, whereas the local client below
    // accepts the same gap and reports zero tokens.
    fixed->script("POST", "/v1/messages", Reply::json(200, no_usage));
    EXPECT_EQ(provider.complete(prompt("Hi")).error().kind(), LlmError::Kind::ParseError);
    // The request count is taken first to prove that embed answers by itself, without contacting
    // the server.
    const auto before = fixed->requests().size();
    EXPECT_EQ(provider.embed({{"x"}, std::nullopt}).error(),
              LlmError::model_unavailable("Anthropic does not provide embedding models"));
    EXPECT_EQ(fixed->requests().size(), before);
}

TEST_F(AnthropicClient, StructuredOutput) {
    fixed->set_structured_answer(Json{{"a", 1}});
    AnthropicProvider provider("k");
    // The schema is passed as text and ends up verbatim after the user's prompt, so whatever the
    // caller writes is what the model sees.
    auto value = provider.complete_structured(prompt("Give"), R"({"type":"object"})");
    ASSERT_TRUE(value) << value.error().display();
    EXPECT_EQ(*value, (Json{{"a", 1}}));
    Json sent = fixed->last_request("/v1/messages")->json();
    EXPECT_EQ(sent["system"], "You are a helpful assistant that responds only with valid JSON.");
    EXPECT_EQ(sent["messages"][0]["content"], "Give\n\nRespond with valid JSON matching this schema:\n{\"type\":\"object\"}");

    // The caller's system text follows the JSON instruction after a blank line. A single space
    // counts as text: it is neither trimmed nor dropped, hence the expected ending "\n\n ".
    LlmRequest blank_system;
    blank_system.messages = std::vector<ChatMessage>{{" ", ChatRole::System}, {"x", ChatRole::User}};
    ASSERT_TRUE(provider.complete_structured(blank_system, "{}"));
    sent = fixed->last_request("/v1/messages")->json();
    EXPECT_EQ(sent["system"], "You are a helpful assistant that responds only with valid JSON.\n\n ");

    // The HTTP reply itself is valid here; it is the answer text that is not JSON. That is
    // reported as StructuredOutputError, distinct from the ParseError used for a malformed reply.
    fixed->script("POST", "/v1/messages", Reply::json(200, fakes::anthropic_message("just prose")));
    EXPECT_EQ(provider.complete_structured(prompt("x"), "{}").error().kind(), LlmError::Kind::StructuredOutputError);
}

TEST_F(AnthropicClient, Streams) {
    using fakes::sse_event;
    // The cases below rely on positions in this list: index 2 carries "Hel", index 3 carries "lo",
    // and the last event is the completion signal.
    auto events = fakes::anthropic_stream_events({"Hel", "lo"});
    auto without_stop = events;
    without_stop.pop_back();
    auto late_text = events;
    // Appended to the last chunk rather than added as a new one, so the late text arrives together
    // with the stop event and must still be discarded.
    late_text.back() += sse_event(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"late"}})");
    auto with_ping = events;
    // Each insert goes to the same position, so the events end up in reverse order of these lines:
    // the delta without text, the error without message, the unknown event, "X", then the ping,
    // all between "Hel" and "lo". None may end the stream, and just "X" adds a piece, although its
    // type comes after its delta and it has no index.
    with_ping.insert(with_ping.begin() + 3, sse_event(R"({"type":"ping"})"));
    with_ping.insert(with_ping.begin() + 3, sse_event(R"({"delta":{"text":"X"},"type":"content_block_delta"})"));
    with_ping.insert(with_ping.begin() + 3, sse_event(R"({"type":"future_event"})"));
    with_ping.insert(with_ping.begin() + 3, sse_event(R"({"type":"error","error":{"type":"x"}})"));
    with_ping.insert(with_ping.begin() + 3, sse_event(R"({"type":"content_block_delta","delta":{"type":"x"}})"));
    // A complete error event ends the stream: "Hel" is kept and the "lo" after it is not
    // delivered. The kind is a plain provider error even though the type is overloaded_error,
    // unlike the non-streaming path, which reports overload.
    std::vector<string> error_mid = {events[0], events[2], sse_event(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"), events[3]};
    struct Case {
        string name;
        std::vector<string> chunks;
        std::vector<string> pieces;
        std::optional<LlmError> error;
    };
    // The second case joins the events into one string and cuts it again, so the reader has to
    // buffer partial events across chunks. The last sends ordinary JSON as the stream: no event is
    // recognised, so it ends like a stream that was cut off.
    const Case cases[] = {
        {"complete", events, {"Hel", "lo"}, std::nullopt},
        {"split anyhow", fakes::split_pieces([&] { string all; for (auto& e : events) all += e; return all; }(), {5, 1, 9}),
         {"Hel", "lo"}, std::nullopt},
        {"no message_stop", without_stop, {"Hel", "lo"}, LlmError::network("Stream ended without completion signal")},
        {"text after stop", late_text, {"Hel", "lo"}, std::nullopt},
        {"ping, reordered members, unknown and malformed events", with_ping, {"Hel", "X", "lo"}, std::nullopt},
        {"error event", error_mid, {"Hel"}, LlmError::provider("Overloaded")},
        {"plain JSON body", {dump_json(fakes::anthropic_message("x"))}, {}, LlmError::network("Stream ended without completion signal")},
    };
    AnthropicProvider provider("k");
    for (const auto& c : cases) {
        fixed->script("POST", "/v1/messages", Reply::event_stream(c.chunks));
        auto stream = provider.stream(prompt("Hi"));
        ASSERT_TRUE(stream) << c.name;
        // Declared inside the loop so that an error from one case cannot leak into the next, since
        // read_all leaves it alone on success.
        std::optional<LlmError> error;
        EXPECT_EQ(read_all(*stream, &error), c.pieces) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    // A refused request fails in stream() itself, before there is a stream to read. The 401 status
    // settles the kind although the error type is unknown.
    fixed->script("POST", "/v1/messages", Reply::json(401, fakes::anthropic_error("weird_error", "who")));
    EXPECT_EQ(provider.stream(prompt("Hi")).error(), LlmError::auth("who"));
}

// Works on event text alone, so it needs no fake services. The parser is strict: a missing
// required member, trailing characters after the object and a repeated member are each rejected.
TEST(StreamEvents, Reading) {
    EXPECT_TRUE(read_stream_event(R"({"type":"message_start","message":{"model":"m"}})"));
    EXPECT_FALSE(read_stream_event(R"({"type":"message_start"})"));
    EXPECT_FALSE(read_stream_event(R"({"type":"ping"} x)"));
    EXPECT_FALSE(read_stream_event(R"({"type":"ping","type":"ping"})"));
    // An unknown type is an error at this level, but the stream test above shows the client
    // carrying on past such an event.
    auto unknown = read_stream_event(R"({"type":"novel"})");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(),
              "unknown variant `novel`, expected one of `message_start`, `content_block_start`, `content_block_delta`, "
              "`content_block_stop`, `message_delta`, `message_stop`, `ping`, `error`");
}

// --- Local server ----------------------------------------------------------------------------

class LocalClient : public test::FakeServices {};

TEST_F(LocalClient, ChatAnswersAndErrors) {
    // The extra slashes have to be stripped before paths are appended, otherwise the request would
    // not arrive under the plain path looked up below.
    LocalProvider provider(plain->openai_base_url() + "///");
    ASSERT_TRUE(provider.complete(prompt("Hi")));
    auto sent = plain->last_request("/v1/chat/completions");
    // No default token limit is added, in contrast to the Anthropic body with its 4096, and no
    // Authorization header is sent.
    EXPECT_EQ(sent->body, R"({"model":"llama3.2","messages":[{"role":"user","content":"Hi"}]})");
    EXPECT_FALSE(sent->header("Authorization"));

    Json no_usage = fakes::openai_chat_completion("x", "llama3.2");
    // Local servers may leave out usage or add members of their own: the first yields zero tokens,
    // the second is ignored.
    no_usage.erase("usage");
    no_usage["choices"][0]["message"]["refusal"] = "ignored";
    plain->script("POST", "/v1/chat/completions", Reply::json(200, no_usage));
    auto answer = provider.complete(prompt("Hi"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->usage.total_tokens, 0u);
    EXPECT_EQ(answer->content, "x");

    // Taken from the provider rather than the fixture, because error messages quote the address as
    // the provider stores it.
    const string base = provider.base_url();
    struct Case {
        Reply reply;
        LlmError expected;
    };
    // Here the status picks the kind and the body just the wording, so a 401 or 403 without a
    // usable error stays an auth error. An error given as a bare string instead of an object
    // counts as non-JSON, even though the body parses.
    const Case cases[] = {
        {Reply::json(400, fakes::openai_error("bad")), LlmError::invalid_request("Local provider (" + base + "): bad")},
        {Reply::json(404, fakes::openai_error("no model")), LlmError::model_unavailable("Local provider (" + base + "): no model")},
        {Reply::json(401, fakes::openai_error("who")), LlmError::auth("Local provider (" + base + "): who")},
        {Reply::json(401, Json{{"error", "Unauthorized"}}),
         LlmError::auth("Local provider (" + base + ") HTTP 401: upstream returned non-JSON error")},
        {Reply::json(403, fakes::openai_error("no")), LlmError::auth("Local provider (" + base + "): no")},
        {Reply::text(403, "Forbidden"),
         LlmError::auth("Local provider (" + base + ") HTTP 403: upstream returned non-JSON error")},
        {Reply::json(429, fakes::openai_error("slow")), LlmError::rate_limited()},
        {Reply::json(502, fakes::openai_error("gw")), LlmError::provider("Local server error: gw")},
        {Reply::json(529, fakes::openai_error("busy")), LlmError::overloaded("Local server overloaded: busy")},
        {Reply::text(201, "{}", "application/json"),
         LlmError::provider("Local provider (" + base + ") HTTP 201: upstream returned non-JSON error")},
    };
    for (const auto& c : cases) {
        plain->script("POST", "/v1/chat/completions", c.reply);
        EXPECT_EQ(provider.complete(prompt("Hi")).error(), c.expected);
    }
    // Nothing is expected to listen on port 1, so the connection fails at once. Just the start and
    // end of the message are checked; the reason in between comes from the network layer and may
    // vary.
    LocalProvider down("http://127.0.0.1:1/v1");
    auto failed = down.complete(prompt("Hi"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("Cannot connect to local provider at http://127.0.0.1:1/v1: "));
    EXPECT_TRUE(failed.error().text().ends_with(". Is your local LLM server running?"));
    EXPECT_TRUE(down.embed({{"x"}, std::nullopt}).error().text().starts_with(
        "Cannot connect to local provider for embeddings at http://127.0.0.1:1/v1: "));
}

// Chat, stream and embeddings read an error answer by the same local table.
TEST_F(LocalClient, EveryOperationReadsErrorsByTheLocalTable) {
    LocalProvider provider(plain->openai_base_url());
    const string base = provider.base_url();
    // The three operations return different result types, so each is wrapped in a callable that
    // yields just the error. That lets one loop run every operation against every case.
    struct Operation {
        string name;
        string path;
        std::function<LlmError()> call;
    };
    const Operation operations[] = {
        {"complete", "/v1/chat/completions", [&] { return provider.complete(prompt("Hi")).error(); }},
        {"stream", "/v1/chat/completions", [&] { return provider.stream(prompt("Hi")).error(); }},
        {"embed", "/v1/embeddings", [&] { return provider.embed({{"x"}, std::nullopt}).error(); }},
    };
    struct Case {
        Reply reply;
        LlmError expected;
    };
    // 503 means overloaded while 500 is a server error, so the two must not be merged into one 5xx
    // rule.
    const Case cases[] = {
        {Reply::json(400, fakes::openai_error("bad")), LlmError::invalid_request("Local provider (" + base + "): bad")},
        {Reply::json(503, fakes::openai_error("busy")), LlmError::overloaded("Local server overloaded: busy")},
        {Reply::json(500, fakes::openai_error("boom")), LlmError::provider("Local server error: boom")},
        {Reply::text(500, "<html/>", "text/html"),
         LlmError::provider("Local provider (" + base + ") HTTP 500: upstream returned non-JSON error")},
    };
    for (const auto& op : operations) {
        for (const auto& c : cases) {
            plain->script("POST", op.path, c.reply);
            EXPECT_EQ(op.call(), c.expected) << op.name << ": " << c.expected.debug();
        }
    }
}

TEST_F(LocalClient, EmbeddingsStreamsAndStructured) {
    LocalProvider provider(plain->openai_base_url());
    auto result = provider.embed({{"one", "two"}, std::nullopt});
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->dimensions, 768u);
    EXPECT_EQ(plain->last_request("/v1/embeddings")->body, R"({"model":"nomic-embed-text","input":["one","two"]})");
    // A 404 for embeddings gets its own advice naming the requested model and is a provider error,
    // whereas a 404 for chat is model_unavailable.
    plain->script("POST", "/v1/embeddings", Reply::json(404, fakes::openai_error("x")));
    EXPECT_EQ(provider.embed({{"x"}, "mxbai"}).error(),
              LlmError::provider("Local embedding model 'mxbai' not found. Pull an embedding model (e.g., 'ollama pull "
                                 "nomic-embed-text') or disable local embeddings in Settings."));
    // With no vectors to measure, the result still reports 768 dimensions.
    plain->script("POST", "/v1/embeddings", Reply::json(200, fakes::openai_embeddings({}, 4, "m")));
    result = provider.embed({{}, std::nullopt});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->dimensions, 768u);
    // The switch is checked before anything else: even an empty input gives the disabled error,
    // and the request count stays the same. Chat is unaffected, as the stream below shows.
    provider.set_embeddings_enabled(false);
    const auto before = plain->request_count("/v1/embeddings");
    EXPECT_EQ(provider.embed({{}, std::nullopt}).error(),
              LlmError::provider("Local embeddings are disabled. Configure an embedding provider in Settings."));
    EXPECT_EQ(plain->request_count("/v1/embeddings"), before);

    auto stream = provider.stream(prompt("Hi"));
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->collect(), "Hello");

    // Structured output is not limited to objects; a top-level array comes back unchanged.
    plain->set_structured_answer(Json::array({1, 2}));
    auto value = provider.complete_structured(prompt("Give"), "{}");
    ASSERT_TRUE(value) << value.error().display();
    EXPECT_EQ(*value, Json::array({1, 2}));

    // These checks send no request. The supported tasks depend on the provider's name: "ollama"
    // covers embedding but not graph extraction, and an unfamiliar name such as "lan" does not
    // even cover chat, though it still reports streaming.
    auto ollama = LocalProvider("http://localhost:11434/v1").with_name("ollama");
    EXPECT_TRUE(ollama.is_local());
    EXPECT_TRUE(ollama.supports_task(TaskType::Embedding));
    EXPECT_FALSE(ollama.supports_task(TaskType::GraphExtraction));
    auto odd = LocalProvider("x").with_name("lan");
    EXPECT_FALSE(odd.supports_task(TaskType::Chat));
    EXPECT_TRUE(odd.supports_streaming());
}

// --- Hosted service --------------------------------------------------------------------------

class CloudClient : public test::FakeServices {};

TEST_F(CloudClient, FromEnvironment) {
    // An empty token and one made of whitespace both count as unset, so no provider is registered
    // and the registry stays empty.
    for (const char* value : {"", " \t "}) {
        set_setting("LUMETH_CLOUD_TOKEN", value);
        EXPECT_EQ(CloudProvider::from_env(ProviderRegistry{}).size(), 0u);
    }
    clear_setting("LUMETH_CLOUD_TOKEN");
    EXPECT_EQ(CloudProvider::from_env(ProviderRegistry{}).size(), 0u);

    // The surrounding spaces must be trimmed; the header further down is expected to be exactly
    // "Bearer tok".
    set_setting("LUMETH_CLOUD_TOKEN", "  tok  ");
    ProviderRegistry registry;
    // A default is chosen beforehand to show that adding the hosted provider does not displace it.
    registry.register_provider(test::scripted("openai"));
    ASSERT_TRUE(registry.set_default_provider("openai"));
    registry = CloudProvider::from_env(std::move(registry));
    // The provider has already taken its own copy of the token, so the requests below still carry
    // it after the setting is gone.
    clear_setting("LUMETH_CLOUD_TOKEN");
    auto cloud = registry.get("lumeth_cloud");
    ASSERT_TRUE(cloud);
    EXPECT_EQ(registry.default_provider_name(), "openai");
    // The provider claims no task at all, yet complete works below: supports_task informs the
    // choice of provider and does not block direct calls.
    for (unsigned i = 0; i < kTaskTypeCount; ++i) EXPECT_FALSE(cloud->supports_task(static_cast<TaskType>(i)));
    EXPECT_TRUE(cloud->supports_embeddings());

    LlmRequest request = prompt("Hi");
    ASSERT_TRUE(cloud->complete(request));
    auto first = fixed->last_request("/llm/v1/chat/completions");
    EXPECT_EQ(first->header("Authorization"), "Bearer tok");
    EXPECT_EQ(first->body, R"({"model":"gpt-5.5","messages":[{"role":"user","content":"Hi"}],"stream":false})");
    request.max_tokens = 500;
    request.temperature = 0.2f;
    // A list that is present but empty is sent as "stop":[] instead of being left out. The effort
    // set on the next line is dropped, and "stream":false closes the body in both requests.
    request.stop = std::vector<string>{};
    request.reasoning_effort = "low";
    ASSERT_TRUE(cloud->complete(request));
    auto second = fixed->last_request("/llm/v1/chat/completions");
    EXPECT_EQ(second->body,
              R"({"model":"gpt-5.5","messages":[{"role":"user","content":"Hi"}],"max_tokens":500,"temperature":0.2,"stop":[],"stream":false})");
    // Two calls must not share a key, or the service could take the second for a repeat of the
    // first.
    const string key1 = *first->header("Idempotency-Key"), key2 = *second->header("Idempotency-Key");
    EXPECT_NE(key1, key2);
    // The prefix has 18 characters and a UUID in text form 36, so the key has 54. Checking the
    // length first also keeps the index used below in range.
    ASSERT_EQ(key1.size(), string("lumeth-cloud:chat:").size() + 36);
    EXPECT_TRUE(key1.starts_with("lumeth-cloud:chat:"));
    // In a UUID the version digit follows 8 hex digits, a dash, 4 more and another dash, which is
    // offset 14. A '4' there marks a random UUID.
    EXPECT_EQ(key1[18 + 14], '4');
}

TEST_F(CloudClient, AnswersErrorsStreamsEmbeddings) {
    CloudProvider cloud("tok");
    struct Case {
        Reply reply;
        LlmError expected;
    };
    // A numeric code in the error object must not spoil its parsing; the message "bad" still has
    // to come through.
    Json coded = fakes::openai_error("bad");
    coded["error"]["code"] = 42;
    // Unlike the local client, a 429 without a JSON error is not treated as rate limiting but as a
    // generic provider error, and 201 is refused even with a valid completion.
    const Case cases[] = {
        {Reply::json(403, fakes::openai_error("Forbidden")), LlmError::auth("Forbidden")},
        {Reply::json(400, coded), LlmError::invalid_request("bad")},
        {Reply::json(429, fakes::openai_error("slow")), LlmError::rate_limited()},
        {Reply::text(429, "<html/>", "text/html"), LlmError::provider("HTTP 429: upstream returned non-JSON error")},
        {Reply::json(201, fakes::openai_chat_completion("x")), LlmError::provider("HTTP 201: upstream returned non-JSON error")},
    };
    for (const auto& c : cases) {
        fixed->script("POST", "/llm/v1/chat/completions", c.reply);
        EXPECT_EQ(cloud.complete(prompt("Hi")).error(), c.expected);
    }
    // A null usage means zero tokens, but a usage object that lacks total_tokens is a parse error:
    // absent is tolerated, incomplete is not.
    Json no_usage = fakes::openai_chat_completion("x");
    no_usage["usage"] = nullptr;
    fixed->script("POST", "/llm/v1/chat/completions", Reply::json(200, no_usage));
    EXPECT_EQ(cloud.complete(prompt("Hi"))->usage.total_tokens, 0u);
    Json partial_usage = fakes::openai_chat_completion("x");
    partial_usage["usage"].erase("total_tokens");
    fixed->script("POST", "/llm/v1/chat/completions", Reply::json(200, partial_usage));
    EXPECT_EQ(cloud.complete(prompt("Hi")).error().kind(), LlmError::Kind::ParseError);

    // The empty first chunk yields no piece, and a finish_reason does not end the stream: "lo"
    // comes after it and is still delivered before the done event.
    fixed->script("POST", "/llm/v1/chat/completions",
                  Reply::event_stream({fakes::openai_chunk_event(""), fakes::openai_chunk_event("Hel"),
                                       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
                                       fakes::openai_chunk_event("lo"), fakes::openai_done_event()}));
    auto stream = cloud.stream(prompt("Hi"));
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->capacity(), 64u);
    std::optional<LlmError> error;
    EXPECT_EQ(read_all(*stream, &error), (std::vector<string>{"Hel", "lo"}));
    // Streaming calls use their own key prefix, so their keys cannot coincide with those of plain
    // chat calls.
    EXPECT_TRUE(fixed->last_request("/llm/v1/chat/completions")->header("Idempotency-Key")->starts_with("lumeth-cloud:chat-stream:"));
    fixed->script("POST", "/llm/v1/chat/completions", Reply::json(401, fakes::openai_error("expired")));
    EXPECT_EQ(cloud.stream(prompt("Hi")).error(), LlmError::auth("expired"));

    auto vectors = cloud.embed({{"a", "b"}, std::nullopt});
    ASSERT_TRUE(vectors) << vectors.error().display();
    EXPECT_EQ(fixed->last_request("/llm/v1/embeddings")->body, R"({"model":"text-embedding-3-small","input":["a","b"]})");
    EXPECT_EQ(vectors->embeddings[0], fakes::fake_embedding("a"));

    // A blank token does not fail at construction. Each operation reports it as an auth error
    // instead, and the unchanged request count shows that the check comes before any network
    // traffic.
    CloudProvider blank(std::string("  "));
    const auto before = fixed->requests().size();
    EXPECT_EQ(blank.complete(prompt("Hi")).error(), LlmError::auth("Lumeth Cloud token is not configured"));
    EXPECT_EQ(blank.embed({{"a"}, std::nullopt}).error(), LlmError::auth("Lumeth Cloud token is not configured"));
    EXPECT_EQ(blank.stream(prompt("Hi")).error(), LlmError::auth("Lumeth Cloud token is not configured"));
    EXPECT_EQ(fixed->requests().size(), before);
}

}  // namespace
}  // namespace lumeth::llm
