// Stored files of the file store (the data/files directory of the application data):
// resolving a path remembered in the database to the real file inside the store (and
// refusing anything that leads outside it), and reading a stored text file as normalised
// text with its language. Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "lumeth/base/result.h"

namespace lumeth::indexing {

inline constexpr std::size_t kMaxStoredTextBytes = 5 * 1024 * 1024;  // the rest of a file is never read
inline constexpr std::size_t kMaxStoredTextChars = 200'000;          // characters kept of the text
inline constexpr std::size_t kStoredTextReadBuffer = 16 * 1024;

struct StoredPathError {
    enum class Kind { NotFound, BadRequest };
    Kind kind;
    std::string message;  // "File not found" or "Stored file path escapes storage root"
};

// The file store root for a configured directory: the directory itself when it is
// absolute, else the current directory joined with it ("." when that cannot be read).
std::filesystem::path file_store_root(std::string_view files_dir);

// The canonical absolute path of the stored file. A stored path is absolute, or relative
// to the store, optionally starting with "./data/files" or "data/files" (whole
// components). A missing file or root is NotFound "File not found"; a path that leads
// outside the store (through "..", a symbolic link or an absolute form) is BadRequest
// "Stored file path escapes storage root".
Result<std::filesystem::path, StoredPathError> resolve_stored_file_path(std::string_view files_dir,
                                                                        std::string_view stored_path);

struct StoredText {
    std::string text;           // normalised, at most kMaxStoredTextChars characters
    std::string language_code;  // two letters
};
struct NotText {};    // the MIME type is not a text type; the file was not opened
struct EmptyText {};  // nothing but white space after normalisation
struct ReadFailed {
    std::string message;  // "Failed to open file: ..." or "Failed to read file: ..."
};
using StoredTextOutcome = std::variant<StoredText, NotText, EmptyText, ReadFailed>;

// Reads a stored file whose MIME type starts with "text/" or is exactly
// "application/json" (compared byte for byte): at most kMaxStoredTextBytes bytes, invalid
// UTF-8 replaced by U+FFFD, byte order marks removed, CR LF and lone CR turned into LF,
// white space trimmed, cut to kMaxStoredTextChars characters, and its language detected.
StoredTextOutcome read_stored_text_file(const std::filesystem::path& path, std::string_view mime_type);

}  // namespace lumeth::indexing
