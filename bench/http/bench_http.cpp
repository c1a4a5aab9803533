// HTTP core figures: requests per second and latency of the health route and of an
// authenticated 404 on kept-alive connections, and the time from start-up to the port
// report; beside the health route, a bare Beast coroutine server answering the same body
// on as many I/O threads (one io_context each), driven by the same clients in the same
// run. Prints a table; run by scripts/bench.
#include <utility>
#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "lumeth/backend/http/server.h"
#include "lumeth/backend/lib/backend.h"
#include "lumeth/desktop/core/startup.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;

// Figures of one hammer run. The rate is in requests per second, while both latencies are in
// microseconds and come from the sorted times of all clients together.
struct Figures {
    double requests_per_second;
    double p50_us;
    double p99_us;
};

// Requests on `clients` kept-alive connections for `duration`; every answer must carry
// `expected_status`, else the figures would measure something else.
Figures hammer(std::uint16_t port, const std::string& target, const testing::HeaderList& headers, int clients,
               std::chrono::milliseconds duration, unsigned expected_status) {
    // Clients look at this flag only between requests, so a request in flight when it is set still
    // finishes and is counted.
    std::atomic<bool> stop{false};
    std::atomic<unsigned> unexpected{0};
    // One inner vector per client, sized before any thread starts. Each thread appends only to its
    // own, so no lock is needed, and the outer vector must not be resized while the threads run.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // The connection is opened once per thread and outside the timed span, so the
            // latencies hold requests on an open connection and no connect time.
            testing::HttpConnection conn(port);
            auto& lat = latencies[static_cast<std::size_t>(c)];
            while (!stop) {
                auto t0 = Clock::now();
                auto r = conn.request("GET", target, {}, headers);
                lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                // A wrong status ends only this client. The others go on until the flag is set,
                // and the failure is reported after the join.
                if (r.status != expected_status) {
                    unexpected = r.status;
                    break;
                }
            }
        });
    }
    std::this_thread::sleep_for(duration);
    stop = true;
    // The latency vectors may be read only after the join, because until then their threads may
    // still append.
    for (auto& t : threads) t.join();
    if (unexpected) {
        std::fprintf(stderr, "GET %s answered %u, not %u\n", target.c_str(), unexpected.load(), expected_status);
        std::exit(1);
    }
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // Takes the sample at the rounded-down position p * (n - 1) of the sorted list. With 1,001
    // samples p50 is index 500 and p99 index 990. With no samples it gives 0 and so never indexes
    // an empty vector.
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))]; };
    return {all.size() / std::chrono::duration<double>(duration).count(), pct(0.5), pct(0.99)};
}

