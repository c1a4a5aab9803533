/*
 * Connects an HTTP body stream to an SseReader, whose handler feeds a channel that the caller
 * reads from. The sink owns the reader and, through it, the sending end, while the receiving end
 * goes back to the caller when the status is 200.
 */
#include "lumeth/providers/lib/sse_stream.h"

namespace lumeth::llm {
namespace {

class SseSink final : public net::http::BodySink {
public:
    SseSink(StreamSender sender, SseReader::PayloadHandler handler, std::string_view ended_text)
        : reader_(std::move(sender), std::move(handler), ended_text) {}
    bool on_data(std::string_view piece) override { return reader_.on_data(piece); }
    void on_end(std::optional<std::string> failure) override { reader_.on_end(std::move(failure)); }
    // Lets the channel call the transport's wake function through its hook.
    void attach_waker(std::function<void()> wake) override { reader_.sender().channel().set_wake_hook(std::move(wake)); }
    // A missing receiver counts as abandonment only while the reader is unfinished; after that the
    // stream has already had its outcome.
    bool abandoned() const override { return !reader_.finished() && reader_.receiver_gone(); }

private:
    SseReader reader_;
};

}  // namespace

Result<SseStreamStart, net::http::Error> start_sse_stream(const net::http::HttpClient& client,
                                                          net::http::Request request, std::size_t capacity,
                                                          SseReader::PayloadHandler handler, std::stop_token stop,
                                                          std::string_view ended_text) {
    auto [sender, receiver] = make_stream_channel(capacity);
    // The sink exists before the request is opened, since body data goes straight to it.
    auto sink = std::make_shared<SseSink>(std::move(sender), std::move(handler), ended_text);
    auto head = client.open_stream(std::move(request), std::move(sink), std::move(stop));
    if (!head) return std::unexpected(std::move(head).error());
    // For other statuses the caller gets the error body and no receiver.
    if (head->status != 200) return SseStreamStart{head->status, std::move(head->error_body), std::nullopt};
    return SseStreamStart{200, {}, std::move(receiver)};
}

}  // namespace lumeth::llm
