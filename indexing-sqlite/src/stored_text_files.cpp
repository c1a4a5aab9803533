/*
 * Maps the path recorded for a stored file to its real location under the storage root, and reads
 * a file as clean text with a detected language. Resolving compares canonical paths, so links and
 * dot-dot parts are followed before the root check. Reading takes its path as given and makes no
 * such check, so a stored path has to be resolved first.
 */
#include "lumeth/indexing/stored_text_files.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "lumeth/domain/indexing/language.h"
#include "lumeth/base/unicode.h"

namespace lumeth::indexing {
namespace {

namespace fs = std::filesystem;

StoredPathError not_found() { return {StoredPathError::Kind::NotFound, "File not found"}; }

// `path` without a leading "./data/files" or "data/files" (compared by whole components).
fs::path strip_store_prefix(const fs::path& path) {
    for (const char* text : {"./data/files", "data/files"}) {
        const fs::path prefix(text);
        auto p = path.begin();
        auto q = prefix.begin();
        while (q != prefix.end() && p != path.end() && *p == *q) {
            ++p;
            ++q;
        }
        // A partly matched prefix strips nothing. For data/files/a/b.txt the first prefix fails at
        // its dot and the second matches, leaving a/b.txt, while data/files2/x comes back
        // unchanged.
        if (q != prefix.end()) continue;
        fs::path rest;
        for (; p != path.end(); ++p) rest /= *p;
        return rest;
    }
    return path;
}

// Compares whole components, so /srv/files2 is not inside /srv/files; the root itself does count
// as inside. Both paths must be canonical, since a dot-dot part would be compared as an ordinary
// name.
bool lies_inside(const fs::path& root, const fs::path& candidate) {
    auto r = root.begin();
    auto c = candidate.begin();
    for (; r != root.end(); ++r, ++c) {
        if (c == candidate.end() || *r != *c) return false;
    }
    return true;
}

// Removes U+FEFF and turns CR LF and lone CR into LF.
std::string normalise_text(std::string_view text) {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, kBom.size(), kBom) == 0) {
            i += kBom.size();
            continue;
        }
        if (text[i] == '\r') {
            out += '\n';
            // A CR LF pair is consumed as one line end, so CR CR LF yields two LFs, not three.
            i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        out += text[i++];
    }
    return out;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// A relative directory is joined to the working directory at the time of the call, so the result
// changes if the process moves. When that directory cannot be read, the path stays relative.
fs::path file_store_root(std::string_view files_dir) {
    fs::path dir{std::string(files_dir)};
    if (!files_dir.empty() && files_dir.front() == '/') return dir;
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return fs::path(".") / dir;
    return cwd / dir;
}

Result<fs::path, StoredPathError> resolve_stored_file_path(std::string_view files_dir, std::string_view stored_path) {
    const fs::path root = file_store_root(files_dir);
    std::error_code ec;
    // Canonical paths need an existing target, so a missing root is reported as a missing file.
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(not_found());
    fs::path candidate;
    if (!stored_path.empty() && stored_path.front() == '/')
        candidate = fs::path(std::string(stored_path));
    else
        candidate = root / strip_store_prefix(fs::path(std::string(stored_path)));
    // Following links here is what lets the next check reject a link inside the root that leads
    // outside it. An absolute stored path passes through the same check.
    const fs::path canonical = fs::canonical(candidate, ec);
    if (ec) return std::unexpected(not_found());
    if (!lies_inside(canonical_root, canonical))
        return std::unexpected(
            StoredPathError{StoredPathError::Kind::BadRequest, "Stored file path escapes storage root"});
    return canonical;
}

StoredTextOutcome read_stored_text_file(const fs::path& path, std::string_view mime_type) {
    if (!mime_type.starts_with("text/") && mime_type != "application/json") return NotText{};
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return ReadFailed{fmt::format("Failed to open file: {}", std::strerror(errno))};
    std::string bytes;
    std::string buffer(kStoredTextReadBuffer, '\0');
    while (bytes.size() < kMaxStoredTextBytes) {
        // The last request shrinks to the space left, so the limit is never exceeded; a longer
        // file is cut, not refused.
        const std::size_t want = std::min(buffer.size(), kMaxStoredTextBytes - bytes.size());
        const std::size_t got = std::fread(buffer.data(), 1, want, file.get());
        bytes.append(buffer.data(), got);
        // A short read means either end of file or an error, and only ferror tells them apart.
        if (got < want) {
            if (std::ferror(file.get()))
                return ReadFailed{fmt::format("Failed to read file: {}", std::strerror(errno))};
            break;
        }
    }
    // Trimming comes before the character limit, so leading blanks do not use it up. The language
    // is detected on the text as cut, the same text that is returned.
    const std::string normalised = normalise_text(sanitize_utf8(bytes));
    const auto trimmed = trim_white_space(normalised);
    if (trimmed.empty()) return EmptyText{};
    std::string text(take_chars(trimmed, kMaxStoredTextChars));
    std::string language(detect_language(text));
    return StoredText{std::move(text), std::move(language)};
}

}  // namespace lumeth::indexing
