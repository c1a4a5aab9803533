// The server's graceful stop over real HTTP: open streams end and idle kept-alive
// connections are not waited for, so the stop does not last its whole grace; the listener
// stops accepting.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "lumeth/backend/http/server.h"
#include "lumeth/backend/lib/api_service.h"
#include "lumeth/backend/lib/route_table.h"
#include "lumeth/backend/middleware/auth.h"
#include "lumeth/base/time.h"
#include "support/http_client.h"

namespace lumeth {
namespace {

using namespace std::chrono_literals;

TEST(GracefulStop, EndsOpenStreamsSkipsIdleConnectionsAndStopsListening) {
    std::atomic<int> streams_ended{0};
    http::Router router(api_routes());
    router.bind("health", [](http::Request&) -> http::HandlerResult { return http::Response::json(Json::object()); });
    router.bind("stream_job_events", [&](http::Request&) -> http::HandlerResult {
        return http::Response::sse([&](http::StreamWriter& w) {
            (void)w.event("tick", "0");
            while (!w.closed() && w.comment("")) std::this_thread::sleep_for(20ms);
            ++streams_ended;
        });
    });
    const std::string secret = "stop-secret";
    http::Server server(std::make_shared<ApiService>(std::move(router), secret, std::nullopt,
                                                     std::make_shared<BlockingPool>()));
    const auto port = server.bind("127.0.0.1", "0")->port;
    std::thread serving([&] { (void)server.run(); });

    Json header = Json::object();
    header["alg"] = "HS256";
    const auto now = static_cast<std::uint64_t>(now_epoch_seconds());
    const testing::HeaderList auth = {
        {"Authorization", "Bearer " + auth::sign_hs256(header, auth::claims_json({"u", "e", now + 600, now}), secret)}};
    testing::SseReader stream(port, "/api/v1/jobs/events", auth);
    ASSERT_TRUE(stream.next(10s));
    testing::HttpConnection kept(port);
    ASSERT_EQ(kept.request("GET", "/api/v1/system/health").status, 200u);

    // A grace longer than the wait below: the stop finishes within it only when neither
    // the stream nor the idle connection holds it.
    auto stopped = std::async(std::launch::async, [&] { server.shutdown(std::chrono::minutes(2)); });
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
    serving.join();

    EXPECT_EQ(streams_ended, 1);
    EXPECT_FALSE(stream.next(10s));
    EXPECT_ANY_THROW(testing::http_request(port, "GET", "/api/v1/system/health"));
}

}  // namespace
}  // namespace lumeth
