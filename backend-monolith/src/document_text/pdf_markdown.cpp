/*
 * Rebuilds Markdown from a PDF's geometry, using the position and font size of the text boxes
 * poppler reports. pdf_to_markdown turns each page's boxes into words, which page_lines groups
 * into lines and cells. Once all pages are collected, measure derives the body and heading sizes
 * for the whole document, and page_blocks uses them to render each page as tables, headings, list
 * items and paragraphs. Load errors reach the caller through a static string that poppler's
 * callback fills and that is cleared before each load.
 */
#include "lumeth/backend/document_text/pdf_markdown.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "lumeth/base/unicode.h"

namespace lumeth::document_text {
namespace {

// poppler reports why a document cannot be loaded only through its error callback.
std::string& last_poppler_error() {
    static std::string text;
    return text;
}

// Each call replaces the text before it, so the last message of a load is the one reported.
void collect_error(const std::string& message, void*) {
    std::string_view text = message;
    if (text.starts_with("error: ")) text.remove_prefix(7);
    last_poppler_error() = std::string(trim_white_space(text));
}

// One text box from poppler. y is its top edge and grows down the page, so y + h is the bottom.
struct Word {
    std::string text;
    double x = 0, y = 0, w = 0, h = 0;
    double size = 0;
    bool space_after = false;
};

// x is the left edge of the cell's first word; words joined later leave it alone, and aligned
// compares it between lines.
struct Cell {
    std::string text;
    double x = 0;
};

// words and cells hold the same text twice: cells serve tables and running text, words serve list
// markers and size statistics. page_lines starts each line with a word, so words is never empty.
struct Line {
    std::vector<Word> words;
    double top = 0, bottom = 0;
    double size = 0;  // the largest font size on the line
    std::vector<Cell> cells;
};

std::string utf8_of(const poppler::ustring& text) {
    // The byte array has no terminating zero, so its size must be passed along.
    const auto bytes = text.to_utf8();
    return sanitize_utf8(std::string_view(bytes.data(), bytes.size()));
}

// The words of a page grouped into lines: by vertical overlap, each line left to right.
std::vector<Line> page_lines(std::vector<Word> words) {
    // Sorting by vertical center lets the loop below compare a word with the last line alone.
    std::stable_sort(words.begin(), words.end(), [](const Word& a, const Word& b) {
        return a.y + a.h / 2 < b.y + b.h / 2;
    });
    std::vector<Line> lines;
    for (auto& word : words) {
        const double center = word.y + word.h / 2;
        if (!lines.empty()) {
            Line& last = lines.back();
            // The smaller height sets the limit. With a line from 100 to 112 (center 106), a word
            // at 104 of height 6 has center 107 and joins, as 1 < 3; a word at 114 of height 12
            // has center 120 and starts a new line, as 14 is not below 6.
            const double height = std::min(last.bottom - last.top, word.h);
            if (std::abs(center - (last.top + last.bottom) / 2) < height * 0.5) {
                last.top = std::min(last.top, word.y);
                last.bottom = std::max(last.bottom, word.y + word.h);
                last.size = std::max(last.size, word.size);
                last.words.push_back(std::move(word));
                continue;
            }
        }
        Line line;
        line.top = word.y;
        line.bottom = word.y + word.h;
        line.size = word.size;
        line.words.push_back(std::move(word));
        lines.push_back(std::move(line));
    }
    for (auto& line : lines) {
        // Words arrived in order of their centers, so reading order across the line has to be
        // restored before gaps are measured.
        std::stable_sort(line.words.begin(), line.words.end(), [](const Word& a, const Word& b) { return a.x < b.x; });
        // Words far apart (more than two font sizes) sit in different cells.
        for (std::size_t i = 0; i < line.words.size(); ++i) {
            const Word& word = line.words[i];
            if (i == 0) {
                line.cells.push_back({word.text, word.x});
                continue;
            }
            const Word& prev = line.words[i - 1];
            const double gap = word.x - (prev.x + prev.w);
            // The floor of 1 keeps the gap limits above zero when a font size is tiny or missing.
            const double em = std::max(word.size, 1.0);
            // At size 10, a gap above 20 opens a new cell, a gap above 1.5 or poppler's own space
            // flag adds a space, and anything less glues the pieces into one word. Overlapping
            // boxes give a negative gap and take the last path unless flagged.
            if (gap > em * 2.0) {
                line.cells.push_back({word.text, word.x});
            } else {
                if (prev.space_after || gap > em * 0.15) line.cells.back().text += ' ';
                line.cells.back().text += word.text;
            }
        }
    }
    return lines;
}

// Cells are joined by one space, so a wide gap on a line outside a table reads as ordinary text.
std::string line_text(const Line& line) {
    std::string text;
    for (const auto& cell : line.cells) {
        if (!text.empty()) text += ' ';
        text += cell.text;
    }
    return text;
}

// A bullet glyph (or a private-use symbol font's bullet) at the start of a line.
bool is_bullet(std::string_view text) {
    static const std::string_view kBullets[] = {"\u2022", "\u25E6", "\u25AA", "\u25CF", "\u25A0", "\u2023", "\u2043",
                                                "\u2013", "-",      "*",      "\u00B7", "\u25CB", "\u2219"};
    for (auto b : kBullets)
        if (text == b) return true;
    // U+E000 to U+F8FF: symbol fonts put their bullets there.
    if (text.size() == 3 && static_cast<unsigned char>(text[0]) == 0xEE) return true;
    // U+F000 to U+F8FF run from EF 80 80 to EF A3 BF in UTF-8, hence the limit on the second byte.
    if (text.size() == 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) < 0xA4)
        return true;
    return false;
}

// "1." "12)" "a)" at the start of a line: the marker as Markdown writes it.
std::optional<std::string> ordered_marker(std::string_view word) {
    // One to three digits plus the mark: "12)" becomes "12.", while "2024." is too long and stays
    // text. The lower bound also keeps body from being empty, which all_of would accept.
    if (word.size() < 2 || word.size() > 4) return std::nullopt;
    const char last = word.back();
    if (last != '.' && last != ')') return std::nullopt;
    const std::string_view body = word.substr(0, word.size() - 1);
    const bool digits = std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) return std::string(body) + ".";
    return std::nullopt;
}

