// The start-up rescan: which connections it scans, and the requests it sends to a
// recording server that stands in for the backend's local-vault routes.
#include <gtest/gtest.h>

#include "lumeth/desktop/core/rescan.h"
#include "lumeth/base/json.h"
#include "support/fakes/fake_server.h"

namespace lumeth::desktop {
namespace {

using fakes::FakeServer;
using fakes::Reply;

TEST(Rescan, SelectsConnectionsThatAreIdleAndNotRecentlyScanned) {
    using namespace std::chrono;
    // A fixed noon in UTC, against which the ages in the table are counted.
    const SystemTime now = sys_days{2025y / 3 / 1} + 12h;
    // The cases place the limit at 360 s, not 300: a scan 359.9 s old still counts as recent. The
    // offset case, 13:00 at +02:00, is 11:00 UTC and so an hour old. The blank-separated time is
    // only a minute old but is scanned, because it does not count as a valid time. Years 1 and
    // 9999 lie beyond what a 64-bit count of nanoseconds from 1970 can hold.
    const struct {
        const char* name;
        std::string element;
        bool scanned;
    } cases[] = {
        {"300 s old", R"({"connection_id":"a","status":"idle","last_scan_at":"2025-03-01T11:55:00Z"})", false},
        {"360 s old", R"({"connection_id":"a","status":"idle","last_scan_at":"2025-03-01T11:54:00Z"})", true},
        {"359.9 s old", R"({"connection_id":"a","last_scan_at":"2025-03-01T11:54:00.1Z"})", false},
        {"exactly 359 s", R"({"connection_id":"a","last_scan_at":"2025-03-01T11:54:01Z"})", false},
        {"other offset", R"({"connection_id":"a","last_scan_at":"2025-03-01T13:00:00+02:00"})", true},
        {"in the future", R"({"connection_id":"a","last_scan_at":"2025-03-01T12:30:00Z"})", false},
        {"in a far year", R"({"connection_id":"a","last_scan_at":"9999-12-31T23:59:59Z"})", false},
        {"in the year one", R"({"connection_id":"a","last_scan_at":"0001-01-01T00:00:00Z"})", true},
        {"never scanned", R"({"connection_id":"a","last_scan_at":null})", true},
        {"no time at all", R"({"connection_id":"a"})", true},
        {"blank-separated time", R"({"connection_id":"a","last_scan_at":"2025-03-01 11:59:00"})", true},
        {"not a time", R"({"connection_id":"a","last_scan_at":42})", true},
        {"scanning", R"({"connection_id":"a","status":"scanning","last_scan_at":null})", false},
        {"error status", R"({"connection_id":"a","status":"error"})", true},
        {"numeric id", R"({"connection_id":7})", false},
        {"no id", R"({"status":"idle"})", false},
        {"not an object", R"("a")", false},
    };
    for (const auto& c : cases) {
        const auto ids = connections_to_scan("[" + c.element + "]", now);
        EXPECT_EQ(ids.size(), c.scanned ? 1u : 0u) << c.name;
    }
    // The ids keep the order of the list, unsorted, and an element that is not an object is
    // skipped without losing those after it.
    EXPECT_EQ(connections_to_scan(R"([{"connection_id":"b"},7,{"connection_id":"a"}])", now),
              (std::vector<std::string>{"b", "a"}));
    // Anything but a complete JSON array gives no ids: an empty body, an object, an error answer,
    // trailing text or a cut-off list.
    for (std::string_view body : {"", "{}", R"({"error":{"code":"UNAUTHORIZED"}})", "[] x", "[", "null"})
        EXPECT_TRUE(connections_to_scan(body, now).empty()) << body;
    EXPECT_TRUE(connections_to_scan("  [ ]  ", now).empty());
}

TEST(Rescan, ListsWithTheTokenThenScansOneAfterAnother) {
    FakeServer backend;
    backend.route("GET", "/api/v1/local-vault/connections", [](const auto&) {
        return Reply::json(200, *parse_json(R"([
            {"connection_id":"c-new","status":"idle","last_scan_at":null},
            {"connection_id":"c-busy","status":"scanning","last_scan_at":null},
            {"connection_id":"c-old","status":"idle","last_scan_at":"2001-01-01T00:00:00Z"}])"));
    });
    backend.route("POST", "/api/v1/local-vault/connections/c-new/scan", [](const auto&) { return Reply::json(202, Json::object()); });
    // A refused scan, here because one is already running, must not disturb the run.
    backend.route("POST", "/api/v1/local-vault/connections/c-old/scan", [](const auto&) {
        return Reply::json(409, *parse_json(R"({"error":{"code":"CONFLICT","message":"Conflict: scan running"}})"));
    });
    // A delay of zero keeps the test fast. The call returns after its last request, so the
    // recorded requests can be read without waiting.
    rescan_local_vault_connections(backend.port(), "desk-token", std::chrono::milliseconds(0));
    const auto requests = backend.requests();
    // One list request and two scans. c-busy is already scanning and must not get a request.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /api/v1/local-vault/connections");
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "POST /api/v1/local-vault/connections/c-new/scan");
    EXPECT_EQ(requests[2].method + " " + requests[2].target, "POST /api/v1/local-vault/connections/c-old/scan");
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer desk-token");
    EXPECT_EQ(requests[1].body, "");
}

TEST(Rescan, EndsSilentlyWhenTheListIsRefused) {
    // Refused sign-in, missing permission and a server error are all treated alike: nothing on
    // stderr and no scan.
    for (int status : {401, 403, 500}) {
        FakeServer backend;
        backend.route("GET", "/api/v1/local-vault/connections", [status](const auto&) {
            return Reply::json(status, *parse_json(R"({"error":{"code":"X","message":"no"}})"));
        });
        ::testing::internal::CaptureStderr();
        rescan_local_vault_connections(backend.port(), "t", std::chrono::milliseconds(0));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // The single request is the list itself, so a refusal is neither retried nor followed by a
        // scan.
        EXPECT_EQ(backend.requests().size(), 1u) << status;
    }
    // Nobody listening at all.
    rescan_local_vault_connections(1, "t", std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace lumeth::desktop
