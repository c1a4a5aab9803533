/*
 * Holds the behaviour of the HTTP message types: method names, header fields, request lookups,
 * form cleanup, server-sent events and the ready-made responses. The Response builders only fill
 * in a value; a body, a stream producer or a file path is stored for whoever sends it. The
 * StreamWriter helpers format a complete event and pass it to write() in one call.
 */
#include "lumeth/backend/http/message.h"

#include <algorithm>

#include "lumeth/base/unicode.h"

namespace lumeth::http {

std::string_view method_name(Method m) {
    switch (m) {
        case Method::Get: return "GET";
        case Method::Head: return "HEAD";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Patch: return "PATCH";
        case Method::Delete: return "DELETE";
        case Method::Options: return "OPTIONS";
        default: return "OTHER";
    }
}

// Matching is case-sensitive, so "get" gives Other, as does a method outside the list.
Method parse_method(std::string_view name) {
    if (name == "GET") return Method::Get;
    if (name == "HEAD") return Method::Head;
    if (name == "POST") return Method::Post;
    if (name == "PUT") return Method::Put;
    if (name == "PATCH") return Method::Patch;
    if (name == "DELETE") return Method::Delete;
    if (name == "OPTIONS") return Method::Options;
    return Method::Other;
}

void Headers::set(std::string name, std::string value) {
    // Drops each field of that name in any letter case, so set replaces rather than adds. It must
    // run before name is moved from.
    remove(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return ascii_iequals(f.first, name); });
}

// Returns the first match as a view into the stored value, which is valid only until the headers
// change.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : fields_)
        if (ascii_iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

MultipartForm::~MultipartForm() {
    if (!temp_dir.empty()) {
        std::error_code ec;
        // The error_code overload reports failure without throwing a filesystem error, which would
        // end the program if it left a destructor.
        std::filesystem::remove_all(temp_dir, ec);
    }
}

const FormPart* MultipartForm::find(std::string_view name) const {
    // Searched from the back, so the last of several parts with one name wins. The pointer refers
    // into parts and is lost if that vector changes.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        if (it->name == name) return &*it;
    return nullptr;
}

const std::string& Request::param(const std::string& name) const {
    // Static, so the reference returned for a missing parameter outlives the call. A missing and
    // an empty parameter look alike to the caller.
    static const std::string empty;
    auto it = params.find(name);
    return it == params.end() ? empty : it->second;
}

const std::string& Request::user_id() const {
    static const std::string empty;
    // Without claims the id is empty, so callers must treat empty as not signed in.
    return claims ? claims->sub : empty;
}

namespace {

// Splits `data` into lines at "\r\n", "\n" or "\r".
template <typename Fn>
void for_each_line(std::string_view data, Fn fn) {
    std::size_t start = 0;
    while (true) {
        std::size_t end = data.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            // Runs for the rest even when it is empty: "" gives one empty line, and "a\n" gives
            // "a" and "".
            fn(data.substr(start));
            return;
        }
        fn(data.substr(start, end - start));
        // Takes "\r\n" as one line end; otherwise it would give an extra empty line.
        if (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ++end;
        start = end + 1;
    }
}

void append_data_lines(std::string& out, std::string_view data) {
    for_each_line(data, [&](std::string_view line) {
        // Each line needs its own prefix, since a bare line break would end the field: "a\nb"
        // becomes "data: a\ndata: b\n".
        out += "data: ";
        out += line;
        out += '\n';
    });
}

}  // namespace

std::string format_sse_event(std::string_view name, std::string_view data, bool data_first) {
    std::string out;
    if (data_first) {
        append_data_lines(out, data);
        if (!name.empty()) out.append("event: ").append(name).append("\n");
    } else {
        if (!name.empty()) out.append("event: ").append(name).append("\n");
        append_data_lines(out, data);
    }
    // The blank line is what makes the client dispatch the event.
    out += '\n';
    return out;
}

bool StreamWriter::event(std::string_view name, std::string_view data) { return write(format_sse_event(name, data)); }
bool StreamWriter::data(std::string_view data) { return write(format_sse_event({}, data)); }
bool StreamWriter::data_then_event(std::string_view data, std::string_view name) {
    return write(format_sse_event(name, data, true));
}
bool StreamWriter::comment(std::string_view text) {
    std::string out;
    for_each_line(text, [&](std::string_view line) {
        out += ':';
        out += line;
        out += '\n';
    });
    out += '\n';
    return write(out);
}

Response Response::json(const Json& value, unsigned status) { return json_text(dump_json(value), status); }

Response Response::json_text(std::string text, unsigned status) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "application/json");
    r.body = std::move(text);
    return r;
}

Response Response::text(unsigned status, std::string text) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "text/plain; charset=utf-8");
    r.body = std::move(text);
    return r;
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::sse(std::function<void(StreamWriter&)> producer) {
    Response r;
    r.status = 200;
    r.headers.set("content-type", "text/event-stream");
    r.headers.set("cache-control", "no-cache");
    // The producer is stored, not run, so whatever it captures must live until the response is
    // streamed.
    r.stream = std::move(producer);
    return r;
}

Response Response::temporary_file(std::filesystem::path path, std::string content_type, unsigned status) {
    Response r;
    r.status = status;
    r.headers.set("content-type", std::move(content_type));
    // A shared_ptr calls its deleter even for a null pointer, so the file is removed when the last
    // copy of the response's handle goes. The path is captured by copy because the original is
    // moved into r.file below.
    r.file_cleanup = std::shared_ptr<void>(nullptr, [path](void*) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    });
    r.file = std::move(path);
    return r;
}

}  // namespace lumeth::http
