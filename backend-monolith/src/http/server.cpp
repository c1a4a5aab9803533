// Boost 1.74's asio/awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include "lumeth/backend/http/server.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <fstream>
#include <limits>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "lumeth/backend/http/multipart.h"

namespace lumeth::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

namespace {

class ChunkWriter;

// Work of the server that runs outside its I/O threads: blocking jobs in flight and the
// writers of open streams. The server waits for all of it before tearing its I/O contexts
// down, so no job ever posts to a context that no longer exists.
struct OutsideWork {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t jobs = 0;
    std::set<ChunkWriter*> writers;
    bool stopping = false;

    void begin_job() {
        std::lock_guard lock(mutex);
        ++jobs;
    }
    void end_job() {
        std::lock_guard lock(mutex);
        if (--jobs == 0) idle.notify_all();
    }
    void add_writer(ChunkWriter* w);
    void remove_writer(ChunkWriter* w) {
        std::lock_guard lock(mutex);
        writers.erase(w);
    }
    // Stops every open stream, and every later one as soon as it opens.
    void stop_streams();
    // Stops every open stream and waits until no job runs any more.
    void shut_down();
};

// Runs `job` on the blocking pool and resumes the coroutine on its own executor with the
// result; none when the pool could not start a thread for it (the job did not run). The
// job is passed by reference and must outlive the call: g++ 12 may destroy a non-trivial
// temporary inside a co_await expression twice, so callers keep it in a local.
template <typename R>
awaitable<std::optional<R>> run_blocking(BlockingPool& pool, OutsideWork& work, std::function<R()>& job) {
    auto executor = co_await net::this_coro::executor;
    co_return co_await net::async_initiate<decltype(use_awaitable), void(std::optional<R>)>(
        [&pool, &work, executor, &job](auto handler) mutable {
            // This runs where nothing may throw. The handler stays in `slot` until the task
            // runs, so that a refused task can still be answered.
            auto slot = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
            work.begin_job();
            std::move_only_function<void()> task = [&work, &job, slot, executor]() mutable {
                R result = job();
                net::post(executor, [handler = std::move(**slot), result = std::move(result)]() mutable {
                    std::move(handler)(std::optional<R>(std::move(result)));
                });
                work.end_job();
            };
            bool taken = false;
            try {
                taken = pool.try_post(task);
            } catch (...) {
            }
            if (taken) return;
            work.end_job();
            net::post(executor, [slot]() mutable { std::move(**slot)(std::optional<R>()); });
        },
        use_awaitable);
}

Response internal_error_response() { return into_response(AppError::internal("handler raised an exception")); }

// The answer when no thread could be started for a request (the system is short of
// threads or of address space for their stacks); it passes once running work ends.
Response busy_response() {
    Response r = into_response(AppError::service_unavailable("The server is busy; try again shortly"));
    r.headers.set("retry-after", "1");
    return r;
}

// Runs a handler, turning an escaped exception into the plain internal error, or into 503
// when it is a thread the handler wanted to start and the system refused.
Response call_handler(const Handler& handler, Request& request) {
    try {
        auto result = handler(request);
        if (!result) return result.error().to_response();
        return std::move(*result);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::resource_unavailable_try_again) return busy_response();
        return internal_error_response();
    } catch (...) {
        return internal_error_response();
    }
}

enum class ReadUntil { Head, Message };

