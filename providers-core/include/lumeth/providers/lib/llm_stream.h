// LlmStream: the receiving end of a streamed answer. Items are text pieces in order or an
// LlmError (always the last item); the stream ends when the producer closes its end.
// Destroying the LlmStream closes the channel, which ends the producer's transfer.
// StreamSender is the producer's end. One consumer thread per LlmStream.
#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "lumeth/base/result.h"
#include "lumeth/providers/lib/channel.h"
#include "lumeth/providers/lib/llm_types.h"

namespace lumeth::llm {

using StreamItem = Result<std::string, LlmError>;
using StreamChannel = BoundedChannel<StreamItem>;

class LlmStream {
public:
    explicit LlmStream(std::shared_ptr<StreamChannel> channel) : channel_(std::move(channel)) {}
    LlmStream(LlmStream&& other) noexcept = default;
    LlmStream& operator=(LlmStream&& other) noexcept {
        if (this != &other) {
            close();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    LlmStream(const LlmStream&) = delete;
    LlmStream& operator=(const LlmStream&) = delete;
    ~LlmStream() { close(); }

    // The next item, waiting for it; absent at the end of the stream (or when `stop` was
    // requested while waiting).
    std::optional<StreamItem> next(std::stop_token stop = {}) {
        if (!channel_) return std::nullopt;
        return channel_->receive(std::move(stop));
    }

    // The next item, waiting at most until `deadline` (Receipt says why none came).
    std::pair<Receipt, std::optional<StreamItem>> next_until(std::chrono::steady_clock::time_point deadline,
                                                             std::stop_token stop = {}) {
        if (!channel_) return {Receipt::Ended, std::nullopt};
        return channel_->receive_until(deadline, std::move(stop));
    }

    // Reads to the end: the concatenated text, or the first error item.
    Result<std::string, LlmError> collect(std::stop_token stop = {}) {
        std::string text;
        while (auto item = next(stop)) {
            if (!*item) return std::unexpected(std::move(*item).error());
            text += **item;
        }
        return text;
    }

    std::size_t capacity() const { return channel_ ? channel_->capacity() : 0; }

    // Stops reading: the producer ends at its next step.
    void close() {
        if (channel_) channel_->close_receiver();
        channel_.reset();
    }

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = StreamItem;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(LlmStream* stream) : stream_(stream) { advance(); }
        StreamItem& operator*() { return *current_; }
        StreamItem* operator->() { return &*current_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        void operator++(int) { advance(); }
        bool operator==(std::default_sentinel_t) const { return !current_; }

    private:
        void advance() { current_ = stream_ ? stream_->next() : std::nullopt; }
        LlmStream* stream_ = nullptr;
        std::optional<StreamItem> current_;
    };
    iterator begin() { return iterator(this); }
    std::default_sentinel_t end() { return {}; }

private:
    std::shared_ptr<StreamChannel> channel_;
};

class StreamSender {
public:
    explicit StreamSender(std::shared_ptr<StreamChannel> channel) : channel_(std::move(channel)) {}
    StreamSender(StreamSender&&) noexcept = default;
    StreamSender& operator=(StreamSender&&) = delete;
    StreamSender(const StreamSender&) = delete;
    ~StreamSender() {
        if (channel_) channel_->close_sender();
    }

    // False once the receiver is gone.
    bool send_text(std::string piece, std::stop_token stop = {}) {
        return channel_->send(StreamItem(std::move(piece)), std::move(stop));
    }
    bool send_error(LlmError error, std::stop_token stop = {}) {
        return channel_->send(StreamItem(std::unexpected(std::move(error))), std::move(stop));
    }
    bool receiver_gone() const { return channel_->receiver_closed(); }
    StreamChannel& channel() const { return *channel_; }

private:
    std::shared_ptr<StreamChannel> channel_;
};

struct StreamPair {
    StreamSender sender;
    LlmStream receiver;
};
inline StreamPair make_stream_channel(std::size_t capacity) {
    auto channel = std::make_shared<StreamChannel>(capacity);
    return StreamPair{StreamSender(channel), LlmStream(channel)};
}

}  // namespace lumeth::llm
