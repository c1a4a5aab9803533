// Event framing, data payloads, and the reader over arbitrary body splits.
#include <gtest/gtest.h>

#include "lumeth/providers/lib/sse.h"
#include "lumeth/providers/openai/openai_provider.h"
#include "support/fakes/fake_providers.h"

namespace lumeth::llm {
namespace {

TEST(SseFraming, TakeEvent) {
    struct Case {
        std::string buffer;
        std::vector<std::string> events;
        std::string rest;
    };
    const Case cases[] = {
        {"a\n\nb\n\n", {"a", "b"}, ""},
        {"a\r\n\r\nb\n\n", {"a", "b"}, ""},
        {"x\r\n\r\ny\n\nz", {"x", "y"}, "z"},
        {"\n\nq", {""}, "q"},
        {"a\nb", {}, "a\nb"},
        {"d\n", {}, "d\n"},
        {"bad\xFF\n\n", {"bad\xEF\xBF\xBD"}, ""},
    };
    for (const auto& c : cases) {
        std::string buffer = c.buffer;
        std::vector<std::string> events;
        while (auto e = take_sse_event(buffer)) events.push_back(*e);
        EXPECT_EQ(events, c.events) << c.buffer;
        EXPECT_EQ(buffer, c.rest) << c.buffer;
    }
}

TEST(SseFraming, DataPayloads) {
    struct Case {
        std::string event;
        std::vector<std::string> payloads;
    };
    const Case cases[] = {
        {"data: hello", {"hello"}},
        {"event: x\ndata:[DONE]\nid: 1", {"[DONE]"}},
        {"data:  two  \r\ndata: three", {"two  ", "three"}},
        {": comment\nretry: 5", {}},
        {"data:", {""}},
        {"Data: no", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(sse_data_payloads(c.event), c.payloads) << c.event;
}

// Feeds `body` to an OpenAI-style chunk reader in pieces of the given sizes.
std::vector<std::string> read_chunks(const std::string& body, const std::vector<std::size_t>& sizes,
                                     std::optional<std::string>* error = nullptr) {
    auto [sender, receiver] = make_stream_channel(1 << 20);
    {
        SseReader reader(std::move(sender),
                         [](std::string_view p, StreamSender& s) { return handle_chat_chunk(p, s, false); });
        for (const auto& piece : fakes::split_pieces(body, sizes))
            if (!reader.on_data(piece)) break;
        reader.on_end(std::nullopt);
    }  // the reader's end of the channel closes here
    std::vector<std::string> out;
    while (auto item = receiver.next()) {
        if (!*item) {
            if (error) *error = item->error().display();
            break;
        }
        out.push_back(**item);
    }
    return out;
}

TEST(SseReader, ChunkStreamsOverAnySplit) {
    using fakes::openai_chunk_event;
    using fakes::openai_done_event;
    const std::string complete = openai_chunk_event("Hel") + openai_chunk_event("lo") + openai_done_event();
    struct Case {
        std::string name;
        std::string body;
        std::vector<std::string> pieces;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"complete", complete, {"Hel", "lo"}, std::nullopt},
        {"no end marker", openai_chunk_event("Hel") + openai_chunk_event("lo"), {"Hel", "lo"},
         "Network error: Stream ended without completion signal"},
        {"end marker without blank line", openai_chunk_event("Hel") + "data: [DONE]", {"Hel"},
         "Network error: Stream ended without completion signal"},
        {"crlf events", "data: {\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\r\n\r\ndata: [DONE]\r\n\r\n", {"A"},
         std::nullopt},
        {"done without space", openai_chunk_event("A") + "data:[DONE]\n\n" + openai_chunk_event("B"), {"A"}, std::nullopt},
        {"done then space is not done", openai_chunk_event("A") + "data: [DONE] \n\n" + openai_chunk_event("B"),
         {"A", "B"}, "Network error: Stream ended without completion signal"},
        {"empty delta, null content, empty choices, error object, empty text",
         "data: {\"choices\":[{\"delta\":{}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":null}}]}\n\n"
         "data: {\"choices\":[]}\n\ndata: {\"error\":{\"message\":\"x\"}}\n\n" +
             openai_chunk_event("") + openai_done_event(),
         {""}, std::nullopt},
        {"two data lines in one event",
         "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n" +
             openai_done_event(),
         {"a", "b"}, std::nullopt},
        {"invalid utf-8", "data: {\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}]}\n\n" + openai_done_event(),
         {"\xEF\xBF\xBD"}, std::nullopt},
    };
    const std::vector<std::vector<std::size_t>> splits = {{}, {1}, {2, 3}, {7}, {16384}, {5, 1, 13}};
    for (const auto& c : cases) {
        for (const auto& sizes : splits) {
            std::optional<std::string> error;
            EXPECT_EQ(read_chunks(c.body, sizes, &error), c.pieces) << c.name;
            EXPECT_EQ(error, c.error) << c.name;
        }
    }
}

TEST(SseReader, BufferLimit) {
    for (std::size_t extra : {0u, 1u}) {
        auto [sender, receiver] = make_stream_channel(4);
        {
            SseReader reader(std::move(sender), [](std::string_view, StreamSender&) { return PayloadAction::Continue; });
            const std::string block(kSseBufferLimit / 8, 'x');
            bool go_on = true;
            for (int i = 0; i < 8 && go_on; ++i) go_on = reader.on_data(block);
            if (extra && go_on) reader.on_data("y");
            reader.on_end(std::nullopt);
        }
        auto item = receiver.next();
        ASSERT_TRUE(item && !*item);
        if (extra)
            EXPECT_EQ(item->error().text(), "SSE buffer exceeded 8388608 bytes without a separator (received 8388609)");
        else
            EXPECT_EQ(item->error().text(), "Stream ended without completion signal");
    }
}

TEST(SseReader, ReceiverGoneStopsTheReader) {
    auto [sender, receiver] = make_stream_channel(2);
    SseReader reader(std::move(sender), [](std::string_view p, StreamSender& s) { return handle_chat_chunk(p, s, false); });
    receiver.close();
    EXPECT_FALSE(reader.on_data(fakes::openai_chunk_event("x")));
}

// A consumer that waits with a deadline hears why nothing came: the time ran out, it was
// asked to stop, or the stream ended; a queued item or error comes first in every case.
TEST(LlmStreamWait, DeadlineStopAndEnd) {
    using Clock = std::chrono::steady_clock;
    auto [sender, receiver] = make_stream_channel(4);
    auto soon = [] { return Clock::now() + std::chrono::milliseconds(20); };

    auto [quiet, none] = receiver.next_until(soon());
    EXPECT_EQ(quiet, Receipt::TimedOut);
    EXPECT_FALSE(none);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(receiver.next_until(Clock::now() + std::chrono::hours(1), stop.get_token()).first, Receipt::Stopped);

    ASSERT_TRUE(sender.send_text("piece"));
    ASSERT_TRUE(sender.send_error(LlmError::network("late")));
    auto [got, item] = receiver.next_until(soon());
    ASSERT_EQ(got, Receipt::Item);
    EXPECT_EQ(**item, "piece");
    auto [failed, error] = receiver.next_until(soon());
    ASSERT_EQ(failed, Receipt::Item);
    EXPECT_FALSE(*error);

    { StreamSender closing = std::move(sender); }
    EXPECT_EQ(receiver.next_until(Clock::now() + std::chrono::hours(1)).first, Receipt::Ended);
}

}  // namespace
}  // namespace lumeth::llm
