// DOCX to plain text: the main document part "word/document.xml" read from the ZIP
// archive with libarchive (stored, deflate, bzip2, LZMA, XZ and Zstandard entries; the
// entry's uncompressed size capped), then walked by a small scanner of its own that keeps
// the text of the w:t runs, one line per paragraph, with XML references left as written.
// Runs in the extraction helper (and in-process for the benchmark). Pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "lumeth/base/result.h"

namespace lumeth::document_text {

// The largest main document part read: a bigger one is refused ("zip bomb").
inline constexpr std::size_t kMaxDocumentXmlBytes = 64u << 20;

// The tidied text of the document (it may be empty), or the failure text: "Failed to open
// DOCX: {}", "Failed to read DOCX as ZIP: {}", "No document.xml found in DOCX" (absent,
// encrypted, unsupported compression, damaged header), "Failed to read document.xml: {}".
Result<std::string, std::string> extract_docx_text(const std::filesystem::path& path,
                                                   std::size_t max_entry_bytes = kMaxDocumentXmlBytes);

// The raw text of a document part: the characters inside w:t runs, a line feed where a
// paragraph starts after text.
std::string scan_document_xml(std::string_view xml);

// Lines trimmed of Unicode white space, empty ones dropped, joined with single line feeds.
std::string tidy_lines(std::string_view raw);

}  // namespace lumeth::document_text
