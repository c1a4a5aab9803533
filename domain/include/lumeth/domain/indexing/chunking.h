// The chunker: cuts the text of one document version into the pieces that are indexed,
// searched and cited (paragraphs, and overlapping windows where a paragraph is long), and
// the two identities of a piece: its content hash (from its text alone) and its chunk id
// (from the version, its position and its content hash). Pure functions of their inputs;
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumeth::indexing {

// The largest piece in bytes: a trimmed paragraph of this size or less is one chunk, and a
// window spans at most this many bytes.
inline constexpr std::size_t kMaxChunkBytes = 2048;
// Distance in bytes from one window's start to the next (neighbours share about 200 bytes).
inline constexpr std::size_t kWindowStepBytes = 1848;
// Characters before a window's end searched for a white-space break.
inline constexpr std::size_t kBreakLookbackChars = 50;
// Characters of a chunk's text kept in its preview before "..." is added.
inline constexpr std::size_t kPreviewChars = 200;

struct Chunk {
    std::string text;               // the piece's text, white space trimmed at both ends
    std::string content_hash;       // SHA-256 of `text`, 64 lower-case hex digits
    std::int32_t ordinal = 0;       // position in the list, from 0 over the whole text
    std::int32_t start_offset = 0;  // byte offset in the input where the piece begins
    std::int32_t end_offset = 0;    // byte offset in the input where the piece ends (exclusive)
};

// The chunks of `text` in text order; an empty text (or one of white space alone) gives none.
// Paragraphs are separated by "\n\n"; a trimmed paragraph longer than kMaxChunkBytes is cut
// into windows starting every kWindowStepBytes, each ending after the last white space
// among its final kBreakLookbackChars characters when there is one. Offsets are byte
// offsets on character boundaries. Linear in the length of the text.
std::vector<Chunk> chunk_text(std::string_view text);

// The first 32 hex digits of SHA-256 over "<doc_version_id>:<ordinal>:<content_hash>".
std::string compute_chunk_id(std::string_view doc_version_id, std::int32_t ordinal, std::string_view content_hash);

// The text itself when it has at most kPreviewChars characters (Unicode scalar values),
// otherwise its first kPreviewChars characters followed by "...".
std::string text_preview(std::string_view text);

// The token estimate of a chunk text: its byte length divided by 4, rounded up.
std::int32_t token_count_estimate(std::string_view text);

}  // namespace lumeth::indexing