// Reads from `stream` into `parser` until the head or the whole message is in, the way
// Beast's own read does, with two differences: the connection's buffer bounds what the
// parser must hold at once (a request head, a chunk-size line, the trailer of a chunked
// body), and an exception of the parser ends here as an error code. Beast 1.74 holds no
// trailer to its header limit, and throws std::length_error for a field longer than its
// field container takes; thrown inside an asynchronous read, that would end the process.
awaitable<beast::error_code> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          bhttp::basic_parser<true>& parser, ReadUntil until) {
    parser.eager(until == ReadUntil::Message);
    auto done = [&] { return until == ReadUntil::Head ? parser.is_header_done() : parser.is_done(); };
    beast::error_code ec;
    while (!done()) {
        if (buffer.size() > 0) {
            std::size_t used = 0;
            try {
                used = parser.put(buffer.data(), ec);
            } catch (const std::length_error&) {
                co_return bhttp::error::header_limit;
            } catch (const std::exception&) {
                co_return net::error::no_memory;
            }
            buffer.consume(used);
            if (ec && ec != bhttp::error::need_more) co_return ec;  // need_buffer among them
            if (!ec && (used > 0 || done())) continue;
        }
        const std::size_t room = beast::read_size(buffer, 65536);
        if (room == 0) co_return bhttp::error::buffer_overflow;
        ec = {};
        const std::size_t got =
            co_await stream.async_read_some(buffer.prepare(room), net::redirect_error(use_awaitable, ec));
        buffer.commit(got);
        if (ec == net::error::eof) {
            if (!parser.got_some()) co_return bhttp::error::end_of_stream;
            ec = {};
            parser.put_eof(ec);
            co_return ec;
        }
        if (ec) co_return ec;
    }
    co_return beast::error_code{};
}

// The answer to a request that could not be read: 431 when its head or trailer outgrows
// the header limit, 400 when its bytes are not HTTP, none when the client went away or
// fell silent. The connection closes after it.
std::optional<Response> unreadable_request_answer(const beast::error_code& ec, ReadUntil until) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
        return Response::text(431, "Request header fields too large");
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_chunk).category()) return std::nullopt;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
    if (until == ReadUntil::Head) return Response::text(400, "Bad Request");
    return Response::text(400, "Failed to buffer the request body: " + ec.message());
}

// Runs `context` until it is stopped. An exception out of a completion handler ends the
// operation (and so the connection) it belonged to; the thread goes on serving the rest.
void run_context(net::io_context& context) {
    while (true) {
        try {
            context.run();
            return;
        } catch (...) {
        }
    }
}

bhttp::response<bhttp::string_body> to_beast(Response& r, unsigned version, bool keep_alive, bool head_only) {
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(r.status), version};
    for (auto& [k, v] : r.headers.fields()) out.insert(k, v);
    std::size_t length = r.body.size();
    out.body() = head_only ? std::string() : std::move(r.body);
    out.keep_alive(keep_alive);
    out.content_length(length);
    return out;
}

// The stream writer handed to a streaming producer: each write is performed on the
// connection's I/O thread while the producer's thread waits for it.
class ChunkWriter final : public StreamWriter {
public:
    ChunkWriter(beast::tcp_stream& stream, net::any_io_executor executor, std::chrono::seconds write_timeout)
        : stream_(stream), executor_(std::move(executor)), write_timeout_(write_timeout) {}

    bool write(std::string_view bytes) override {
        if (bytes.empty()) return !stop_.stop_requested();
        std::string chunk = fmt::format("{:x}\r\n", bytes.size());
        chunk.append(bytes);
        chunk.append("\r\n");
        return send(std::move(chunk));
    }
    // Sends `bytes` as they are (the head of the answer, a chunk).
    bool send(std::string bytes) {
        if (stop_.stop_requested()) return false;
        auto chunk = std::make_shared<std::string>(std::move(bytes));
        auto done = std::make_shared<std::promise<bool>>();
        auto future = done->get_future();
        net::post(executor_, [this, chunk, done] {
            if (stop_.stop_requested()) {
                done->set_value(false);
                return;
            }
            stream_.expires_after(write_timeout_);
            net::async_write(stream_, net::buffer(*chunk), [this, chunk, done](beast::error_code ec, std::size_t) {
                if (ec) stop_.request_stop();
                done->set_value(!ec);
            });
        });
        // Wait for the write, but give up when the server shuts down meanwhile.
        while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            if (stop_.stop_requested()) return false;
        return future.get();
    }
    std::stop_token stop_token() const override { return stop_.get_token(); }
    void request_stop() { stop_.request_stop(); }

private:
    beast::tcp_stream& stream_;
    net::any_io_executor executor_;
    std::chrono::seconds write_timeout_;
    std::stop_source stop_;
};

