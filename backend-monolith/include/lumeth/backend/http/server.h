// The HTTP/1.1 server: a TCP listener and one coroutine per connection on a few I/O
// threads. It reads each request head, asks the Service how to proceed (answer at once,
// or read the body under a limit and run a handler), reads the body (buffered, or a
// multipart form streamed to temporary files), runs the handler on the blocking pool, and
// writes the answer (buffered, a file, or a stream produced on a worker thread). Bytes of
// a request body left unread never reach the next request: they are drained up to a bound,
// or the connection is closed. Thread-safe; run() blocks until stop().
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lumeth/backend/http/message.h"
#include "lumeth/backend/http/router.h"
#include "lumeth/base/blocking_pool.h"
#include "lumeth/base/result.h"

namespace lumeth::http {

std::size_t default_io_threads();

// What the server should do with a request once its head has been read.
struct Dispatch {
    std::optional<Response> answer;  // answer at once (the body is not read)
    const Handler* handler = nullptr;
    std::uint64_t body_limit = kDefaultBodyLimit;
    bool head_only = false;        // HEAD served by a GET handler: send the head alone
    bool apply_finish = true;      // run Service::finish on the answer
    bool run_inline = false;       // run the handler on the I/O thread, not the blocking pool
};

class Service {
public:
    virtual ~Service() = default;
    // On an I/O thread; must be cheap (no database, no network). May rewrite request headers.
    virtual Dispatch dispatch(Request& request) = 0;
    // On an I/O thread, for every answer of a dispatched request (also immediate ones).
    virtual void finish(const Request& request, Response& response) = 0;
    // Where handlers and stream producers run.
    virtual BlockingPool& blocking_pool() = 0;
};

struct ServerOptions {
    std::size_t io_threads = default_io_threads();  // half the cores, 2 to 4
    std::uint32_t header_limit = 64 * 1024;
    std::chrono::seconds idle_timeout{75};      // keep-alive wait for the next request
    std::chrono::seconds read_timeout{300};     // reading one request, body included
    std::chrono::seconds write_timeout{60};     // writing one piece of an answer
    std::uint64_t drain_limit = 64 * 1024;      // unread body bytes drained before keep-alive
    std::uint64_t linger_limit = 256ull << 20;  // bytes taken in after our answer before closing
    // Where multipart file parts are spooled while a request is read (empty: the system's
    // temporary directory).
    std::filesystem::path upload_dir;
};

class Server {
public:
    Server(std::shared_ptr<Service> service, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds "host:port" (a numeric address, or a name resolved by the system resolver;
    // IPv6 literals in brackets). Gives the bound address "ip:port" text and port.
    struct Bound {
        std::string address;  // e.g. "127.0.0.1:43125" or "[::1]:43125"
        std::string ip;
        std::uint16_t port = 0;
    };
    Result<Bound, Error> bind(const std::string& host, const std::string& port);
    // Serves until stop(); returns an error when the listener fails.
    Status run();
    void stop();
    // The graceful form of stop(): stops accepting, ends open streams and answers later
    // requests on open connections with "Connection: close", waits up to `grace` for the
    // requests already begun to be answered, then stops.
    void shutdown(std::chrono::milliseconds grace);
    // How many requests have begun (their head read) since the server was made; a
    // measure of activity.
    std::uint64_t requests_begun() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumeth::http