std::string escape_cell(std::string_view text) {
    std::string out;
    for (char c : text) {
        // A bare '|' would end the cell in a Markdown table.
        if (c == '|') out += '\\';
        out += c;
    }
    return out;
}

// Whether two lines' cells start at the same places (a table's rows).
bool aligned(const Line& a, const Line& b) {
    // Lines with a single cell are never table rows; otherwise plain paragraphs would line up as
    // tables.
    if (a.cells.size() != b.cells.size() || a.cells.size() < 2) return false;
    // One font size of the larger line. For sizes 10 and 12, cells starting at 100 and 111 match,
    // but 100 and 113 do not.
    const double tolerance = std::max(a.size, b.size) * 1.0;
    for (std::size_t i = 0; i < a.cells.size(); ++i)
        if (std::abs(a.cells[i].x - b.cells[i].x) > tolerance) return false;
    return true;
}

// Document-wide sizes, set by measure before any page is rendered. The position in heading_sizes
// gives the heading level.
struct Layout {
    double body_size = 0;
    std::vector<double> heading_sizes;  // larger first
};

// Returns 0 for text that is no heading. With sizes 24 and 18, a line of 18.3 gets level 2. Sizes
// past the sixth get no level, since Markdown has six.
int heading_level(const Layout& layout, double size) {
    for (std::size_t i = 0; i < layout.heading_sizes.size() && i < 6; ++i)
        if (std::abs(layout.heading_sizes[i] - size) < 0.5) return static_cast<int>(i) + 1;
    return 0;
}

