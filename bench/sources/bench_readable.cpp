// Readable-text quality and speed on the corpus in readable-corpus/: for each page (decoded
// by its declared or sniffed character set, as a fetch would), the title match and the
// word-level F1 of the stored content against the expected article text, for the whole
// page-content step and for the readable-content extractor alone; then pages per second
// of each. Prints a table; run by scripts/bench (a corpus folder may be given as argv[1]).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lumeth/backend/services/urls/html.h"
#include "lumeth/backend/services/urls/page_content.h"
#include "lumeth/backend/services/urls/page_fetch.h"
#include "lumeth/backend/services/urls/readability.h"
#include "lumeth/base/unicode.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// One corpus entry, held in memory so that file reading and decoding stay out of the timed passes.
struct Page {
    std::string name;
    std::string url;
    std::string title;
    std::string text;  // decoded page
    std::string expected;
};

// Opened as binary because the bytes go on to character set decoding and must not be altered. A
// file that can't be opened gives an empty string, so a missing corpus.tsv ends in the "no pages"
// message of main().
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Empty pieces between separators are kept, but one after the last separator is not: "a,,b" split
// at commas gives three pieces and "a,b," gives two. An empty line gives none.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string piece;
    while (std::getline(in, piece, sep)) out.push_back(piece);
    return out;
}

// Words: runs of letters and digits (ASCII lower-cased); every CJK character is a word.
std::map<std::string, int> words(const std::string& text) {
    std::map<std::string, int> out;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) ++out[word];
        word.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The length is read from the lead byte alone, so the text must be valid UTF-8. The clamp
        // below keeps len equal to the real length of ch when the text ends inside a character.
        std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        len = std::min(len, text.size() - i);
        const std::string ch = text.substr(i, len);
        i += len;
        if (len == 1) {
            const char c = ch[0];
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) word += c;
            else if (c >= 'A' && c <= 'Z') word += static_cast<char>(c - 'A' + 'a');
            else flush();
        } else if (len >= 3 && lead >= 0xE3) {  // CJK and kana
            // Lead bytes from 0xE3 up cover U+3000 and beyond, four-byte characters included. Each
            // counts as a word by itself, since such text has no blanks to split at; two
            // ideographs in a row are two words.
            flush();
            ++out[ch];
        } else if (ch == "\xC2\xA0" || (len == 3 && lead == 0xE2)) {  // no-break space, punctuation
            // The lead byte 0xE2 takes in the curly quotes and long dashes. A curly apostrophe
            // thus splits a word just as the ASCII one does, and the two spellings score the same.
            flush();
        } else {
            // Other characters, such as accented letters, stay inside the word they stand in,
            // lower-cased to match the ASCII branch.
            word += to_lower_root(ch);
        }
    }
    // Counts a last word that runs up to the end of the text.
    flush();
    return out;
}

// Compares bags of words: order plays no part, and a repeated word matches up to the smaller of
// its two counts. If "the river rises" is stored and "the river rises at night" expected, the
// overlap is 3, precision 3/3, recall 3/5 and the result 0.75.
double f1(const std::string& got, const std::string& expected) {
    const auto g = words(got), e = words(expected);
    double overlap = 0, g_total = 0, e_total = 0;
    for (const auto& [w, n] : g) {
        g_total += n;
        if (auto it = e.find(w); it != e.end()) overlap += std::min(n, it->second);
    }
    for (const auto& [w, n] : e) e_total += n;
    // Keeps the divisions below from a zero divisor; an empty text on either side scores 0, even
    // when both are empty.
    if (overlap == 0 || g_total == 0 || e_total == 0) return 0;
    const double precision = overlap / g_total, recall = overlap / e_total;
    return 2 * precision * recall / (precision + recall);
}

// Used on both titles so that case and runs of blanks do not decide a match: "  The  River "
// becomes "the river".
std::string normalized(const std::string& text) {
    std::string out;
    for (const auto& piece : split(to_lower_root(text), ' '))
        if (!piece.empty()) out += (out.empty() ? "" : " ") + piece;
    return std::string(trim_white_space(out));
}

