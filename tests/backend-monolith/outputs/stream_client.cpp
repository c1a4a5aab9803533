/*
 * Drives one HTTP response over a blocking loopback socket and keeps all decoded body bytes in one
 * growing string. The constructor sends the POST and returns once the response head is parsed, so
 * status and headers are ready at once. The two read loops then call a single-step read until
 * their condition holds, the deadline passes or the stream ends. Each step waits in poll first,
 * which is how a blocking socket gets a time limit. The flags `ended` and `closed` stop further
 * reads, and the body received so far stays available after either is set.
 */
#include "stream_client.h"

#include <poll.h>

#include <limits>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>

namespace lumeth::outputs_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

struct StreamClient::Impl {
    net::io_context ioc;
    net::ip::tcp::socket socket{ioc};
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    std::string body;
    bool ended = false;
    bool closed = false;

    // One read of what is there (waiting at most `wait`); false when nothing came.
    bool read_some(std::chrono::milliseconds wait) {
        // A closed socket must not be polled or read again, so both flags are checked before
        // anything else.
        if (ended || closed) return false;
        // The message can be complete already when the head was parsed, for example with an empty
        // body; waiting for more bytes would then only use up the timeout.
        if (parser.is_done()) {
            ended = true;
            return false;
        }
        pollfd pfd{socket.native_handle(), POLLIN, 0};
        // Bytes already in the buffer have left the socket, so poll would not report them; the
        // wait is skipped while any remain.
        if (buffer.size() == 0 && ::poll(&pfd, 1, static_cast<int>(std::max<long>(wait.count(), 0))) <= 0) return false;
        char chunk[8192];
        // The parser writes decoded bytes into `chunk` and lowers `size` to the room left. With
        // 8092 left of 8192, 100 bytes are appended.
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        beast::error_code ec;
        bhttp::read_some(socket, buffer, parser, ec);
        body.append(chunk, sizeof chunk - parser.get().body().size);
        // need_buffer only says that the chunk is full; the next call offers a fresh one. Other
        // errors end the stream, just as a complete message does.
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec || parser.is_done()) ended = true;
        return true;
    }
};

StreamClient::StreamClient(std::uint16_t port, const std::string& target, const std::string& body,
                           const std::string& token)
    : impl_(std::make_unique<Impl>()) {
    impl_->socket.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::authorization, "Bearer " + token);
    req.set(bhttp::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    bhttp::write(impl_->socket, req);
    // The parser's default limit would cut off a long stream, so it is raised before the head is
    // read.
    impl_->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::read_header(impl_->socket, impl_->buffer, impl_->parser);
}

StreamClient::~StreamClient() { close(); }

unsigned StreamClient::status() const { return impl_->parser.get().result_int(); }

std::optional<std::string> StreamClient::header(const std::string& name) const {
    auto it = impl_->parser.get().find(name);
    if (it == impl_->parser.get().end()) return std::nullopt;
    return std::string(it->value());
}

// The search covers the whole body each time, so a needle split across two reads is found, and so
// is one that arrived before this call.
bool StreamClient::read_until(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (impl_->body.find(needle) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || impl_->ended || impl_->closed) return impl_->body.find(needle) != std::string::npos;
        impl_->read_some(left);
    }
    return true;
}

bool StreamClient::read_to_end(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!impl_->ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || impl_->closed) return false;
        impl_->read_some(left);
    }
    return true;
}

const std::string& StreamClient::body() const { return impl_->body; }

bool StreamClient::ended() const { return impl_->ended; }

// Safe to repeat: the destructor calls it again after an explicit close and returns at the flag.
// Socket errors go into `ec` and are dropped, because the peer may already have gone.
void StreamClient::close() {
    if (impl_->closed) return;
    impl_->closed = true;
    beast::error_code ec;
    impl_->socket.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    impl_->socket.close(ec);
}

}  // namespace lumeth::outputs_test