// The blocks of one page.
std::vector<std::string> page_blocks(const std::vector<Line>& lines, const Layout& layout) {
    std::vector<std::string> blocks;
    // Holds the open paragraph or list item; it becomes a block only on flush, so later lines can
    // still extend it.
    std::string paragraph;
    // Points into lines, and is null only until the first line has been handled.
    const Line* previous = nullptr;
    auto flush = [&] {
        if (!paragraph.empty()) blocks.push_back(std::move(paragraph));
        paragraph.clear();
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        // A table: this line and the next ones with the same aligned cells.
        std::size_t rows = 1;
        while (i + rows < lines.size() && aligned(line, lines[i + rows])) ++rows;
        // Rows are compared with the first row, so small shifts cannot add up down the table. Two
        // cells led by a bullet are a list with a wide indent, left to the marker code below.
        if (rows >= 2 && !(line.cells.size() == 2 && is_bullet(line.cells[0].text))) {
            flush();
            std::string table;
            for (std::size_t r = 0; r < rows; ++r) {
                table += "|";
                for (const auto& cell : lines[i + r].cells) table += " " + escape_cell(cell.text) + " |";
                table += "\n";
                // Markdown needs a header row, so the first row takes that place, followed by one
                // separator per column.
                if (r == 0) {
                    table += "|";
                    for (std::size_t c = 0; c < line.cells.size(); ++c) table += " --- |";
                    table += "\n";
                }
            }
            table.pop_back();
            blocks.push_back(std::move(table));
            // Stops on the table's last row; the loop's own increment then moves past it.
            i += rows - 1;
            previous = &lines[i];
            continue;
        }

        const std::string text = line_text(line);
        if (const int level = heading_level(layout, line.size); level > 0) {
            flush();
            blocks.push_back(std::string(static_cast<std::size_t>(level), '#') + " " + text);
            previous = &line;
            continue;
        }
        const std::string& first = line.words.front().text;
        std::optional<std::string> marker;
        std::string rest;
        // A bullet with nothing after it is not an item and falls through to the paragraph code.
        if (is_bullet(first) && line.words.size() > 1) {
            marker = "-";
        } else if (auto ordered = ordered_marker(first); ordered && line.words.size() > 1) {
            marker = *ordered;
        } else if (first.size() > 3 && first.starts_with("\u2022")) {
            marker = "-";
            rest = first.substr(3);
        }
        if (marker) {
            flush();
            std::string item;
            if (!rest.empty()) item = rest;
            for (std::size_t w = 1; w < line.words.size(); ++w) {
                if (!item.empty()) item += ' ';
                item += line.words[w].text;
            }
            // Kept open rather than pushed, so wrapped lines can join the item. The next marker
            // flushes it, which makes each item a block of its own.
            paragraph = *marker + " " + item;
            previous = &line;
            continue;
        }
        // A paragraph goes on while the lines follow closely in the same size.
        const bool continues = previous && !paragraph.empty() && std::abs(previous->size - line.size) < 0.5 &&
                               line.top - previous->bottom < (line.bottom - line.top) * 0.6;
        if (continues) {
            // "exam-" followed by "ple" becomes "example". A hyphen after a space is a dash and
            // stays, and the size test guards the index before the last character.
            if (paragraph.ends_with('-') && paragraph.size() > 1 && paragraph[paragraph.size() - 2] != ' ')
                paragraph.pop_back();
            else
                paragraph += ' ';
            paragraph += text;
        } else {
            flush();
            paragraph = text;
        }
        previous = &line;
    }
    // The last paragraph has no following line to close it.
    flush();
    return blocks;
}

