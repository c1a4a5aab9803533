// Server-sent-event framing shared by every streaming reader: events are cut at the first
// blank line ("\n\n" or "\r\n\r\n", whichever starts first), their "data:" lines are the
// payloads. SseBuffer keeps the unfinished tail (at most 8 MiB) and never rescans bytes it
// has already searched; SseReader drives a client's payload handler over a streamed body
// and reports the stream's end into the channel. One reader per stream; not shared.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/providers/lib/llm_stream.h"

namespace lumeth::llm {

inline constexpr std::size_t kSseBufferLimit = 8388608;
inline constexpr std::string_view kStreamEndedText = "Stream ended without completion signal";

class SseBuffer {
public:
    // Appends a body piece. When the buffered bytes plus the piece would exceed the limit
    // nothing is appended and the would-be total is returned.
    std::optional<std::size_t> push(std::string_view piece);
    // The first complete event (decoded as UTF-8 with U+FFFD for invalid sequences) and
    // its removal from the buffer; absent while no separator is buffered.
    std::optional<std::string> take_event();
    std::size_t buffered() const { return data_.size() - start_; }

private:
    std::string data_;
    std::size_t start_ = 0;  // first byte not yet handed out
    std::size_t scan_ = 0;   // no separator starts before this position
};

// The payloads of one event's "data:" lines, in order (several lines are not joined).
std::vector<std::string> sse_data_payloads(std::string_view event);

// One-shot helper over a byte buffer (tests): the first event, removed from `buffer`.
std::optional<std::string> take_sse_event(std::string& buffer);

enum class PayloadAction { Continue, Finish };

// Feeds a streamed body through the framing into a client's payload handler, which sends
// pieces or errors through the sender and answers Finish when the stream is complete (end
// marker, error event, or the receiver gone).
class SseReader {
public:
    using PayloadHandler = std::function<PayloadAction(std::string_view payload, StreamSender& sender)>;

    // `ended_text`: the error sent when the body ends before the handler finished.
    SseReader(StreamSender sender, PayloadHandler handler, std::string_view ended_text = kStreamEndedText)
        : sender_(std::move(sender)), handler_(std::move(handler)), ended_text_(ended_text) {}

    // One body piece; false when the transfer should stop.
    bool on_data(std::string_view piece);
    // The body ended (no failure text) or failed. Reports the end unless already finished.
    void on_end(std::optional<std::string> failure);
    bool finished() const { return finished_; }
    StreamSender& sender() { return sender_; }
    bool receiver_gone() const { return sender_.receiver_gone(); }

private:
    StreamSender sender_;
    PayloadHandler handler_;
    SseBuffer buffer_;
    std::string ended_text_;
    bool finished_ = false;
};

}  // namespace lumeth::llm