namespace bare {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using net::ip::tcp;

// The least a Beast coroutine server does for one kept-alive GET: read, answer, repeat.
net::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Kept across requests, because a read may take in bytes beyond the end of one message and
    // those belong to the next.
    beast::flat_buffer buffer;
    const std::string body = R"({"status":"ok","uptime_seconds":0,"version":"0.1.0"})";
    while (true) {
        // A new request object for each round, so that fields and body of the previous request do
        // not carry over.
        bhttp::request<bhttp::string_body> request;
        beast::error_code ec;
        // redirect_error puts a failure into ec where use_awaitable alone would throw. A client
        // that closes its connection arrives here as an error too and ends the session normally.
        co_await bhttp::async_read(stream, buffer, request, net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return;
        bhttp::response<bhttp::string_body> response{bhttp::status::ok, request.version()};
        response.set(bhttp::field::content_type, "application/json");
        response.keep_alive(request.keep_alive());
        response.body() = body;
        // Sets Content-Length from the body, so it must come after the body is assigned. On a
        // kept-alive connection the client needs it to find the end of the answer.
        response.prepare_payload();
        co_await bhttp::async_write(stream, response, net::redirect_error(net::use_awaitable, ec));
        if (ec || !request.keep_alive()) co_return;
    }
}

// Runs one thread per io_context. A single accept loop on the first context hands the connections
// to all contexts in turn, and a session stays on the context it was given.
class Server {
public:
    // Needs at least one thread, since the acceptor lives on contexts_[0]. Port 0 lets the system
    // pick a free port, which is then read back. The acceptor already listens when the constructor
    // returns, so clients may connect at once.
    explicit Server(std::size_t threads) : contexts_(threads) {
        acceptor_.emplace(contexts_[0], tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        port_ = acceptor_->local_endpoint().port();
        net::co_spawn(contexts_[0], accept(), net::detached);
        for (auto& c : contexts_) threads_.emplace_back([&c] {
            // Without the guard, run() would return at once on a context that has no session yet,
            // and connections handed to it later would never be served.
            auto guard = net::make_work_guard(c);
            c.run();
        });
    }
    ~Server() {
        // All contexts are stopped before the first join, as the work guards would otherwise keep
        // every run() waiting.
        for (auto& c : contexts_) c.stop();
        for (auto& t : threads_) t.join();
    }
    std::uint16_t port() const { return port_; }

private:
    net::awaitable<void> accept() {
        std::size_t next = 0;
        while (true) {
            // Round robin: with 4 contexts, connections 0 to 4 go to contexts 0, 1, 2, 3 and 0.
            // The socket is created on the chosen context, so its I/O runs on that context's
            // thread.
            auto& context = contexts_[next++ % contexts_.size()];
            beast::error_code ec;
            tcp::socket socket = co_await acceptor_->async_accept(context, net::redirect_error(net::use_awaitable, ec));
            if (ec) co_return;
            socket.set_option(tcp::no_delay(true));
            net::co_spawn(context, session(std::move(socket)), net::detached);
        }
    }
    // Threads and sockets refer to these elements, so the vector keeps the size it was built with.
    std::vector<net::io_context> contexts_;
    // Declared after contexts_ and therefore destroyed before it, as the acceptor must not outlive
    // its context.
    std::optional<tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace bare

int main() {
    // Start-up to port report, over a fresh data directory each time.
    std::vector<double> startups;
    for (int i = 0; i < 5; ++i) {
        testing::TempDir dir;
        auto env = desktop::prepare_backend_environment(dir.path());
        if (!env) {
            std::fprintf(stderr, "prepare failed: %s\n", env.error().chain().c_str());
            return 1;
        }
        BackendConfig config;
        config.jwt_secret = env->jwt_secret;
        config.files_dir = (dir.path() / "files").string();
        // The clock starts after the environment is prepared, so that step is not part of the
        // figure. The end is taken inside the callback, so whatever start_backend does after the
        // report is left out as well.
        auto t0 = Clock::now();
        double reported = 0;
        auto backend = start_backend(config, env->pool, [&](const BoundAddress&) {
            reported = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        });
        if (!backend) return 1;
        startups.push_back(reported);
        (*backend)->stop();
    }
    std::sort(startups.begin(), startups.end());

    testing::TestServer server;
    const testing::HeaderList auth = {{"Authorization", "Bearer " + server.create_account().token}};
    const auto duration = std::chrono::milliseconds(3000);
    bare::Server bare_server(http::default_io_threads());
    std::printf("%-44s %12s %10s %10s\n", "case", "requests/s", "p50 us", "p99 us");
    for (int clients : {1, 4, 16, 32}) {
        auto h = hammer(server.port(), "/api/v1/system/health", {}, clients, duration, 200);
        std::printf("GET /api/v1/system/health, %2d keep-alive %-6s %12.0f %10.1f %10.1f\n", clients, "conns",
                    h.requests_per_second, h.p50_us, h.p99_us);
        // Runs right after the health case with the same client count, so the two rates can be
        // divided: 45,000 against 60,000 requests per second prints 75 %.
        auto b = hammer(bare_server.port(), "/api/v1/system/health", {}, clients, duration, 200);
        std::printf("bare Beast server,         %2d keep-alive %-6s %12.0f %10.1f %10.1f   health : bare %.0f %%\n",
                    clients, "conns", b.requests_per_second, b.p50_us, b.p99_us,
                    100.0 * h.requests_per_second / b.requests_per_second);
        // The authenticated case is measured for 1, 4 and 16 clients only.
        if (clients > 16) continue;
        auto n = hammer(server.port(), "/api/v1/notes/00000000-0000-4000-8000-000000000000", auth, clients, duration, 404);
        std::printf("authenticated 404,         %2d keep-alive %-6s %12.0f %10.1f %10.1f\n", clients, "conns",
                    n.requests_per_second, n.p50_us, n.p99_us);
    }
    std::printf("start_backend to port report: median %.2f ms, min %.2f ms, max %.2f ms (5 runs)\n",
                startups[startups.size() / 2], startups.front(), startups.back());
    return 0;
}
