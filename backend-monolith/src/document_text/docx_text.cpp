/*
 * Pulls plain text out of a DOCX, which is a ZIP archive holding its body as XML.
 * extract_docx_text walks the entries to the main part, unpacks it into memory under the caller's
 * size limit and checks its encoding. scan_document_xml then reduces the markup to raw text with
 * line breaks between paragraphs, and tidy_lines trims that text and drops blank lines. Failures
 * travel back as message strings in the error side of the Result.
 */
#include "lumeth/backend/document_text/docx_text.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "lumeth/base/unicode.h"

namespace lumeth::document_text {
namespace {

constexpr std::string_view kMainPart = "word/document.xml";
// Shared by several outcomes: a missing part, an encrypted one, one packed with an unsupported
// method, and a damaged header after the first entry.
constexpr std::string_view kNoMainPart = "No document.xml found in DOCX";

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// archive_read_open_fd leaves the descriptor open when the archive is freed, so it needs an owner
// of its own.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

std::string archive_message(archive* a) {
    // Null when libarchive has recorded no message, and a std::string must not be built from null.
    const char* text = archive_error_string(a);
    return text ? std::string(text) : std::string("unknown error");
}

bool unsupported_method(archive* a) {
    const char* text = archive_error_string(a);
    return text && std::string_view(text).find("Unsupported ZIP compression method") != std::string_view::npos;
}

}  // namespace

Result<std::string, std::string> extract_docx_text(const std::filesystem::path& path, std::size_t max_entry_bytes) {
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(fmt::format("Failed to open DOCX: {}", std::strerror(errno)));

    // Declared after the descriptor's owner, so it is destroyed first and the archive never
    // outlives its open file.
    ArchivePtr reader(archive_read_new());
    if (!reader) return std::unexpected(std::string("Failed to read DOCX as ZIP: out of memory"));
    // The central directory decides what the archive holds.
    archive_read_support_format_zip_seekable(reader.get());
    if (archive_read_open_fd(reader.get(), file.fd, 64 * 1024) != ARCHIVE_OK)
        return std::unexpected(fmt::format("Failed to read DOCX as ZIP: {}", archive_message(reader.get())));

    archive_entry* entry = nullptr;
    bool first = true;
    while (true) {
        const int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) return std::unexpected(std::string(kNoMainPart));
        // ARCHIVE_WARN still delivers a usable entry, so the search goes on.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            // Without a readable first entry the file is no ZIP archive we can read; later
            // a damaged header only hides the part.
            if (first) return std::unexpected(fmt::format("Failed to read DOCX as ZIP: {}", archive_message(reader.get())));
            return std::unexpected(std::string(kNoMainPart));
        }
        first = false;
        const char* name = archive_entry_pathname(entry);
        if (name && std::string_view(name) == kMainPart) break;
    }
    if (archive_entry_is_encrypted(entry)) return std::unexpected(std::string(kNoMainPart));

    std::string xml;
    std::array<char, 64 * 1024> buffer;
    while (true) {
        const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            // An unsupported method shows on the first read, before any byte has arrived; the part
            // then counts as absent.
            if (xml.empty() && unsupported_method(reader.get())) return std::unexpected(std::string(kNoMainPart));
            return std::unexpected(fmt::format("Failed to read document.xml: {}", archive_message(reader.get())));
        }
        // Checked before appending, so xml never grows past the limit. The count is of unpacked
        // bytes, so a small archive that expands hugely is stopped too.
        if (xml.size() + static_cast<std::size_t>(n) > max_entry_bytes)
            return std::unexpected(
                fmt::format("Failed to read document.xml: the part is larger than {} bytes uncompressed", max_entry_bytes));
        xml.append(buffer.data(), static_cast<std::size_t>(n));
    }
    // Done on the whole part, because one character may be split between two reads.
    if (!is_valid_utf8(xml))
        return std::unexpected(std::string("Failed to read document.xml: stream did not contain valid UTF-8"));
    return tidy_lines(scan_document_xml(xml));
}

// A two-state scan: text is kept only while capture is on. For
// <w:p><w:t>Hi</w:t></w:p><w:p><w:t>Yo</w:t></w:p> the second w:p adds the newline, giving
// "Hi\nYo".
std::string scan_document_xml(std::string_view xml) {
    std::string out;
    std::string pending;
    bool capture = false;
    std::size_t i = 0;
    while (i < xml.size()) {
        const char c = xml[i];
        if (c != '<') {
            // Only '<' and '>' matter, so walking bytes is walking characters here.
            if (capture) pending.push_back(c);
            ++i;
            continue;
        }
        // Text must reach out before the tag is handled, or a paragraph's newline would land ahead
        // of it.
        if (capture && !pending.empty()) {
            out += pending;
            pending.clear();
        }
        const std::size_t close = xml.find('>', i + 1);
        // A tag with no '>' swallows the rest of the input and ends the loop.
        const std::size_t end = close == std::string_view::npos ? xml.size() : close;
        const std::string_view tag = xml.substr(i + 1, end - i - 1);
        i = close == std::string_view::npos ? xml.size() : close + 1;

        if (char_count(tag) < 3) continue;
        // A prefix match, because the tag may carry attributes such as xml:space.
        if (tag.starts_with("w:t") && !tag.starts_with("w:t/")) {
            capture = true;
        } else if (tag == "/w:t") {
            capture = false;
        } else if (tag.starts_with("w:p") && !tag.starts_with("w:p/") && !tag.ends_with("/")) {
            // w:pPr matches the prefix as well; looking at the last character keeps it from adding
            // a second newline.
            if (!out.empty() && out.back() != '\n') out.push_back('\n');
        }
    }
    if (!pending.empty()) out += pending;
    return out;
}

std::string tidy_lines(std::string_view raw) {
    std::string out;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\n', start);
        if (end == std::string_view::npos) end = raw.size();
        std::string_view line = raw.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_white_space(line);
        if (!line.empty()) {
            if (!out.empty()) out.push_back('\n');
            out += line;
        }
        // On the last line end is raw.size(), so start passes the size and the loop stops.
        start = end + 1;
    }
    return out;
}

}  // namespace lumeth::document_text
