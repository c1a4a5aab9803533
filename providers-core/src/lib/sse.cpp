/*
 * Cuts a byte stream of server-sent events into events and hands their data lines to a handler.
 * SseReader pushes each incoming piece into SseBuffer, takes out the events that are complete, and
 * passes their payloads on in order. It stops for good once the handler finishes, the buffer
 * overflows or the stream ends, and finished_ keeps a second outcome from being reported.
 */
#include "lumeth/providers/lib/sse.h"

#include <cstring>

#include <fmt/format.h>

#include "lumeth/base/unicode.h"

namespace lumeth::llm {

std::optional<std::size_t> SseBuffer::push(std::string_view piece) {
    // The limit is tested before anything is appended, so a refused piece leaves the buffer
    // unchanged and the returned total tells how large it would have become.
    const std::size_t total = buffered() + piece.size();
    if (total > kSseBufferLimit) return total;
    // Drop the consumed front once it dominates, so appends stay amortised linear.
    if (start_ > 0 && (start_ >= data_.size() || start_ > 65536)) {
        data_.erase(0, start_);
        // scan_ is an offset into data_, so it moves with the erased front: start_ 70000 and scan_
        // 70010 leave scan_ at 10. The min keeps the unsigned value from wrapping.
        scan_ -= std::min(scan_, start_);
        start_ = 0;
    }
    data_.append(piece);
    return std::nullopt;
}

std::optional<std::string> SseBuffer::take_event() {
    const std::size_t end = data_.size();
    if (end - start_ < 2) return std::nullopt;
    const char* base = data_.data();
    // Resumes near the end of the last search instead of rescanning. After "data: x\r\n\r" (10
    // bytes) scan_ is 7; once the final "\n" arrives, the line feed at 8 completes the separator
    // that starts at 7.
    std::size_t pos = std::max(scan_, start_);
    while (pos < end) {
        const void* hit = std::memchr(base + pos, '\n', end - pos);
        if (!hit) break;
        const std::size_t p = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
        std::size_t sep_start = std::string::npos;
        std::size_t sep_len = 0;
        // A "\r\n\r\n" whose first line feed is at p starts one byte earlier than a "\n\n" at p.
        if (p >= start_ + 1 && base[p - 1] == '\r' && p + 2 < end && base[p + 1] == '\r' && base[p + 2] == '\n') {
            sep_start = p - 1;
            sep_len = 4;
        } else if (p + 1 < end && base[p + 1] == '\n') {
            sep_start = p;
            sep_len = 2;
        }
        if (sep_start != std::string::npos) {
            // Cleaning waits for the whole event, because a character split between two pieces
            // would look broken if each piece were cleaned alone.
            std::string event = sanitize_utf8(std::string_view(base + start_, sep_start - start_));
            start_ = sep_start + sep_len;
            scan_ = start_;
            return event;
        }
        pos = p + 1;
    }
    // Separators may still complete with bytes to come only within the last three bytes.
    scan_ = end >= 3 ? std::max(start_, end - 3) : start_;
    return std::nullopt;
}

// Gives one entry per data line rather than joining them, and skips other fields.
std::vector<std::string> sse_data_payloads(std::string_view event) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= event.size()) {
        std::size_t nl = event.find('\n', pos);
        std::string_view line = event.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("data:")) {
            std::string_view rest = line.substr(5);
            // Leading white space only; trailing spaces stay.
            std::string_view trimmed = trim_white_space(rest);
            // The trimmed view points into rest, so the pointer difference is the number of
            // leading blanks: "  a " gives 2 and the payload "a ". An all-blank rest gives an
            // empty payload.
            std::size_t lead = trimmed.empty() ? rest.size() : static_cast<std::size_t>(trimmed.data() - rest.data());
            out.emplace_back(rest.substr(lead));
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

std::optional<std::string> take_sse_event(std::string& buffer) {
    SseBuffer b;
    b.push(buffer);
    auto event = b.take_event();
    if (!event) return std::nullopt;
    // Recompute the remainder: SseBuffer consumed the event and its separator.
    std::size_t consumed = buffer.size() - b.buffered();
    buffer.erase(0, consumed);
    return event;
}

bool SseReader::on_data(std::string_view piece) {
    if (finished_) return false;
    if (auto total = buffer_.push(piece)) {
        sender_.send_error(LlmError::network(
            fmt::format("SSE buffer exceeded {} bytes without a separator (received {})", kSseBufferLimit, *total)));
        finished_ = true;
        return false;
    }
    while (auto event = buffer_.take_event()) {
        for (const auto& payload : sse_data_payloads(*event)) {
            if (handler_(payload, sender_) == PayloadAction::Finish) {
                // Payloads and events left in this piece are dropped, and a later on_end sends no
                // error.
                finished_ = true;
                return false;
            }
        }
    }
    return true;
}

void SseReader::on_end(std::optional<std::string> failure) {
    if (finished_) return;
    finished_ = true;
    // An end before the handler finished is an error even when the transport reports no failure;
    // ended_text_ is then the message.
    sender_.send_error(LlmError::network(failure ? std::move(*failure) : ended_text_));
}

}  // namespace lumeth::llm
