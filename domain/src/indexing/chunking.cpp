#include "lumeth/domain/indexing/chunking.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "lumeth/base/crypto.h"
#include "lumeth/base/unicode.h"

namespace lumeth::indexing {
namespace {

bool is_boundary(std::string_view text, std::size_t pos) {
    return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// Forward to the next character boundary at or after `pos` (at most the text's end).
std::size_t forward_to_boundary(std::string_view text, std::size_t pos) {
    while (pos < text.size() && !is_boundary(text, pos)) ++pos;
    return std::min(pos, text.size());
}

// Back to the character boundary at or before `pos`.
std::size_t back_to_boundary(std::string_view text, std::size_t pos) {
    while (pos > 0 && !is_boundary(text, pos)) --pos;
    return pos;
}

// Where a window that may end at `end` (a boundary, before the paragraph's end) really
// ends: just after the nearest white space among the kBreakLookbackChars characters
// before `end`, else `end` itself.
std::size_t break_window_end(std::string_view paragraph, std::size_t end) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(paragraph.data());
    std::int32_t cursor = static_cast<std::int32_t>(end);
    for (std::size_t looked = 0; looked < kBreakLookbackChars && cursor > 0; ++looked) {
        const std::int32_t char_end = cursor;
        UChar32 c;
        U8_PREV(bytes, 0, cursor, c);
        if (c >= 0 && u_isUWhiteSpace(c)) return static_cast<std::size_t>(char_end);
    }
    return end;
}

class ChunkSink {
public:
    void emit(std::string_view trimmed, std::size_t start, std::size_t end) {
        Chunk chunk;
        chunk.text.assign(trimmed);
        chunk.content_hash = sha256_hex(chunk.text);
        chunk.ordinal = static_cast<std::int32_t>(chunks.size());
        chunk.start_offset = static_cast<std::int32_t>(start);
        chunk.end_offset = static_cast<std::int32_t>(end);
        chunks.push_back(std::move(chunk));
    }
    std::vector<Chunk> chunks;
};

// One trimmed paragraph `p` that starts at byte `s` of the input and is too long for one
// chunk: windows from fixed steps of kWindowStepBytes, never leaving a gap.
void cut_windows(std::string_view p, std::size_t s, ChunkSink& sink) {
    const std::size_t length = p.size();
    std::size_t pos = 0;
    while (true) {
        std::size_t end = back_to_boundary(p, std::min(pos + kMaxChunkBytes, length));
        if (end < length) end = break_window_end(p, end);
        auto window = trim_white_space(p.substr(pos, end - pos));
        if (!window.empty()) sink.emit(window, s + pos, s + end);
        if (end >= length) return;
        std::size_t next = pos + kWindowStepBytes;
        if (next >= length) return;
        next = forward_to_boundary(p, next);
        if (next >= length) return;
        if (next >= end) next = end;
        pos = next;
    }
}

void cut_paragraph(std::string_view piece, std::size_t base, ChunkSink& sink) {
    auto trimmed = trim_white_space(piece);
    if (trimmed.empty()) return;
    const std::size_t start = base + static_cast<std::size_t>(trimmed.data() - piece.data());
    if (trimmed.size() <= kMaxChunkBytes) {
        sink.emit(trimmed, start, start + trimmed.size());
        return;
    }
    cut_windows(trimmed, start, sink);
}

}  // namespace

std::vector<Chunk> chunk_text(std::string_view text) {
    ChunkSink sink;
    if (text.empty()) return {};
    std::size_t base = 0;
    while (true) {
        const std::size_t separator = text.find("\n\n", base);
        if (separator == std::string_view::npos) {
            cut_paragraph(text.substr(base), base, sink);
            break;
        }
        cut_paragraph(text.substr(base, separator - base), base, sink);
        base = separator + 2;
    }
    return std::move(sink.chunks);
}

std::string compute_chunk_id(std::string_view doc_version_id, std::int32_t ordinal, std::string_view content_hash) {
    std::string key;
    key.reserve(doc_version_id.size() + content_hash.size() + 14);
    key.append(doc_version_id).append(":").append(std::to_string(ordinal)).append(":").append(content_hash);
    return sha256_hex(key).substr(0, 32);
}

std::string text_preview(std::string_view text) {
    auto head = take_chars(text, kPreviewChars);
    if (head.size() == text.size()) return std::string(text);
    std::string preview(head);
    preview += "...";
    return preview;
}

std::int32_t token_count_estimate(std::string_view text) { return static_cast<std::int32_t>((text.size() + 3) / 4); }

}  // namespace lumeth::indexing