// Makes whole passes over the pages and looks at the clock only between passes, so each page
// weighs the same. The last pass may run past two seconds, hence the division by the time really
// spent: three passes of 0.8 s over 10 pages give 30 / 2.4 = 12.5 pages/s.
template <typename F>
double pages_per_second(const std::vector<Page>& pages, F&& extract) {
    std::size_t done = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(2))
        for (const auto& page : pages) {
            extract(page);
            ++done;
        }
    return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path(LUMETH_READABLE_CORPUS);
    std::vector<Page> pages;
    for (const auto& line : split(read_file(root / "corpus.tsv"), '\n')) {
        if (line.empty() || line[0] == '#') continue;
        const auto fields = split(line, '\t');
        // A line needs exactly four tab-separated fields: folder, declared type, URL and title.
        // Others are skipped without a message. The declared type is not kept in Page, as only the
        // decoding below uses it.
        if (fields.size() != 4) continue;
        Page page{fields[0], fields[2], fields[3], {}, {}};
        if (fs::exists(root / fields[0] / "expected.html")) {
            // A recorded article: its text nodes, one blank between them.
            const auto expected = urls::html::Document::parse(read_file(root / fields[0] / "expected.html"));
            page.expected = urls::html::joined_text(expected.body(), " ");
        } else {
            page.expected = read_file(root / fields[0] / "expected.txt");
        }
        auto decoded = urls::decode_page_body(read_file(root / fields[0] / "page.html"), fields[1]);
        // One page that does not decode ends the whole run instead of being left out, so the means
        // are not taken over a smaller set unnoticed.
        if (!decoded) {
            std::printf("%s: the page does not decode\n", fields[0].c_str());
            return 1;
        }
        page.text = std::move(*decoded);
        pages.push_back(std::move(page));
    }
    // Also protects the means below from a division by zero.
    if (pages.empty()) {
        std::printf("no pages in %s\n", root.string().c_str());
        return 1;
    }

    std::printf("%-18s %-6s %-12s %-14s\n", "page", "title", "content F1", "extractor F1");
    std::size_t titles = 0;
    double content_sum = 0, extractor_sum = 0;
    for (const auto& page : pages) {
        const auto content = urls::extract_page_content(page.text, page.url);
        // A page for which no title was found counts as a miss.
        const bool title_ok = content.title && normalized(*content.title) == normalized(page.title);
        const double content_f1 = f1(content.content.value_or(""), page.expected);
        const auto article = urls::extract_article(page.text, page.url);
        // No article scores 0 and still enters the mean, as does missing content in the line for
        // content_f1, so a failure to extract lowers the result.
        const double extractor_f1 = article ? f1(article->text, page.expected) : 0;
        titles += title_ok;
        content_sum += content_f1;
        extractor_sum += extractor_f1;
        std::printf("%-18s %-6s %-12.3f %-14.3f%s\n", page.name.c_str(), title_ok ? "yes" : "no", content_f1,
                    extractor_f1, title_ok ? "" : ("  (got: " + content.title.value_or("none") + ")").c_str());
    }
    const double n = static_cast<double>(pages.size());
    std::printf("\ntitle match rate     %.0f%% (%zu of %zu)\n", 100.0 * static_cast<double>(titles) / n, titles, pages.size());
    std::printf("content text F1      %.3f (mean over pages)\n", content_sum / n);
    std::printf("extractor text F1    %.3f (mean over pages)\n", extractor_sum / n);
    // Both speeds are taken on text that is already decoded, and apart from the scoring above, so
    // they cover extraction only.
    std::printf("page content pages/s %.1f\n",
                pages_per_second(pages, [](const Page& p) { return urls::extract_page_content(p.text, p.url); }));
    std::printf("extractor pages/s    %.1f\n",
                pages_per_second(pages, [](const Page& p) { return urls::extract_article(p.text, p.url); }));
    return 0;
}
