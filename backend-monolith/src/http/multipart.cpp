/*
 * Parses a multipart/form-data body that arrives in chunks of any size. feed appends to buffer_
 * and process runs a state machine from preamble through boundary, headers and body, until it
 * needs more bytes or meets the closing boundary. Part data stays in memory or goes to a file in a
 * temporary directory that belongs to the form. Call feed until the input ends, then finish, which
 * hands over the form only if the closing boundary was seen.
 */
#include "lumeth/backend/http/multipart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "lumeth/base/unicode.h"

namespace lumeth::http {
namespace {

constexpr std::size_t kMaxHeaderBlock = 16 * 1024;
// Shared by open_part_file and clear_multipart_spool: directories made under another prefix would
// not be found by the cleanup.
constexpr std::string_view kSpoolPrefix = "lumeth-upload-";

MultipartError malformed(std::string message) { return {MultipartError::Kind::Malformed, std::move(message)}; }
// Reads errno, so it must be called right after the failed call, before another one can change it.
MultipartError storage(std::string_view what) {
    return {MultipartError::Kind::Storage, std::string(what) + ": " + std::strerror(errno)};
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Reads `name=value` parameters after the first ';' (values may be quoted).
std::optional<std::string> header_param(std::string_view value, std::string_view name) {
    // The text before the first ';' is the main value and is passed over. No ';' at all means no
    // parameters.
    std::size_t pos = value.find(';');
    while (pos != std::string_view::npos) {
        ++pos;
        std::size_t eq = value.find('=', pos);
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view key = trim_ows(value.substr(pos, eq - pos));
        std::size_t i = eq + 1;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        std::string v;
        // Quoted values are read character by character, so name="a;b" gives a;b instead of ending
        // at the inner ';'.
        if (i < value.size() && value[i] == '"') {
            ++i;
            while (i < value.size() && value[i] != '"') {
                // A backslash makes the next character literal, so an escaped quote does not close
                // the value.
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                v += value[i++];
            }
            if (i < value.size()) ++i;  // closing quote
            pos = value.find(';', i);
        } else {
            std::size_t end = value.find(';', i);
            v = std::string(trim_ows(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
            pos = end;
        }
        if (ascii_iequals(key, name)) return v;
    }
    return std::nullopt;
}

}  // namespace

// Removes upload directories left in the spool directory and leaves other entries alone. Run it
// before uploads start, as the directory of one in progress matches the prefix too.
void clear_multipart_spool(const std::filesystem::path& spool_dir) {
    if (spool_dir.empty()) return;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(spool_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(kSpoolPrefix)) continue;
        // Kept apart from ec, so one entry that cannot be removed does not stop the loop.
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

bool is_multipart_form(std::string_view content_type) {
    auto semi = content_type.find(';');
    return ascii_iequals(trim_ows(content_type.substr(0, semi)), "multipart/form-data");
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    if (!is_multipart_form(content_type)) return std::nullopt;
    auto b = header_param(content_type, "boundary");
    // An empty or over 200 byte boundary counts as none, which also bounds the delimiter and the
    // tail kept while searching for it.
    if (!b || b->empty() || b->size() > 200) return std::nullopt;
    return b;
}

// The delimiter includes the line end before the dashes, because that line end belongs to the
// boundary and not to the part's data. Seeding the buffer with "\r\n" lets a body that starts with
// "--X" match at position 0.
MultipartReader::MultipartReader(std::string boundary, std::filesystem::path spool_dir)
    : delimiter_("\r\n--" + boundary), spool_dir_(std::move(spool_dir)) {
    // The first boundary may open the body without a preceding line end.
    buffer_ = "\r\n";
}

MultipartReader::~MultipartReader() {
    // A file is still open here if the upload stopped inside a part. It is closed before the
    // members are destroyed, form_ and its directory among them.
    if (file_) std::fclose(file_);
}

Result<void, MultipartError> MultipartReader::feed(std::string_view data) {
    if (state_ == State::Done) return {};  // epilogue is ignored
    buffer_.append(data);
    return process();
}

// Each plain return leaves the unread tail in buffer_, and the next feed resumes in the same
// state. A break means the state changed and the buffer may already hold enough for the next step.
Result<void, MultipartError> MultipartReader::process() {
    while (true) {
        switch (state_) {
            case State::Preamble: {
                auto pos = buffer_.find(delimiter_);
                if (pos == std::string::npos) {
                    // Keep only what could still begin a delimiter.
                    if (buffer_.size() > delimiter_.size()) buffer_.erase(0, buffer_.size() - delimiter_.size());
                    return {};
                }
                buffer_.erase(0, pos + delimiter_.size());
                state_ = State::AfterBoundary;
                break;
            }
            case State::AfterBoundary: {
                // Two bytes are needed to tell the closing "--" from a line end.
                if (buffer_.size() < 2) return {};
                if (buffer_.compare(0, 2, "--") == 0) {
                    state_ = State::Done;
                    buffer_.clear();
                    return {};
                }
                // Transport padding (blanks) may follow a boundary before its line end.
                std::size_t i = 0;
                while (i < buffer_.size() && (buffer_[i] == ' ' || buffer_[i] == '\t')) ++i;
                if (buffer_.size() < i + 2) return {};
                if (buffer_.compare(i, 2, "\r\n") != 0) return std::unexpected(malformed("malformed boundary line"));
                buffer_.erase(0, i + 2);
                state_ = State::Headers;
                break;
            }
            case State::Headers: {
                auto end = buffer_.find("\r\n\r\n");
                if (end == std::string::npos) {
                    // Bounds how much is buffered while the blank line that ends the headers has
                    // not come.
                    if (buffer_.size() > kMaxHeaderBlock)
                        return std::unexpected(MultipartError{MultipartError::Kind::TooLarge, "part headers too large"});
                    return {};
                }
                // The view points into buffer_, so the erase must wait until start_part has copied
                // what it needs.
                TRY(start_part(std::string_view(buffer_).substr(0, end)));
                buffer_.erase(0, end + 4);
                state_ = State::Body;
                break;
            }
            case State::Body: {
                auto pos = buffer_.find(delimiter_);
                if (pos == std::string::npos) {
                    // Everything but a possible partial delimiter at the end is part data.
                    std::size_t keep = std::min(buffer_.size(), delimiter_.size() - 1);
                    // With the 5 byte delimiter "\r\n--X", the last 4 bytes may be its start and
                    // are held back: from 10 buffered bytes, 6 are written.
                    std::size_t take = buffer_.size() - keep;
                    if (take > 0) {
                        TRY(write_data(std::string_view(buffer_).substr(0, take)));
                        buffer_.erase(0, take);
                    }
                    return {};
                }
                // The data ends where the delimiter begins. It must be written before end_part
                // closes the part and before the erase drops the bytes.
                TRY(write_data(std::string_view(buffer_).substr(0, pos)));
                TRY(end_part());
                buffer_.erase(0, pos + delimiter_.size());
                state_ = State::AfterBoundary;
                break;
            }
            case State::Done:
                buffer_.clear();
                return {};
        }
    }
}

// Reads the header lines of one part into current_, ignoring headers other than the two it knows,
// and decides whether the part is skipped, kept in memory or written to a file.
Result<void, MultipartError> MultipartReader::start_part(std::string_view block) {
    current_ = FormPart{};
    std::optional<std::string> name;
    std::size_t start = 0;
    while (start <= block.size()) {
        std::size_t end = block.find("\r\n", start);
        std::string_view line = block.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view header = trim_ows(line.substr(0, colon));
            std::string_view value = trim_ows(line.substr(colon + 1));
            if (ascii_iequals(header, "content-disposition")) {
                name = header_param(value, "name");
                current_.filename = header_param(value, "filename");
            } else if (ascii_iequals(header, "content-type")) {
                current_.content_type = std::string(value);
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 2;
    }
    // A part without a name (or without a Content-Disposition) belongs to no field.
    skipping_ = !name;
    if (skipping_) return {};
    current_.name = std::move(*name);
    // The presence of a filename decides, even an empty one, so such a part gets its file at once,
    // whatever its size.
    if (current_.filename) return open_part_file();
    return {};
}

Result<void, MultipartError> MultipartReader::open_part_file() {
    // The directory is made for the first file and reused by later parts of the same form.
    if (form_.temp_dir.empty()) {
        std::filesystem::path root = spool_dir_;
        if (root.empty()) {
            std::error_code ec;
            root = std::filesystem::temp_directory_path(ec);
            if (ec) return std::unexpected(MultipartError{MultipartError::Kind::Storage,
                                                          "cannot find the temporary directory: " + ec.message()});
        } else {
            std::error_code ec;
            std::filesystem::create_directories(root, ec);
            if (ec) return std::unexpected(MultipartError{MultipartError::Kind::Storage,
                                                          "cannot create the upload directory: " + ec.message()});
        }
        std::string pattern = (root / (std::string(kSpoolPrefix) + "XXXXXX")).string();
        // mkdtemp replaces the X characters in place with a unique ending, so pattern must be
        // writable and afterwards holds the real path.
        if (!mkdtemp(pattern.data())) return std::unexpected(storage("cannot create a temporary directory"));
        // From here the form owns the directory, and its destructor removes it with its files,
        // also when the upload fails later.
        form_.temp_dir = pattern;
    }
    // Named by a counter, not by the client's filename, so equal names do not collide and path
    // characters in them have no effect.
    auto path = form_.temp_dir / ("part-" + std::to_string(file_counter_++));
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return std::unexpected(storage("cannot create a temporary file"));
    current_.file = path;
    return {};
}

Result<void, MultipartError> MultipartReader::write_data(std::string_view data) {
    if (data.empty() || skipping_) return {};
    // Counted before the limit test, so the chunk at hand is included and a part moves to a file
    // before its memory use passes the limit.
    current_.size += data.size();
    if (!file_ && current_.size > kMaxInMemoryPartBytes) {
        // Too large to keep in memory: what came so far moves to a file with the rest.
        TRY(open_part_file());
        // The held bytes must go to the file before the new chunk below, or the content would be
        // out of order.
        std::string held = std::move(current_.data);
        current_.data.clear();
        if (!held.empty() && std::fwrite(held.data(), 1, held.size(), file_) != held.size())
            return std::unexpected(storage("cannot write a temporary file"));
    }
    if (file_) {
        if (std::fwrite(data.data(), 1, data.size(), file_) != data.size())
            return std::unexpected(storage("cannot write a temporary file"));
    } else {
        current_.data.append(data);
    }
    return {};
}

Result<void, MultipartError> MultipartReader::end_part() {
    // A skipped part adds nothing to the form; the flag is reset for the next one.
    if (skipping_) {
        skipping_ = false;
        current_ = FormPart{};
        return {};
    }
    if (file_) {
        // fclose flushes buffered bytes and can fail on a full disk, so its result counts as a
        // write error.
        bool ok = std::fclose(file_) == 0;
        // Cleared before the error return, so the destructor does not close the file twice and the
        // next part does not write to it.
        file_ = nullptr;
        if (!ok) return std::unexpected(storage("cannot write a temporary file"));
    }
    form_.parts.push_back(std::move(current_));
    current_ = FormPart{};
    return {};
}

Result<MultipartForm, MultipartError> MultipartReader::finish() {
    // Input that ends before the closing boundary is an error, even if complete parts were read.
    if (state_ != State::Done) return std::unexpected(malformed("incomplete multipart body"));
    // Moves the parts and the temporary directory to the caller, so call it once, after the last
    // feed.
    return std::move(form_);
}

}  // namespace lumeth::http