void OutsideWork::add_writer(ChunkWriter* w) {
    std::lock_guard lock(mutex);
    writers.insert(w);
    if (stopping) w->request_stop();
}

void OutsideWork::stop_streams() {
    std::lock_guard lock(mutex);
    stopping = true;
    for (ChunkWriter* w : writers) w->request_stop();
}

void OutsideWork::shut_down() {
    stop_streams();
    std::unique_lock lock(mutex);
    idle.wait(lock, [&] { return jobs == 0; });
}

// Requests whose head has been read and whose answer is not written yet; a graceful stop
// waits for them.
struct RequestsInFlight {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t count = 0;
    std::uint64_t begun = 0;

    // Holds one request in the count for its scope.
    class Entry {
    public:
        explicit Entry(RequestsInFlight& owner) : owner_(owner) {
            std::lock_guard lock(owner_.mutex);
            ++owner_.count;
            ++owner_.begun;
        }
        ~Entry() {
            std::lock_guard lock(owner_.mutex);
            if (--owner_.count == 0) owner_.idle.notify_all();
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        RequestsInFlight& owner_;
    };

    // True when the count reached zero within `limit`.
    bool wait_idle(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return idle.wait_for(lock, limit, [&] { return count == 0; });
    }
};

}  // namespace

std::size_t default_io_threads() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
}

struct Server::Impl {
    std::shared_ptr<Service> service;
    ServerOptions options;
    // One single-threaded io_context per I/O thread: a connection lives on one of them for
    // its whole life, so no strands are needed.
    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    net::io_context& ioc;
    std::optional<tcp::acceptor> acceptor_slot;
    tcp::acceptor& acceptor;
    std::size_t next_context = 0;
    OutsideWork outside;
    RequestsInFlight in_flight;
    std::atomic<bool> draining{false};  // a graceful stop has begun
    std::vector<std::thread> threads;
    std::size_t serving_contexts = 1;  // contexts with a running thread (set by run())
    std::atomic<bool> stopped{false};

    static std::vector<std::unique_ptr<net::io_context>> make_contexts(std::size_t n) {
        std::vector<std::unique_ptr<net::io_context>> out;
        for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) out.push_back(std::make_unique<net::io_context>(1));
        return out;
    }

    Impl(std::shared_ptr<Service> s, ServerOptions o)
        : service(std::move(s)), options(o), contexts(make_contexts(o.io_threads)), ioc(*contexts[0]), acceptor_slot(std::in_place, ioc),
          acceptor(*acceptor_slot) {
        for (auto& c : contexts) guards.push_back(net::make_work_guard(*c));
    }

    awaitable<void> accept_loop();
    awaitable<void> session(tcp::socket socket);
    awaitable<bool> serve_one(beast::tcp_stream& stream, beast::flat_buffer& buffer, bool& keep_alive);
    awaitable<bool> write_response(beast::tcp_stream& stream, Request& request, Response& response, unsigned version,
                                   bool keep_alive, bool head_only);
    static awaitable<void> watch_client(beast::tcp_stream& stream, std::shared_ptr<ChunkWriter> writer,
                                        std::shared_ptr<bool> alive);
    awaitable<bool> drain_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                               bhttp::request_parser<bhttp::empty_body>& parser);
};

Server::Server(std::shared_ptr<Service> service, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(service), options)) {}

Server::~Server() {
    stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    impl_->outside.shut_down();
    // Connections and the accept loop go with their contexts; the acceptor first.
    impl_->guards.clear();
    impl_->acceptor_slot.reset();
    for (auto& c : impl_->contexts) c.reset();
}

