// A streaming multipart/form-data reader (RFC 7578): fed the body piece by piece, it
// writes parts that carry a file name, and parts that outgrow kMaxInMemoryPartBytes, to
// temporary files in a directory of their own under the spool directory, and keeps the
// other parts in memory, so memory stays small whatever the body's size. Parts without a
// name are skipped. One reader per request; not shared between threads.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lumeth/backend/http/message.h"
#include "lumeth/base/result.h"

namespace lumeth::http {

// The boundary parameter of a multipart/form-data content type, or none when the type is
// not multipart/form-data or has no usable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);
bool is_multipart_form(std::string_view content_type);

// Removes what readers of an earlier process left in `spool_dir` (their directories
// survive a crash). Call at start-up, before any reader runs; errors are ignored.
void clear_multipart_spool(const std::filesystem::path& spool_dir);

class MultipartReader {
public:
    // `spool_dir` holds the temporary files (created when missing); empty: the system's
    // temporary directory.
    explicit MultipartReader(std::string boundary, std::filesystem::path spool_dir = {});
    ~MultipartReader();
    MultipartReader(const MultipartReader&) = delete;
    MultipartReader& operator=(const MultipartReader&) = delete;

    // Consumes the next piece of the body.
    Result<void, MultipartError> feed(std::string_view data);
    // Ends the body; fails when the closing boundary was not seen.
    Result<MultipartForm, MultipartError> finish();

private:
    enum class State { Preamble, AfterBoundary, Headers, Body, Done };
    Result<void, MultipartError> process();
    Result<void, MultipartError> start_part(std::string_view header_block);
    Result<void, MultipartError> open_part_file();
    Result<void, MultipartError> write_data(std::string_view data);
    Result<void, MultipartError> end_part();

    std::string delimiter_;  // "\r\n--" + boundary
    std::filesystem::path spool_dir_;
    std::string buffer_;
    State state_ = State::Preamble;
    MultipartForm form_;
    FormPart current_;
    bool skipping_ = false;  // the current part has no name: its bytes are dropped
    std::FILE* file_ = nullptr;
    int file_counter_ = 0;
};

}  // namespace lumeth::http
