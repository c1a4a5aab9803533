/*
 * Cuts a text into chunks of at most a given number of characters, preferring natural borders.
 * Text is first split into sections at heading lines, then each section into pieces of whole
 * paragraphs, and finally the pieces are joined into chunks that can begin with the tail of the
 * chunk before. Lengths count characters, not bytes, and the two characters of a blank-line
 * separator are included in every sum.
 */
#include "lumeth/backend/kg/chunker.h"

#include <algorithm>

#include "lumeth/backend/kg/settings.h"
#include "lumeth/base/unicode.h"

namespace lumeth::kg {
namespace {

// A heading line: after its leading white space, one to six '#' and a blank.
bool is_heading(std::string_view line) {
    const std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty()) return false;
    // Keeps the trailing white space that trimming removed, so a line of just "# " still shows the
    // blank after its hash. "  ## Title" is a heading; "#tag" and seven hashes are not.
    const std::string_view rest = line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
    std::size_t hashes = 0;
    while (hashes < rest.size() && rest[hashes] == '#') ++hashes;
    return hashes >= 1 && hashes <= 6 && hashes < rest.size() && rest[hashes] == ' ';
}

// The last `n` characters of `text` (all of it when it has no more).
std::string_view last_chars(std::string_view text, std::size_t total_chars, std::size_t n) {
    if (n == 0) return {};
    if (total_chars <= n) return text;
    // total_chars must be the character count of text. Continuation bytes of UTF-8 (binary
    // 10xxxxxx) are skipped with their lead byte, so the cut never splits a character: the last 2
    // of the 3 characters in "aéb" start at byte 1.
    std::size_t skip = total_chars - n;
    std::size_t i = 0;
    while (skip > 0 && i < text.size()) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        --skip;
    }
    return text.substr(i);
}

// The sections of the trimmed text: a heading line closes the section before it.
std::vector<std::string> split_sections(std::string_view text) {
    std::vector<std::string> sections;
    std::string buffer;
    auto add_line = [&](std::string_view line) {
        if (!buffer.empty()) buffer += '\n';
        buffer += line;
    };
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Turns Windows line ends into plain ones, so that pack_paragraphs finds its "\n\n"
        // between paragraphs.
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        // A heading after nothing but blank lines closes no section, which avoids empty ones. A
        // heading directly followed by another becomes a section of its own.
        if (is_heading(line) && !is_blank(buffer)) {
            sections.emplace_back(trim_white_space(buffer));
            buffer.assign(line);
        } else {
            add_line(line);
        }
        if (last) break;
        start = end + 1;
    }
    if (auto rest = trim_white_space(buffer); !rest.empty()) sections.emplace_back(rest);
    if (sections.empty()) sections.emplace_back(text);
    return sections;
}

// The raw pieces of one section: its paragraphs packed up to the limit, an over-long
// paragraph cut into slices of exactly the limit.
void pack_paragraphs(std::string_view section, std::size_t max_chars, std::vector<std::string>& pieces) {
    std::string current;
    std::size_t c = 0;
    std::size_t start = 0;
    while (start <= section.size()) {
        std::size_t end = section.find("\n\n", start);
        const bool last = end == std::string_view::npos;
        if (last) end = section.size();
        const std::string_view paragraph = trim_white_space(section.substr(start, end - start));
        // One past the end on the last round, which makes the loop condition fail.
        start = last ? section.size() + 1 : end + 2;
        if (paragraph.empty()) continue;
        const std::size_t k = char_count(paragraph);
        // The 2 is for the separator: with a limit of 10, paragraphs of 4 and 4 need 4 + 4 + 2 =
        // 10 and share a piece.
        const std::size_t needed = current.empty() ? k : c + k + 2;
        if (needed <= max_chars) {
            if (!current.empty()) current += "\n\n";
            current += paragraph;
            c = needed;
            continue;
        }
        if (!current.empty()) {
            pieces.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before reuse.
            current.clear();
            c = 0;
        }
        if (k <= max_chars) {
            current.assign(paragraph);
            c = k;
            continue;
        }
        // max_chars must be at least 1, so that each slice shortens the rest. With a limit of 10,
        // 25 characters give slices of 10, 10 and 5.
        std::string_view rest = paragraph;
        while (!rest.empty()) {
            const std::string_view slice = take_chars(rest, max_chars);
            pieces.emplace_back(slice);
            rest.remove_prefix(slice.size());
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
}

}  // namespace

std::vector<std::string> chunk_extraction_text(std::string_view text, std::size_t max_chars) {
    return chunk_extraction_text(text, max_chars, static_cast<std::size_t>(chunk_overlap_chars()));
}

std::vector<std::string> chunk_extraction_text(std::string_view text, std::size_t max_chars,
                                               std::size_t wanted_overlap) {
    const std::string_view trimmed = trim_white_space(text);
    // Short text comes back as one chunk, and blank text as one empty chunk, so the list has at
    // least one entry here.
    if (char_count(trimmed) <= max_chars) return {std::string(trimmed)};
    // At most a quarter of a chunk is repeated: with a limit of 1000 and 400 wanted, the overlap
    // is 250.
    const std::size_t overlap = std::min(max_chars / 4, wanted_overlap);

    std::vector<std::string> pieces;
    for (const auto& section : split_sections(trimmed)) pack_paragraphs(section, max_chars, pieces);

    std::vector<std::string> out;
    std::string buffer;
    std::size_t b = 0;
    for (auto& piece : pieces) {
        const std::size_t k = char_count(piece);
        if (!buffer.empty() && b + k + 2 > max_chars) {
            // The tail has to be copied before the buffer is moved into the output.
            std::string tail(last_chars(buffer, b, overlap));
            out.push_back(std::move(buffer));
            buffer = std::move(tail);
            b = char_count(buffer);
        }
        if (!buffer.empty()) {
            // The tail is kept only if the next piece still fits. With a limit of 100 and a tail
            // of 25, a piece of 73 makes exactly 100, while one of 80 would make 107, so the tail
            // is dropped.
            if (b + k + 2 <= max_chars) {
                buffer += "\n\n";
                b += 2;
            } else {
                buffer.clear();
                b = 0;
            }
        }
        buffer += piece;
        b += k;
    }
    if (!buffer.empty()) out.push_back(std::move(buffer));
    return out;
}

}  // namespace lumeth::kg