Result<Server::Bound, Error> Server::bind(const std::string& host, const std::string& port) {
    const std::string text = host + ":" + port;
    std::vector<tcp::endpoint> candidates;
    beast::error_code ec;
    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    auto address = net::ip::make_address(bare, ec);
    std::uint16_t port_number = 0;
    const auto [end, port_ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
    const bool numeric_port = !port.empty() && port_ec == std::errc() && end == port.data() + port.size();
    // A numeric socket address: IPv4 as it stands, IPv6 only in brackets.
    const bool bracketed = bare != host;
    if (!ec && numeric_port && bracketed == address.is_v6()) {
        candidates.emplace_back(address, port_number);
    } else {
        tcp::resolver resolver(impl_->ioc);
        auto results = resolver.resolve(bare, port, ec);
        if (!ec)
            for (const auto& entry : results) candidates.push_back(entry.endpoint());
    }
    if (candidates.empty()) {
        Error cause(ec ? ec.message() : "could not resolve to any address");
        if (!ec || ec == net::error::host_not_found || ec == net::error::host_not_found_try_again)
            cause = Error("could not resolve to any address");
        return std::unexpected(Error("Failed to bind address " + text, std::move(cause)));
    }
    std::string last_error = "could not resolve to any address";
    for (const auto& endpoint : candidates) {
        tcp::acceptor acceptor(impl_->ioc);
        beast::error_code e;
        acceptor.open(endpoint.protocol(), e);
        if (!e) acceptor.set_option(net::socket_base::reuse_address(true), e);
        if (!e) acceptor.bind(endpoint, e);
        if (!e) acceptor.listen(128, e);
        if (e) {
            last_error = e.message();
            continue;
        }
        auto local = acceptor.local_endpoint(e);
        if (e) return std::unexpected(Error(e.message()));
        impl_->acceptor = std::move(acceptor);  // move-assigns into the slot
        Bound bound;
        bound.ip = local.address().to_string();
        bound.port = local.port();
        bound.address = local.address().is_v6() ? fmt::format("[{}]:{}", bound.ip, bound.port)
                                                : fmt::format("{}:{}", bound.ip, bound.port);
        return bound;
    }
    return std::unexpected(Error("Failed to bind address " + text, Error(last_error)));
}

Status Server::run() {
    if (!impl_->acceptor.is_open()) return fail("the server is not bound");
    net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
    for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
        try {
            impl_->threads.emplace_back([ctx = impl_->contexts[i].get()] { run_context(*ctx); });
        } catch (const std::system_error&) {
            break;  // the system has no more threads: serve on those that started
        }
    }
    impl_->serving_contexts = impl_->threads.size() + 1;
    run_context(impl_->ioc);
    return {};
}

void Server::stop() {
    if (impl_->stopped.exchange(true)) return;
    for (auto& c : impl_->contexts) c->stop();
}

std::uint64_t Server::requests_begun() const {
    std::lock_guard lock(impl_->in_flight.mutex);
    return impl_->in_flight.begun;
}

void Server::shutdown(std::chrono::milliseconds grace) {
    if (impl_->stopped || impl_->draining.exchange(true)) return;
    // The acceptor belongs to the first context's thread; closing it ends the accept loop.
    net::post(impl_->ioc, [impl = impl_.get()] {
        beast::error_code ec;
        impl->acceptor.close(ec);
    });
    impl_->outside.stop_streams();
    (void)impl_->in_flight.wait_idle(grace);
    stop();
}

awaitable<void> Server::Impl::accept_loop() {
    while (!stopped) {
        beast::error_code ec;
        auto& context = *contexts[next_context++ % serving_contexts];
        auto socket = co_await acceptor.async_accept(context, net::redirect_error(use_awaitable, ec));
        if (ec) {
            if (ec == net::error::operation_aborted) co_return;
            // Out of descriptors and the like: pause briefly instead of spinning.
            net::steady_timer timer(ioc, std::chrono::milliseconds(50));
            beast::error_code wait_ec;
            co_await timer.async_wait(net::redirect_error(use_awaitable, wait_ec));
            continue;
        }
        auto executor = socket.get_executor();
        try {
            net::co_spawn(executor, session(std::move(socket)), net::detached);
        } catch (const std::exception&) {
            // No memory for the connection: it closes, and the listener goes on.
        }
    }
}

