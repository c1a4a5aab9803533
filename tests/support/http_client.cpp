/*
 * Talks to a loopback HTTP server with blocking calls, either in whole exchanges or by reading a
 * server-sent event stream one event at a time. make_request builds the outgoing messages, except
 * for raw bytes, and from_beast turns parsed answers into plain responses. HttpConnection keeps
 * its socket and read buffer across calls, so several requests can share a connection. SseReader
 * sends its request and reads the head while being constructed; next() then carries undelivered
 * body bytes from one call to the next.
 */
#include <utility>

#include "support/http_client.h"

#include <limits>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace lumeth::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Moves the body out, so the Beast message is spent afterwards.
HttpResponse from_beast(bhttp::response<bhttp::string_body>& res) {
    HttpResponse out;
    out.status = res.result_int();
    for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = std::move(res.body());
    return out;
}

bhttp::request<bhttp::string_body> make_request(const std::string& method, const std::string& target,
                                                const std::string& body, const HeaderList& headers, bool keep_alive) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, "127.0.0.1");
    bool has_type = false;
    for (const auto& [k, v] : headers) {
        // insert appends where set would replace, so a header given twice is sent twice.
        req.insert(k, v);
        if (beast::iequals(k, "content-type")) has_type = true;
    }
    if (!body.empty() && !has_type) req.set(bhttp::field::content_type, "application/json");
    req.body() = body;
    // Adds the Content-Length. Methods that normally carry a body get it even when empty, as
    // Content-Length: 0, while a GET without a body goes out with none.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") req.prepare_payload();
    req.keep_alive(keep_alive);
    return req;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (beast::iequals(k, name)) return v;
    return std::nullopt;
}

Json HttpResponse::json() const {
    auto parsed = parse_json(body);
    return parsed ? *parsed : Json(nullptr);
}

struct HttpConnection::Impl {
    net::io_context ioc;
    beast::tcp_stream stream{ioc};
    // Keeps bytes read past the end of one response for the next read on the same connection.
    beast::flat_buffer buffer;
};

HttpConnection::HttpConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    // Without an error code argument this throws when nothing listens on the port.
    impl_->stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
}

HttpConnection::~HttpConnection() {
    // Collects the error so that the destructor does not throw when the peer has already gone.
    beast::error_code ec;
    impl_->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

// Reports the local socket's state only; a close by the peer does not show here.
bool HttpConnection::is_open() const { return impl_->stream.socket().is_open(); }

HttpResponse HttpConnection::request(const std::string& method, const std::string& target, const std::string& body,
                                     const HeaderList& headers) {
    auto req = make_request(method, target, body, headers, true);
    bhttp::write(impl_->stream, req);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD may announce a length but has no body, and without this the read would
    // wait for bytes that never come.
    parser.skip(method == "HEAD");
    bhttp::read(impl_->stream, impl_->buffer, parser);
    return from_beast(parser.get());
}

// Sends the bytes exactly as given, so a caller can try requests that make_request could not form.
HttpResponse HttpConnection::raw(const std::string& bytes) {
    net::write(impl_->stream, net::buffer(bytes));
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::read(impl_->stream, impl_->buffer, parser);
    return from_beast(parser.get());
}

HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body, const HeaderList& headers) {
    HttpConnection conn(port);
    return conn.request(method, target, body, headers);
}

struct SseReader::Impl {
    net::io_context ioc;
    tcp::socket socket{ioc};
    beast::flat_buffer buffer;
    // A buffer body hands over decoded bytes as they arrive, which a stream without an end needs;
    // a string body would be complete only at the end.
    bhttp::response_parser<bhttp::buffer_body> parser;
    std::string pending;  // decoded body bytes not yet split into events
    // Set at the end of the body or on a read error; events already in pending are still delivered
    // first.
    bool done = false;
};

SseReader::SseReader(std::uint16_t port, const std::string& target, const HeaderList& headers)
    : impl_(std::make_unique<Impl>()) {
    impl_->socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    auto req = make_request("GET", target, {}, headers, false);
    bhttp::write(impl_->socket, req);
    // The limit counts the whole body, so a long stream would run into the default.
    impl_->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Returns once the head is parsed, so status() and header() work at once. Body bytes that came
    // along stay in the buffer for next().
    bhttp::read_header(impl_->socket, impl_->buffer, impl_->parser);
}

SseReader::SseReader(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body, const HeaderList& headers)
    : impl_(std::make_unique<Impl>()) {
    impl_->socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    auto req = make_request(method, target, body, headers, false);
    bhttp::write(impl_->socket, req);
    impl_->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::read_header(impl_->socket, impl_->buffer, impl_->parser);
}

SseReader::~SseReader() { close(); }

void SseReader::close() {
    // Errors are ignored, which lets the destructor call this again after an explicit close.
    beast::error_code ec;
    impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
    impl_->socket.close(ec);
}

unsigned SseReader::status() const { return impl_->parser.get().result_int(); }

std::optional<std::string> SseReader::header(std::string_view name) const {
    auto it = impl_->parser.get().find(name);
    if (it == impl_->parser.get().end()) return std::nullopt;
    return std::string(it->value());
}

// Empty means either that the time ran out or that the stream ended without another full event.
std::optional<SseEvent> SseReader::next(std::chrono::milliseconds timeout) {
    // Fixed once, so comments and partial events do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // An event ends with a blank line.
        auto end = impl_->pending.find("\n\n");
        if (end != std::string::npos) {
            std::string block = impl_->pending.substr(0, end);
            impl_->pending.erase(0, end + 2);
            SseEvent ev;
            bool any = false;
            std::size_t start = 0;
            while (start <= block.size()) {
                auto nl = block.find('\n', start);
                std::string line = block.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
                if (line.rfind("event:", 0) == 0) {
                    // Skips the six characters of the field name and at most one space: "event: x"
                    // and "event:x" both give "x".
                    ev.event = line.substr(line.size() > 6 && line[6] == ' ' ? 7 : 6);
                    any = true;
                } else if (line.rfind("data:", 0) == 0) {
                    // Several data lines form one value: "data: a" followed by "data: b" gives a
                    // and b with a newline between them.
                    if (any && !ev.data.empty()) ev.data += '\n';
                    ev.data += line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
                    any = true;
                }
                if (nl == std::string::npos) break;
                start = nl + 1;
            }
            if (any) return ev;
            continue;  // a comment
        }
        if (impl_->done || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Wait for readable bytes up to the deadline, then parse what arrived.
        impl_->socket.non_blocking(false);
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{impl_->socket.native_handle(), POLLIN, 0};
        // Bytes already in the buffer are invisible to poll, so it is asked only when the buffer
        // is empty. The time is kept at zero or above because a negative one would wait forever.
        if (impl_->buffer.size() == 0 && ::poll(&pfd, 1, static_cast<int>(std::max<long>(remaining.count(), 0))) <= 0)
            return std::nullopt;
        char chunk[8192];
        impl_->parser.get().body().data = chunk;
        impl_->parser.get().body().size = sizeof chunk;
        beast::error_code ec;
        bhttp::read_some(impl_->socket, impl_->buffer, impl_->parser, ec);
        // This code only says that the chunk array is full, so reading goes on in the next round.
        if (ec == bhttp::error::need_buffer) ec = {};
        // The parser leaves the unused room in size: if 8000 of 8192 remain, 192 bytes were
        // decoded.
        impl_->pending.append(chunk, sizeof chunk - impl_->parser.get().body().size);
        if (ec || impl_->parser.is_done()) impl_->done = true;
    }
}

}  // namespace lumeth::testing