// The body size is the one that sets the most text, counted in bytes. Keys in tenths merge
// near-equal sizes: 11.96 and 12.0 both become 120.
Layout measure(const std::vector<std::vector<Line>>& pages) {
    std::map<long, std::size_t> chars_by_size;  // size in tenths of a point
    for (const auto& page : pages)
        for (const auto& line : page)
            for (const auto& word : line.words) chars_by_size[std::lround(word.size * 10)] += word.text.size();
    Layout layout;
    std::size_t best = 0;
    // The map runs from small to large and the comparison is strict, so the smaller size wins a
    // tie.
    for (const auto& [size, count] : chars_by_size)
        if (count > best) {
            best = count;
            layout.body_size = static_cast<double>(size) / 10;
        }
    // Headings: lines set clearly larger than the body, and short.
    std::vector<double> sizes;
    // With a body of 10, a line of 12 qualifies and one of 11 does not.
    for (const auto& page : pages)
        for (const auto& line : page)
            if (line.size >= layout.body_size * 1.15 && line.words.size() <= 20) sizes.push_back(line.size);
    // Largest first, so only the last kept size needs comparing: 18, 17.8 and 14 leave 18 and 14.
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    for (double s : sizes)
        if (layout.heading_sizes.empty() || std::abs(layout.heading_sizes.back() - s) >= 0.5)
            layout.heading_sizes.push_back(s);
    return layout;
}

}  // namespace

Result<std::string, std::string> pdf_to_markdown(std::string_view bytes) {
    poppler::set_debug_error_function(collect_error, nullptr);
    last_poppler_error().clear();
    // poppler takes the length as an int, so this must come before the cast.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::unexpected(std::string("PDF parsing error: the file is too large"));
    // poppler reads from this buffer without copying it, so bytes must outlive document.
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!document) {
        const std::string why = last_poppler_error().empty() ? "not a readable PDF document" : last_poppler_error();
        return std::unexpected(fmt::format("PDF parsing error: {}", why));
    }
    // A document that needs a password still loads, so the null check above does not catch it.
    if (document->is_locked()) return std::unexpected(std::string("PDF parsing error: the document is password-protected"));

    std::vector<std::vector<Line>> pages;
    for (int p = 0; p < document->pages(); ++p) {
        std::unique_ptr<poppler::page> page(document->create_page(p));
        if (!page) {
            pages.emplace_back();
            continue;
        }
        std::vector<Word> words;
        // The font option is needed for get_font_size, on which line grouping and heading
        // detection rest.
        for (auto& box : page->text_list(poppler::page::text_list_include_font)) {
            std::string text = utf8_of(box.text());
            // A blank box would count as a word and could hide a list marker at the start of a
            // line.
            if (is_blank(text)) continue;
            const auto r = box.bbox();
            words.push_back(Word{std::move(text), r.x(), r.y(), r.width(), r.height(), box.get_font_size(),
                                 box.has_space_after()});
        }
        pages.push_back(page_lines(std::move(words)));
    }
    // Heading levels depend on every page, so rendering waits until all of them are read.
    const Layout layout = measure(pages);

    std::string markdown;
    bool page_written = false;
    for (const auto& lines : pages) {
        const auto blocks = page_blocks(lines, layout);
        // Pages without text are skipped before the rule is written, so no two rules follow each
        // other.
        if (blocks.empty()) continue;
        if (page_written) markdown += "\n\n---\n\n";
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            if (b) markdown += "\n\n";
            markdown += blocks[b];
        }
        page_written = true;
    }
    const std::string_view trimmed = trim_white_space(markdown);
    if (trimmed.empty()) return std::unexpected(std::string("PDF extraction returned empty text"));
    // trimmed is a view into the local markdown, so the result has to be a copy.
    return std::string(trimmed);
}

Result<std::string, std::string> extract_pdf_markdown(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("Failed to read PDF: {}", std::strerror(errno)));
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(fmt::format("Failed to read PDF: {}", std::strerror(errno)));
    return pdf_to_markdown(bytes);
}

}  // namespace lumeth::document_text