awaitable<void> Server::Impl::session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Whatever the parser must hold whole (a request head, a chunk-size line, a trailer)
    // stays within the header limit.
    beast::flat_buffer buffer(options.header_limit);
    bool keep_alive = true;
    try {
        while (keep_alive && !draining) {
            if (!co_await serve_one(stream, buffer, keep_alive)) break;
        }
    } catch (...) {
        // A connection never takes the server down.
    }
    // Lingering close: the client may still be sending a body we did not read; take it
    // in for a short while so that our answer is not lost to a reset.
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        std::array<char, 64 * 1024> sink;
        std::uint64_t drained = 0;
        stream.expires_after(std::chrono::seconds(2));
        while (drained < options.linger_limit) {
            beast::error_code rec;
            std::size_t n = co_await stream.async_read_some(net::buffer(sink), net::redirect_error(use_awaitable, rec));
            if (rec) break;
            drained += n;
        }
    }
    stream.socket().close(ec);
}

awaitable<void> Server::Impl::watch_client(beast::tcp_stream& stream, std::shared_ptr<ChunkWriter> writer,
                                           std::shared_ptr<bool> alive) {
    std::array<char, 512> sink;
    while (*alive) {
        beast::error_code ec;
        co_await stream.socket().async_read_some(net::buffer(sink), net::redirect_error(use_awaitable, ec));
        if (!*alive) co_return;  // the stream ended; the socket may be gone
        if (ec) {
            writer->request_stop();
            co_return;
        }
    }
}

awaitable<bool> Server::Impl::drain_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         bhttp::request_parser<bhttp::empty_body>& head_parser) {
    if (head_parser.is_done()) co_return true;
    auto length = head_parser.content_length();
    if (!length || *length > options.drain_limit || head_parser.get()[bhttp::field::expect] == "100-continue")
        co_return false;
    bhttp::request_parser<bhttp::string_body> parser(std::move(head_parser));
    parser.body_limit(options.drain_limit);
    stream.expires_after(options.read_timeout);
    co_return !co_await read_request(stream, buffer, parser, ReadUntil::Message);
}

