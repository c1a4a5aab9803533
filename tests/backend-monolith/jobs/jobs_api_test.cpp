// The job routes over HTTP against the real backend: the list with its limits, filters
// and errors, one job, cancellation, rows whose payload no longer decodes, and the event
// stream read by a real client (its exact bytes, the vault filter, the keep-alive).
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/lib/api_service.h"
#include "lumeth/backend/lib/route_table.h"
#include "lumeth/backend/routes/jobs.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/time.h"
#include "support/test_server.h"

namespace lumeth::jobs {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Runs SQL directly on the server's database, for states the routes offer no way to reach. ASSERT
// needs a function returning void and leaves just this helper: the failure is recorded, but the
// calling test goes on.
void exec(const TestServer& server, const std::string& sql) {
    auto conn = server.pool()->acquire();
    ASSERT_TRUE(conn);
    auto r = (*conn)->exec(sql);
    ASSERT_TRUE(r) << r.error().message << " in " << sql;
}

// A job the workers leave alone: pending but due only in an hour, with a chosen creation time.
std::string parked_job(const TestServer& server, const JobType& job, const std::optional<std::string>& vault,
                       const std::string& created_at = "2024-01-01 00:00:00", const std::string& status = "pending") {
    // Queued and parked in one transaction: the server's workers never see it due.
    auto conn = server.pool()->acquire();
    // EXPECT is used here because ASSERT returns without a value, which does not compile in a
    // function returning a string.
    EXPECT_TRUE(conn);
    auto tx = (*conn)->begin_immediate();
    EXPECT_TRUE(tx);
    auto id = enqueue_job_in_tx(*tx, job, vault);
    EXPECT_TRUE(id);
    // The due time is in epoch milliseconds, so 3'600'000 is one hour. The status is written
    // straight into the row, which gives a "running" or "failed" job that no worker has touched;
    // started_at and completed_at are left as the enqueue set them.
    auto parked = tx->conn().execute("UPDATE job SET not_before_ts = ?1, created_at = ?2, status = ?3 WHERE job_id = ?4",
                                     now_epoch_millis() + 3'600'000, created_at, status, *id);
    EXPECT_TRUE(parked);
    EXPECT_TRUE(tx->commit());
    return *id;
}

// Turns a count of seconds into a time within one hour: 119 gives 1 minute 59 seconds, "2024-01-01
// 00:01:59". The zero-padded fields make text order equal time order for values from 0 to 3599.
std::string at_second(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2024-01-01 00:%02d:%02d", i / 60, i % 60);
    return buf;
}

// The message of a JSON error answer (the error kind's words, a colon, the handler's text).
std::string error_message(const testing::HttpResponse& r) { return r.json()["error"]["message"].get<std::string>(); }

// The decoded body of a streamed answer, read as it arrives.
class RawStream {
public:
    // Connects, sends the request and blocks until the response head is in, so a test that has
    // built the object knows the server has answered. Body bytes that came along with the head
    // stay in buffer_ for read_until.
    RawStream(std::uint16_t port, const std::string& target, const std::string& token) {
        socket_.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
        req.set(bhttp::field::host, "127.0.0.1");
        req.set(bhttp::field::authorization, "Bearer " + token);
        bhttp::write(socket_, req);
        // An event stream has no natural end, so the parser's default body limit is lifted.
        parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
        bhttp::read_header(socket_, buffer_, parser_);
    }
    ~RawStream() {
        // The overloads taking an error code do not throw, which matters in a destructor when the
        // server has already closed the connection.
        beast::error_code ec;
        socket_.shutdown(net::ip::tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }
    const bhttp::response<bhttp::buffer_body>& head() const { return parser_.get(); }

    // Reads until the body holds `needle` (true) or `timeout` passes (false).
    bool read_until(const std::string& needle, std::chrono::milliseconds timeout) {
        // The deadline is fixed once, so a trickle of small reads cannot extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The search covers the whole body gathered so far, so text split over two reads is found,
        // and text received by an earlier call returns true without touching the socket.
        while (body_.find(needle) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pfd{socket_.native_handle(), POLLIN, 0};
            // The socket is polled just when buffer_ is empty. Bytes already read ahead would not
            // wake poll, and the call would time out with the data in hand. A timeout (0) and a
            // poll error (-1) both give false.
            if (buffer_.size() == 0 && ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[4096];
            // The parser writes decoded body bytes into this chunk and lowers size to the room
            // that is left.
            parser_.get().body().data = chunk;
            parser_.get().body().size = sizeof chunk;
            beast::error_code ec;
            bhttp::read_some(socket_, buffer_, parser_, ec);
            // Capacity minus remaining room is what arrived: with 4000 of 4096 bytes still free,
            // 96 are appended. A read that yields just chunk framing appends nothing.
            body_.append(chunk, sizeof chunk - parser_.get().body().size);
            // need_buffer means that the chunk is full, and the next round supplies a fresh one.
            // Another error, the end of the stream included, stops the reading, but the bytes just
            // appended may still complete the needle.
            if (ec && ec != bhttp::error::need_buffer) return body_.find(needle) != std::string::npos;
        }
        return true;
    }
    const std::string& body() const { return body_; }

private:
    // The socket is built from ioc_, so ioc_ must be declared first; it is then also destroyed
    // after the socket.
    net::io_context ioc_;
    net::ip::tcp::socket socket_{ioc_};
    beast::flat_buffer buffer_;
    bhttp::response_parser<bhttp::buffer_body> parser_;
    std::string body_;
};

// ---------------------------------------------------------------------------------------

TEST(JobsApi, ListLimitsOrderAndVault) {
    TestServer server({.job_workers = 0});  // parked jobs stay as written
    const auto me = server.create_account();
    const auto other = server.create_account();
    EXPECT_EQ(server.get("/api/v1/jobs", me.token).json(), Json::parse(R"({"jobs":[]})"));

    std::vector<std::string> mine;
    // 120 jobs are more than the largest page of 100, so the upper limit shows. Their creation
    // times rise with the index, which makes mine[119] the newest.
    for (int i = 0; i < 120; ++i) mine.push_back(parked_job(server, IndexNote{"n" + std::to_string(i)}, me.vault_id, at_second(i)));
    // This job and the next are dated 2030, so if either leaked into the list it would come first
    // and fail the check of the newest entry.
    parked_job(server, IndexNote{"theirs"}, other.vault_id, "2030-01-01 00:00:00");
    parked_job(server, IndexNote{"nobody"}, std::nullopt, "2030-01-01 00:00:00");

    struct Case {
        std::string query;
        std::size_t count;
    };
    // The page holds 50 jobs unless a limit is given, and limits are clamped to 1 through 100: 0
    // and -5 give 1, 500 gives 100. %2B3 decodes to "+3" and is read as 3. A vault_id in the query
    // does not switch vaults, and unknown parameters are ignored.
    const Case cases[] = {{"", 50},           {"?limit=0", 1},          {"?limit=-5", 1},
                          {"?limit=500", 100}, {"?limit=7", 7},           {"?limit=%2B3", 3},
                          {"?vault_id=" + other.vault_id, 50}, {"?unknown=1&limit=2", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = server.get("/api/v1/jobs" + c.query, me.token);
        ASSERT_EQ(r.status, 200u) << r.body;
        const auto jobs = r.json()["jobs"];
        // The size has to be asserted before the loop, which indexes mine by it.
        ASSERT_EQ(jobs.size(), c.count);
        for (std::size_t k = 0; k < jobs.size(); ++k) {
            // With limit=7, k runs from 0 to 6 and the entries are mine[119] down to mine[113].
            EXPECT_EQ(jobs[k]["job_id"], mine[119 - k]);  // newest first
            EXPECT_EQ(jobs[k]["vault_id"], me.vault_id);
        }
    }
    // Unlike the out-of-range numbers above, these are refused: text that is no number, a repeated
    // key, and a value too large for 32 bits. The answer is plain text, not the JSON error body
    // other failures use.
    for (const std::string query : {"?limit=abc", "?limit=1&limit=2", "?limit=99999999999"}) {
        auto r = server.get("/api/v1/jobs" + query, me.token);
        EXPECT_EQ(r.status, 400u) << query;
        // rfind with position 0 can match at the very start alone, so this is a prefix test.
        EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
}

TEST(JobsApi, StatusFilter) {
    TestServer server({.job_workers = 0});  // parked jobs stay as written
    const auto me = server.create_account();
    // One job each of running, pending and failed, so a filter that did nothing would return three
    // rows.
    const std::string running = parked_job(server, IndexNote{"r"}, me.vault_id, at_second(1), "running");
    parked_job(server, IndexNote{"p"}, me.vault_id, at_second(2));
    const std::string failed = parked_job(server, IndexNote{"f"}, me.vault_id, at_second(3), "failed");

    // The status is matched without regard to letter case, although it is stored in lower case.
    auto r = server.get("/api/v1/jobs?status=RUNNING", me.token);
    ASSERT_EQ(r.status, 200u);
    ASSERT_EQ(r.json()["jobs"].size(), 1u);
    EXPECT_EQ(r.json()["jobs"][0]["job_id"], running);
    r = server.get("/api/v1/jobs?status=failed&limit=5", me.token);
    ASSERT_EQ(r.json()["jobs"].size(), 1u);
    EXPECT_EQ(r.json()["jobs"][0]["job_id"], failed);

    struct Case {
        std::string query;
        std::string message;
    };
    // An empty status is an error too, not a missing filter, and its message then ends after the
    // colon and space.
    for (const auto& c : {Case{"?status=done", "Bad request: Unknown job status: done"},
                          Case{"?status=", "Bad request: Unknown job status: "}}) {
        auto bad = server.get("/api/v1/jobs" + c.query, me.token);
        EXPECT_EQ(bad.status, 400u);
        EXPECT_EQ(bad.json()["error"]["code"], "BAD_REQUEST");
        EXPECT_EQ(error_message(bad), c.message);
    }
}

TEST(JobsApi, RecordShape) {
    TestServer server({.job_workers = 0});  // parked jobs stay as written
    const auto me = server.create_account();
    const std::string id = parked_job(server, UpdateDocumentProjectPayload{"d1", std::nullopt}, me.vault_id);
    // Compared as raw text, so the order of the fields and the explicit nulls are part of the
    // check. job_type is a nested object, while payload is the stored JSON as a string, hence its
    // escaped quotes. The absent project id appears as null in both.
    const std::string expected =
        R"({"job":{"job_id":")" + id +
        R"(","job_type":{"type":"UpdateDocumentProjectPayload","data":{"doc_id":"d1","project_id":null}},"status":"pending",)"
        R"("payload":"{\"type\":\"UpdateDocumentProjectPayload\",\"data\":{\"doc_id\":\"d1\",\"project_id\":null}}",)"
        R"("result":null,"error_message":null,"retry_count":0,"max_retries":3,"created_at":"2024-01-01 00:00:00",)"
        R"("started_at":null,"completed_at":null,"vault_id":")" + me.vault_id + R"("}})";
    auto r = server.get("/api/v1/jobs/" + id, me.token);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, expected);
    auto list = server.get("/api/v1/jobs", me.token);
    // The list and the single-job route must give a job the same shape. Both sides go through
    // dump_json, so this compares the content.
    EXPECT_EQ(dump_json(list.json()["jobs"][0]), dump_json(r.json()["job"]));
}

TEST(JobsApi, OtherVaultsAndVaultlessJobsAreInvisible) {
    TestServer server({.job_workers = 0});  // parked jobs stay as written
    const auto me = server.create_account();
    const auto other = server.create_account();
    const std::string theirs = parked_job(server, IndexNote{"t"}, other.vault_id);
    const std::string nobodys = parked_job(server, IndexNote{"n"}, std::nullopt);
    // A job of another vault, a job without a vault and an id that does not exist get the same 404
    // and wording, so the answer does not reveal whether the job exists.
    for (const std::string& id : {theirs, nobodys, std::string("no-such-job")}) {
        auto get = server.get("/api/v1/jobs/" + id, me.token);
        EXPECT_EQ(get.status, 404u);
        EXPECT_EQ(error_message(get), "Resource not found: Job not found: " + id);
        auto cancel = server.post("/api/v1/jobs/" + id + "/cancel", Json::object(), me.token);
        EXPECT_EQ(cancel.status, 404u);
        EXPECT_EQ(error_message(cancel), "Resource not found: Job not found: " + id);
    }
    EXPECT_EQ(server.get("/api/v1/jobs", me.token).json()["jobs"].size(), 0u);
    // The caller cannot see this job through the routes, so the database itself is asked whether
    // the refused cancel left it pending.
    auto conn = server.pool()->acquire();
    EXPECT_EQ(*(*conn)->query_text("SELECT status FROM job WHERE job_id = ?", theirs), "pending");
}

TEST(JobsApi, Cancellation) {
    TestServer server({.job_workers = 0});  // parked jobs stay as written
    const auto me = server.create_account();
    struct Case {
        std::string status;
        unsigned http_status;
    };
    // Pending and running jobs can be cancelled; the three finished states cannot, which makes a
    // second cancel of the same job a 400.
    const Case cases[] = {{"pending", 200}, {"running", 200}, {"completed", 400}, {"failed", 400}, {"cancelled", 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string id = parked_job(server, IndexNote{"d"}, me.vault_id, at_second(1), c.status);
        auto r = server.post("/api/v1/jobs/" + id + "/cancel", Json::object(), me.token);
        EXPECT_EQ(r.status, c.http_status) << r.body;
        if (c.http_status == 200) {
            EXPECT_EQ(r.body, R"({"message":"Job )" + id + R"( cancelled"})");
            auto job = server.get("/api/v1/jobs/" + id, me.token).json()["job"];
            EXPECT_EQ(job["status"], "cancelled");
            // Cancelling also stamps the completion time; parked_job does not write that column.
            EXPECT_TRUE(job["completed_at"].is_string());
        } else {
            // A job that was already cancelled gets this same text, though it speaks of completed
            // or failed jobs.
            EXPECT_EQ(error_message(r), "Bad request: Job cannot be cancelled (already completed or failed)");
        }
    }

    // A viewer of the vault sees its jobs but cannot cancel them.
    const auto reader = server.create_account();
    // The reader's existing membership row is moved, not a second one added, so this vault is the
    // single one the reader belongs to.
    exec(server, "UPDATE user_vault SET vault_id = '" + me.vault_id + "', role = 'viewer' WHERE user_id = '" +
                     reader.user_id + "'");
    const std::string id = parked_job(server, IndexNote{"v"}, me.vault_id, at_second(2));
    EXPECT_EQ(server.get("/api/v1/jobs/" + id, reader.token).status, 200u);
    auto refused = server.post("/api/v1/jobs/" + id + "/cancel", Json::object(), reader.token);
    // Here the answer is 403 instead of the 404 of a foreign job, because the reader is allowed to
    // see this one.
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(error_message(refused), "Forbidden: Viewers cannot change this vault");
    // Read back with the owner's token, to show that the refused cancel changed nothing.
    EXPECT_EQ(server.get("/api/v1/jobs/" + id, me.token).json()["job"]["status"], "pending");
}

TEST(JobsApi, RowsWhosePayloadNoLongerDecodesAreListedAsStored) {
    TestServer server({.job_workers = 0});  // parked jobs stay as written
    const auto me = server.create_account();
    const std::string good = parked_job(server, IndexNote{"d"}, me.vault_id, at_second(1));
    const std::string bad = parked_job(server, IndexNote{"x"}, me.vault_id, at_second(2));
    // The type is replaced in both the column and the payload, as in a row left behind by a job
    // type the program does not know. The job was created a second later than the good one, so it
    // is listed first.
    exec(server, "UPDATE job SET job_type = 'RetiredJob', payload = '{\"type\":\"RetiredJob\",\"data\":{}}' WHERE job_id = '" +
                     bad + "'");
    auto list = server.get("/api/v1/jobs", me.token);
    ASSERT_EQ(list.status, 200u) << list.body;
    const auto jobs = list.json()["jobs"];
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]["job_id"], bad);
    // With no decoded job to show, job_type is built from the type name with null data, while
    // payload keeps the stored text, its empty data object included.
    EXPECT_EQ(dump_json(jobs[0]["job_type"]), R"({"type":"RetiredJob","data":null})");
    EXPECT_EQ(jobs[0]["payload"], R"({"type":"RetiredJob","data":{}})");
    EXPECT_EQ(jobs[1]["job_id"], good);
    auto one = server.get("/api/v1/jobs/" + bad, me.token);
    ASSERT_EQ(one.status, 200u);
    EXPECT_EQ(dump_json(one.json()["job"]["job_type"]), R"({"type":"RetiredJob","data":null})");
    // Cancelling such a row succeeds as well, so it does not depend on a payload that decodes.
    EXPECT_EQ(server.post("/api/v1/jobs/" + bad + "/cancel", Json::object(), me.token).status, 200u);
}

TEST(JobsApi, CallersWithoutAVault) {
    TestServer server;
    const auto me = server.create_account();
    // The vault is marked deleted while the user and the membership row stay, which separates "no
    // vault" from "no user".
    exec(server, "UPDATE vault SET deleted_at = datetime('now') WHERE vault_id = '" + me.vault_id + "'");
    // A well-formed token for an id without a user row: it passes the bearer check and fails at
    // the user lookup with a 401.
    const std::string ghost = server.mint_token(new_uuid_v4(), "ghost@example.test");
    // status=done would be a 400 for a caller with a vault, so the 404 shows that the vault is
    // looked up before the filter is judged.
    for (const std::string path : {"/api/v1/jobs?status=done", "/api/v1/jobs/events", "/api/v1/jobs/x"}) {
        auto r = server.get(path, me.token);
        EXPECT_EQ(r.status, 404u) << path;
        EXPECT_EQ(error_message(r), "Resource not found: User has no vault");
        auto g = server.get(path, ghost);
        EXPECT_EQ(g.status, 401u) << path;
        EXPECT_EQ(error_message(g), "Unauthorized: User not found");
    }
    EXPECT_EQ(server.post("/api/v1/jobs/x/cancel", Json::object(), me.token).status, 404u);
    EXPECT_EQ(server.get("/api/v1/jobs").status, 401u);  // no token: the bearer check answers
}

// ---------------------------------------------------------------------------------------
// The event stream.

TEST(JobsEvents, RunningThenCompletedForOwnVaultOnly) {
    // The workers stay on here, since the events come from jobs that really run.
    TestServer server;
    const auto me = server.create_account();
    const auto other = server.create_account();
    // The streams are opened before the first job is queued, so they are already connected when
    // its events go out.
    RawStream mine(server.port(), "/api/v1/jobs/events", me.token);
    testing::SseReader second(server.port(), "/api/v1/jobs/events", {{"Authorization", "Bearer " + me.token}});
    RawStream theirs(server.port(), "/api/v1/jobs/events", other.token);
    EXPECT_EQ(mine.head().result_int(), 200u);
    EXPECT_EQ(mine.head()[bhttp::field::content_type], "text/event-stream");
    EXPECT_EQ(mine.head()[bhttp::field::cache_control], "no-cache");

    // A job of the other vault and one without a vault run first; then one of mine.
    const std::string their_job = *enqueue_job(*server.pool(), GenerateMemorySuggestions{"s", other.vault_id}, other.vault_id);
    // Waiting for the other vault's job to finish first means its events went out before my job
    // exists; had they leaked, they would stand in my stream ahead of my own.
    ASSERT_TRUE(theirs.read_until("Job completed", 20s));
    (void)enqueue_job(*server.pool(), GenerateMemorySuggestions{"s", "none"}, std::nullopt);
    const std::string my_job = *enqueue_job(*server.pool(), GenerateMemorySuggestions{"s", me.vault_id}, me.vault_id);

    // The exact bytes of one event: the data line comes before the event line, and the blank line
    // ends it. Progress is null at the start and 1.0 on completion.
    const std::string running = "data: {\"job_id\":\"" + my_job + "\",\"vault_id\":\"" + me.vault_id +
                                "\",\"status\":\"running\",\"progress\":null,\"message\":\"Job started\"}\n"
                                "event: job_update\n\n";
    const std::string completed = "data: {\"job_id\":\"" + my_job + "\",\"vault_id\":\"" + me.vault_id +
                                  "\",\"status\":\"completed\",\"progress\":1.0,\"message\":\"Job completed\"}\n"
                                  "event: job_update\n\n";
    ASSERT_TRUE(mine.read_until(completed, 20s)) << mine.body();
    // Equality, not a search: by the time my job has completed, the stream holds these two events
    // and nothing of the other two jobs.
    EXPECT_EQ(mine.body(), running + completed);
    EXPECT_EQ(mine.body().find(their_job), std::string::npos);
    EXPECT_EQ(theirs.body().find(my_job), std::string::npos);

    // A second client of the same vault sees the same two events.
    auto first = second.next(10s);
    // This client goes through the SSE parser, which checks that the data-first order of the lines
    // is still read as one event with its name.
    auto next = second.next(10s);
    ASSERT_TRUE(first && next);
    EXPECT_EQ(first->event, "job_update");
    EXPECT_EQ(Json::parse(first->data)["status"], "running");
    EXPECT_EQ(Json::parse(next->data)["status"], "completed");
}

TEST(JobsEvents, KeepAliveAfterEachQuietInterval) {
    TestServer server;
    const auto me = server.create_account();
    // The jobs routes alone on a server of their own, with a short quiet interval.
    auto channel = std::make_shared<JobEventChannel>();
    // This router gets its own channel, so the test decides when an event is sent and no worker
    // can add one. It shares the first server's state and secret, so the account's token is valid
    // here too.
    http::Router router(api_routes());
    bind_jobs_routes(router, server.state(), channel, JobsRouteOptions{.keep_alive = 100ms});
    auto service = std::make_shared<ApiService>(std::move(router), server.jwt_secret(), std::nullopt,
                                                std::make_shared<BlockingPool>());
    http::Server http_server(service);
    // Port 0 lets the system pick a free port; the one chosen comes back in bound->port.
    auto bound = http_server.bind("127.0.0.1", "0");
    ASSERT_TRUE(bound);
    // run() blocks until the server is stopped, so it needs its own thread.
    std::thread serving([&] { (void)http_server.run(); });
    {
        // The inner scope closes the client's connection before the server is stopped.
        RawStream stream(bound->port, "/api/v1/jobs/events", me.token);
        // A keep-alive is an SSE comment, a line with just a colon and then a blank line, which
        // clients skip. Waiting for two of them shows that it repeats, here about every 100 ms.
        ASSERT_TRUE(stream.read_until(":\n\n:\n\n", 10s));
        // Each keep-alive is 3 bytes, so the first 6 are two of them with nothing before.
        EXPECT_EQ(stream.body().substr(0, 6), ":\n\n:\n\n");
        // Progress is left unset and must arrive as null.
        channel->send(JobEvent{.job_id = "j", .vault_id = me.vault_id, .status = JobStatus::Failed, .message = "m"});
        // The needle runs past the event into the next keep-alive, so the quiet interval has to
        // start again after an event.
        ASSERT_TRUE(stream.read_until("event: job_update\n\n:\n\n", 10s));
        EXPECT_NE(stream.body().find("data: {\"job_id\":\"j\",\"vault_id\":\"" + me.vault_id +
                                     "\",\"status\":\"failed\",\"progress\":null,\"message\":\"m\"}\nevent: job_update\n\n"),
                  std::string::npos);
    }
    // Stopping comes first, because join waits for run() to return.
    http_server.stop();
    serving.join();
}

TEST(JobsEvents, CancellingSendsNoEvent) {
    TestServer server;
    const auto me = server.create_account();
    RawStream stream(server.port(), "/api/v1/jobs/events", me.token);
    // The job is parked an hour ahead, so no worker starts it and any event with its id could come
    // just from the cancel.
    const std::string id = parked_job(server, IndexNote{"d"}, me.vault_id);
    ASSERT_EQ(server.post("/api/v1/jobs/" + id + "/cancel", Json::object(), me.token).status, 200u);
    // A later job's events arrive, and nothing came before them.
    const std::string later = *enqueue_job(*server.pool(), GenerateMemorySuggestions{"s", me.vault_id}, me.vault_id);
    // The later job serves as a marker: an event sent by the cancel would have been sent before
    // this job was queued, so no fixed waiting time is needed to show its absence.
    ASSERT_TRUE(stream.read_until("Job completed", 20s));
    EXPECT_EQ(stream.body().find(id), std::string::npos);
    // The body must begin with the later job's event, which rules out anything ahead of it, not
    // just the cancelled job's id.
    EXPECT_EQ(stream.body().rfind("data: {\"job_id\":\"" + later, 0), 0u);
}

}  // namespace
}  // namespace lumeth::jobs
