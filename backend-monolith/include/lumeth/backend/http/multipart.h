// A streaming multipart/form-data reader (RFC 7578): fed the body piece by piece, it
// writes parts that carry a file name to temporary files and keeps the other parts in
// memory. One reader per request; not shared between threads.
#pragma once

#include <cstdio>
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

class MultipartReader {
public:
    explicit MultipartReader(std::string boundary);
    ~MultipartReader();
    MultipartReader(const MultipartReader&) = delete;
    MultipartReader& operator=(const MultipartReader&) = delete;

    // Consumes the next piece of the body.
    Result<void, std::string> feed(std::string_view data);
    // Ends the body; fails when the closing boundary was not seen.
    Result<MultipartForm, std::string> finish();

private:
    enum class State { Preamble, AfterBoundary, Headers, Body, Done };
    Result<void, std::string> process();
    Result<void, std::string> start_part(std::string_view header_block);
    Result<void, std::string> write_data(std::string_view data);
    Result<void, std::string> end_part();

    std::string delimiter_;  // "\r\n--" + boundary
    std::string buffer_;
    State state_ = State::Preamble;
    MultipartForm form_;
    FormPart current_;
    std::FILE* file_ = nullptr;
    int file_counter_ = 0;
};

}  // namespace lumeth::http