awaitable<bool> Server::Impl::serve_one(beast::tcp_stream& stream, beast::flat_buffer& buffer, bool& keep_alive) {
    bhttp::request_parser<bhttp::empty_body> head_parser;
    head_parser.header_limit(options.header_limit);
    head_parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(options.idle_timeout);
    {
        const beast::error_code ec = co_await read_request(stream, buffer, head_parser, ReadUntil::Head);
        if (ec) {
            if (auto answer = unreadable_request_answer(ec, ReadUntil::Head)) {
                Request dummy;
                co_await write_response(stream, dummy, *answer, 11, false, false);
            }
            co_return false;
        }
    }
    const RequestsInFlight::Entry counted(in_flight);
    const auto& head = head_parser.get();
    const unsigned version = head.version();
    keep_alive = head.keep_alive() && !draining;

    Request request;
    request.method_text = std::string(head.method_string());
    request.method = parse_method(request.method_text);
    request.target = std::string(head.target());
    auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& field : head) request.headers.add(std::string(field.name_string()), std::string(field.value()));

    Dispatch dispatch = service->dispatch(request);
    if (dispatch.answer || !dispatch.handler) {
        Response answer = dispatch.answer ? std::move(*dispatch.answer) : Response::empty(500);
        if (dispatch.apply_finish) service->finish(request, answer);
        // Unread body bytes must not be taken for the next request.
        if (!co_await drain_body(stream, buffer, head_parser)) keep_alive = false;
        co_return co_await write_response(stream, request, answer, version, keep_alive,
                                          request.method == Method::Head);
    }

    // Read the body under the route's limit.
    const auto content_type = request.headers.get("content-type");
    const bool multipart = content_type && is_multipart_form(*content_type);
    if (head_parser.get()[bhttp::field::expect] == "100-continue" && !head_parser.is_done()) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
        stream.expires_after(options.write_timeout);
        beast::error_code ec;
        co_await bhttp::async_write(stream, cont, net::redirect_error(use_awaitable, ec));
        if (ec) co_return false;
    }

    if (multipart) {
        auto boundary = multipart_boundary(*content_type);
        if (!boundary) {
            Response answer = Response::text(400, "Invalid `boundary` for `multipart/form-data` request");
            service->finish(request, answer);
            if (!co_await drain_body(stream, buffer, head_parser)) keep_alive = false;
            co_return co_await write_response(stream, request, answer, version, keep_alive, false);
        }
        MultipartReader reader(*boundary, options.upload_dir);
        bhttp::request_parser<bhttp::buffer_body> parser(std::move(head_parser));
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        std::uint64_t received = 0;
        std::optional<MultipartError> failure;
        std::vector<char> chunk(64 * 1024);
        stream.expires_after(options.read_timeout);
        while (!parser.is_done()) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            beast::error_code ec = co_await read_request(stream, buffer, parser, ReadUntil::Message);
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) {
                auto answer = unreadable_request_answer(ec, ReadUntil::Message);
                if (!answer) co_return false;  // the client went away mid-body
                service->finish(request, *answer);
                co_return co_await write_response(stream, request, *answer, version, false, false);
            }
            std::size_t got = chunk.size() - parser.get().body().size;
            received += got;
            if (received > dispatch.body_limit) {
                failure = MultipartError{MultipartError::Kind::TooLarge, "length limit exceeded"};
                keep_alive = false;
                break;
            }
            if (got > 0) {
                auto r = reader.feed(std::string_view(chunk.data(), got));
                if (!r) {
                    failure = r.error();
                    keep_alive = false;
                    break;
                }
            }
        }
        if (failure)
            request.multipart = Result<MultipartForm, MultipartError>(std::unexpected(*failure));
        else
            request.multipart = reader.finish();
    } else {
        bhttp::request_parser<bhttp::string_body> parser(std::move(head_parser));
        const auto length = parser.content_length();
        if (length && *length > dispatch.body_limit) {
            Response answer = Response::text(413, "Failed to buffer the request body: length limit exceeded");
            service->finish(request, answer);
            co_return co_await write_response(stream, request, answer, version, false, false);
        }
        parser.body_limit(dispatch.body_limit);
        stream.expires_after(options.read_timeout);
        const beast::error_code ec = co_await read_request(stream, buffer, parser, ReadUntil::Message);
        if (ec == bhttp::error::body_limit) {
            Response answer = Response::text(413, "Failed to buffer the request body: length limit exceeded");
            service->finish(request, answer);
            co_return co_await write_response(stream, request, answer, version, false, false);
        }
        if (ec) {
            auto answer = unreadable_request_answer(ec, ReadUntil::Message);
            if (!answer) co_return false;  // the client went away mid-body
            service->finish(request, *answer);
            co_return co_await write_response(stream, request, *answer, version, false, false);
        }
        request.body = std::move(parser.get().body());
    }

    const Handler* handler = dispatch.handler;
    std::optional<Response> response;
    if (dispatch.run_inline) {
        // A handler that waits on nothing answers from here: no hop to the pool and back.
        response = call_handler(*handler, request);
    } else {
        std::function<Response()> job = [handler, &request]() -> Response { return call_handler(*handler, request); };
        response = co_await run_blocking<Response>(service->blocking_pool(), outside, job);
    }
    if (!response) {
        response = busy_response();
        keep_alive = false;
    }
    service->finish(request, *response);
    if (draining) keep_alive = false;  // a graceful stop began meanwhile
    co_return co_await write_response(stream, request, *response, version, keep_alive,
                                      dispatch.head_only || request.method == Method::Head);
}

