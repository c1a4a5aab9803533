// PDF to Markdown on poppler-cpp: the words of each page are laid out again as lines (by
// their boxes, top to bottom and left to right), and the lines become Markdown blocks —
// headings by font size ("#" to "######"), list items by their bullet or number, tables
// of aligned columns as pipe tables, paragraphs — separated by blank lines, with a
// "---" line between pages. Runs in the extraction helper (and in-process for the
// benchmark). Not thread-safe: poppler's error messages are collected process-wide.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lumeth/base/result.h"

namespace lumeth::document_text {

// The trimmed Markdown of a PDF held in memory, or the failure text: "PDF parsing error:
// {}" for a document the parser rejects (with poppler's last complaint), "PDF extraction
// returned empty text" when nothing readable is left.
Result<std::string, std::string> pdf_to_markdown(std::string_view bytes);

// Reads the whole file ("Failed to read PDF: {}"), then pdf_to_markdown.
Result<std::string, std::string> extract_pdf_markdown(const std::filesystem::path& path);

}  // namespace lumeth::document_text
