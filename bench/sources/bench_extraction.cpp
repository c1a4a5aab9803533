// PDF and DOCX text extraction through lumeth-helper (a child process per file, as the
// jobs run it) against the same parsers called in-process, in one run: PDF pages per
// second on the committed two-page report, DOCX megabytes (of the main document part) per
// second on a generated document of 20,000 paragraphs, and the ratio of the two roads.
#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "lumeth/backend/document_text/docx_text.h"
#include "lumeth/backend/document_text/pdf_markdown.h"
#include "lumeth/backend/services/extraction_helper.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A DOCX whose main part holds `paragraphs` paragraphs of two runs each; gives the part's size.
std::size_t write_docx(const fs::path& path, int paragraphs) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document><w:body>";
    // The second run begins with a blank, and xml:space="preserve" marks that blank as
    // significant. Without it a parser may drop it and join "night" and "and" into one word.
    for (int i = 0; i < paragraphs; ++i)
        xml += "<w:p><w:pPr><w:pStyle w:val=\"Body\"/></w:pPr><w:r><w:t>Paragraph " + std::to_string(i) +
               " tells of the river rising through the night</w:t></w:r><w:r><w:t xml:space=\"preserve\"> and the "
               "fields under water by morning.</w:t></w:r></w:p>";
    xml += "</w:body></w:document>";
    // libarchive needs this order: the format before the open, the entry's header before its data,
    // and the close before the free, since closing a zip writes its central directory.
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, path.c_str());
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "word/document.xml");
    // The size has to be known before the header is written, and data beyond it would be cut off.
    archive_entry_set_size(e, static_cast<la_int64_t>(xml.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, xml.data(), xml.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    // This is the size of the XML before compression, so the DOCX rates in main() count expanded
    // megabytes, not bytes on disk.
    return xml.size();
}

// Gives the total time of all runs, not the time of one, and ignores what the callable returns.
// The callers therefore count failures inside their lambdas.
template <typename F>
double seconds_for(int runs, F&& run) {
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i) run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    using namespace lumeth;
    const fs::path pdf = fs::path(LUMETH_FIXTURES_DIR) / "report.pdf";
    const fs::path docx = fs::temp_directory_path() / "lumeth-bench-extraction.docx";
    const double docx_mb = static_cast<double>(write_docx(docx, 20'000)) / (1024.0 * 1024.0);
    // Entered by hand to match report.pdf; the page rate is wrong if the fixture changes its
    // length and this does not.
    constexpr int kPdfPages = 2;
    constexpr int kPdfRuns = 100;
    constexpr int kDocxRuns = 20;

    std::size_t failures = 0;
    const double pdf_in = seconds_for(kPdfRuns, [&] { failures += !document_text::extract_pdf_markdown(pdf); });
    // An answer counts as a failure both when the call gives an error and when it holds something
    // other than ParsedText. The test of r comes first so that *r is only read when there is a
    // value.
    const double pdf_helper = seconds_for(kPdfRuns, [&] {
        auto r = extraction::parse_document(extraction::DocumentKind::Pdf, pdf);
        failures += !r || !std::holds_alternative<extraction::ParsedText>(*r);
    });
    const double docx_in = seconds_for(kDocxRuns, [&] { failures += !document_text::extract_docx_text(docx); });
    const double docx_helper = seconds_for(kDocxRuns, [&] {
        auto r = extraction::parse_document(extraction::DocumentKind::Docx, docx);
        failures += !r || !std::holds_alternative<extraction::ParsedText>(*r);
    });
    // Only after both DOCX measurements, as they read the same file.
    fs::remove(docx);

    // Total work over total time: 100 runs of 2 pages in 0.5 s give 400 pages/s. The printed ratio
    // divides rates, so 0.25 means that the helper takes four times as long.
    const double pdf_in_rate = kPdfRuns * kPdfPages / pdf_in, pdf_helper_rate = kPdfRuns * kPdfPages / pdf_helper;
    const double docx_in_rate = kDocxRuns * docx_mb / docx_in, docx_helper_rate = kDocxRuns * docx_mb / docx_helper;
    std::printf("PDF  (%d runs of a %d-page report)   in-process %8.1f pages/s   helper %8.1f pages/s   helper/in-process %.2f\n",
                kPdfRuns, kPdfPages, pdf_in_rate, pdf_helper_rate, pdf_helper_rate / pdf_in_rate);
    std::printf("DOCX (%d runs, main part %.1f MB)   in-process %8.1f MB/s      helper %8.1f MB/s      helper/in-process %.2f\n",
                kDocxRuns, docx_mb, docx_in_rate, docx_helper_rate, docx_helper_rate / docx_in_rate);
    // The difference of the totals is spread over the runs: 1.5 s against 0.5 s for 100 files is
    // 10 ms per file.
    std::printf("per file: PDF helper overhead %.1f ms, DOCX helper overhead %.1f ms\n",
                (pdf_helper - pdf_in) * 1000.0 / kPdfRuns, (docx_helper - docx_in) * 1000.0 / kDocxRuns);
    // Failed runs stay in the times above, so the rates only mean something when this line is
    // absent. The exit status passes the same fact to the caller.
    if (failures) std::printf("failures: %zu\n", failures);
    return failures ? 1 : 0;
}