awaitable<bool> Server::Impl::write_response(beast::tcp_stream& stream, Request& request, Response& response,
                                             unsigned version, bool keep_alive, bool head_only) {
    if (response.stream && !head_only) {
        // Streaming: the head, with chunked framing, goes out from the producer's thread
        // before anything the producer writes; a stream that gets no thread is answered
        // with 503 instead, before any of it was sent.
        bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(response.status), version};
        for (auto& [k, v] : response.headers.fields()) out.insert(k, v);
        out.keep_alive(false);
        out.chunked(true);
        std::ostringstream head;
        head << out.base();
        stream.expires_never();
        auto executor = co_await net::this_coro::executor;
        auto writer = std::make_shared<ChunkWriter>(stream, executor, options.write_timeout);
        // Notice a client that goes away while the producer waits for something to send.
        auto alive = std::make_shared<bool>(true);
        net::co_spawn(executor, watch_client(stream, writer, alive), net::detached);
        request.stop = writer->stop_token();
        auto producer = std::move(response.stream);
        outside.add_writer(writer.get());
        std::function<bool()> job = [&producer, &writer, head = head.str()]() {
            if (!writer->send(head)) return true;
            try {
                producer(*writer);
            } catch (...) {
                // A producer that fails ends the stream.
            }
            return true;
        };
        const std::optional<bool> ran = co_await run_blocking<bool>(service->blocking_pool(), outside, job);
        outside.remove_writer(writer.get());
        *alive = false;
        beast::error_code ec;
        stream.socket().cancel(ec);  // ends the watching read
        if (!ran) {
            Response busy = busy_response();
            service->finish(request, busy);
            co_return co_await write_response(stream, request, busy, version, false, false);
        }
        if (!writer->closed()) {
            stream.expires_after(options.write_timeout);
            beast::error_code wec;
            co_await net::async_write(stream, net::buffer(std::string_view("0\r\n\r\n")), net::redirect_error(use_awaitable, wec));
            (void)wec;
        }
        co_return false;  // a streamed answer ends the connection
    }

    if (response.file && !head_only) {
        std::ifstream in(*response.file, std::ios::binary);
        if (!in) response = into_response(AppError::internal("file vanished"));
        else {
            in.seekg(0, std::ios::end);
            const auto size = static_cast<std::uint64_t>(in.tellg());
            in.seekg(0);
            bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(response.status), version};
            for (auto& [k, v] : response.headers.fields()) out.insert(k, v);
            out.keep_alive(keep_alive);
            out.content_length(size);
            bhttp::response_serializer<bhttp::empty_body> serializer(out);
            stream.expires_after(options.write_timeout);
            beast::error_code ec;
            co_await bhttp::async_write_header(stream, serializer, net::redirect_error(use_awaitable, ec));
            if (ec) co_return false;
            std::vector<char> chunk(256 * 1024);
            while (in) {
                in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                auto got = in.gcount();
                if (got <= 0) break;
                stream.expires_after(options.write_timeout);
                beast::error_code wec;
                co_await net::async_write(stream, net::buffer(chunk.data(), static_cast<std::size_t>(got)),
                                          net::redirect_error(use_awaitable, wec));
                if (wec) co_return false;
            }
            co_return keep_alive;
        }
    }

    auto out = to_beast(response, version, keep_alive, head_only);
    stream.expires_after(options.write_timeout);
    if (head_only) {
        bhttp::response_serializer<bhttp::string_body> serializer(out);
        beast::error_code ec;
        co_await bhttp::async_write_header(stream, serializer, net::redirect_error(use_awaitable, ec));
        if (ec) co_return false;
    } else {
        beast::error_code ec;
        co_await bhttp::async_write(stream, out, net::redirect_error(use_awaitable, ec));
        if (ec) co_return false;
    }
    co_return keep_alive;
}

}  // namespace lumeth::http
