// Requests and responses as handlers see them. A Request carries the raw target, the
// headers in arrival order, the percent-decoded path parameters of the matched route, the
// verified claims of protected routes, and the body (buffered, or a multipart form whose
// file parts lie in temporary files). A Response is buffered, a file, or a stream whose
// producer writes to a StreamWriter on a worker thread while the connection sends.
// Values are used by one request at a time; StreamWriter is safe to call from the
// producer's thread while the connection runs elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumeth/backend/services/token_claims.h"
#include "lumeth/base/json.h"

namespace lumeth::http {

enum class Method { Get, Head, Post, Put, Patch, Delete, Options, Other };
std::string_view method_name(Method m);
Method parse_method(std::string_view name);

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
public:
    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    // Replaces every field of that name by one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    // The first value of `name`.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

using lumeth::Claims;  // the verified bearer-token claims

// One named part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;  // the part's own header, as sent
    // Parts with a file name, and parts that outgrow kMaxInMemoryPartBytes, are written to
    // `file` (deleted with the form); the others are in `data`.
    std::string data;
    std::optional<std::filesystem::path> file;
    std::uint64_t size = 0;  // bytes of the part, wherever they are
};

// A part without a file name is kept in memory up to this size.
inline constexpr std::uint64_t kMaxInMemoryPartBytes = 1'048'576;

struct MultipartForm {
    std::vector<FormPart> parts;     // named parts in arrival order (unnamed ones are skipped)
    std::filesystem::path temp_dir;  // removed with the form
    MultipartForm() = default;
    MultipartForm(MultipartForm&&) = default;
    MultipartForm& operator=(MultipartForm&&) = default;
    ~MultipartForm();
    // The last part of that name: a field sent twice keeps its last value.
    const FormPart* find(std::string_view name) const;
};

// Why a multipart body could not be read: a malformed stream, a size limit hit, or a
// temporary file that could not be created or written.
struct MultipartError {
    enum class Kind { Malformed, TooLarge, Storage };
    Kind kind = Kind::Malformed;
    std::string message;
};

struct Request {
    Method method = Method::Get;
    std::string method_text;
    std::string target;  // as received
    std::string path;    // target before '?', still percent-encoded
    std::string query;   // after '?', without it
    Headers headers;
    std::map<std::string, std::string> params;  // decoded path parameters of the matched route
    std::optional<Claims> claims;               // set by the bearer-token check
    std::string body;                           // buffered bodies
    // Multipart bodies: the form, or the error met while reading it (a body over the
    // route's limit included). Set only for multipart/form-data requests.
    std::optional<Result<MultipartForm, MultipartError>> multipart;
    // Requested to stop when the client has gone away.
    std::stop_token stop;

    const std::string& param(const std::string& name) const;
    // The caller's user id (the "sub" claim); empty on public routes.
    const std::string& user_id() const;
};

// Writes the body of a streaming response. Each call blocks until the bytes are handed to
// the socket; it returns false once the client has gone (then the producer should stop).
class StreamWriter {
public:
    virtual ~StreamWriter() = default;
    virtual bool write(std::string_view bytes) = 0;
    virtual std::stop_token stop_token() const = 0;
    bool closed() const { return stop_token().stop_requested(); }

    // Server-sent events. Data is split on line ends into "data:" lines.
    bool event(std::string_view name, std::string_view data);
    bool data(std::string_view data);
    // "data: ..." before "event: ..." (the order the job stream uses).
    bool data_then_event(std::string_view data, std::string_view name);
    bool comment(std::string_view text);
};

// Formats one server-sent event (the text written by StreamWriter::event).
std::string format_sse_event(std::string_view name, std::string_view data, bool data_first = false);

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // Streaming: when set, the head is sent and then the producer writes the body.
    std::function<void(StreamWriter&)> stream;
    // File body: the file is sent as the body (head from `headers`).
    std::optional<std::filesystem::path> file;
    // Set for a file made for this one answer: the file is removed when the last copy of
    // the response is gone, whether it was sent, cut short or never sent.
    std::shared_ptr<void> file_cleanup;

    static Response json(const Json& value, unsigned status = 200);
    static Response json_text(std::string text, unsigned status = 200);
    static Response text(unsigned status, std::string text);  // text/plain; charset=utf-8
    static Response empty(unsigned status);
    // text/event-stream, Cache-Control: no-cache, body written by `producer`.
    static Response sse(std::function<void(StreamWriter&)> producer);
    // A file made for this answer, sent as the body and then removed.
    static Response temporary_file(std::filesystem::path path, std::string content_type, unsigned status = 200);

    Response& header(std::string name, std::string value) {
        headers.set(std::move(name), std::move(value));
        return *this;
    }
};

}  // namespace lumeth::http
