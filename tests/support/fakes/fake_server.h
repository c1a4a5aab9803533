// A scriptable HTTP/1.1 server on 127.0.0.1 (plain or TLS) for tests: routes answer with
// default handlers, scripted one-shot replies take precedence in order, and every request
// is logged. Replies can carry any status and headers, arrive late, come in chunks of any
// split with pauses between them, drop the connection before the head or mid-body, or
// stream endlessly until the client goes away (which the server notices and counts).
// A FakeServer runs its own threads; every public method is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumeth/base/json.h"

namespace lumeth::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;
    HeaderList headers;  // in arrival order
    std::string body;

    std::string path() const;  // target without its query
    // First value of a header (ASCII case-insensitive); absent when missing.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
    // The body as JSON (null when it is not JSON).
    Json json() const;
};

struct Reply {
    int status = 200;
    HeaderList headers;  // a Content-Type is added when missing
    std::string body;                  // sent whole with Content-Length (when `chunks` is empty)
    std::vector<std::string> chunks;   // sent as separate HTTP chunks, in order
    std::chrono::milliseconds delay_before_head{0};
    // With a name, the reply waits before its head until `release(hold)` (or `clear_scripts`,
    // or the server stops): a caller holds a reply for as long as it needs, not for a time.
    std::string hold;
    // With `hold`, the number of chunks sent before the reply waits for its release instead
    // of before its head: a stream held mid-way.
    std::size_t hold_after_chunks = 0;
    std::chrono::milliseconds delay_between_chunks{0};
    bool drop_before_head = false;   // close without answering
    bool drop_after_chunks = false;  // close after the chunks, without the last-chunk marker
    bool endless = false;            // repeat `chunks` until the client goes away

    static Reply json(int status, const Json& value);
    static Reply text(int status, std::string body, std::string content_type = "text/plain");
    // A 200 text/event-stream answer whose body is `chunks`, each its own HTTP chunk.
    static Reply event_stream(std::vector<std::string> chunks);
};

// Cuts `text` into pieces of the given sizes, cycling through them; the last piece takes
// the rest. Sizes of 0 are treated as 1.
std::vector<std::string> split_pieces(std::string_view text, const std::vector<std::size_t>& sizes);

using Handler = std::function<Reply(const RecordedRequest&)>;

struct ServerOptions {
    bool tls = false;
};

// The test PKI: a CA and a server certificate for 127.0.0.1, localhost, *.fake.test and
// the fixed hosts of the outside services. Made once per process.
struct TestPki {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
};
const TestPki& test_pki();

class FakeServer {
public:
    explicit FakeServer(ServerOptions options = {});
    virtual ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t port() const;
    bool tls() const;
    // "http://127.0.0.1:PORT" (https for TLS servers).
    std::string origin() const;

    // The handler of one method and path (exact, without query).
    void route(std::string method, std::string path, Handler handler);
    // Queues a reply for the next request to method and path, before the route's handler; with
    // `body_contains`, for the next such request whose body holds that text (others pass it by).
    void script(std::string method, std::string path, Reply reply, std::string body_contains = {});
    // Drops the queued replies and lets every held reply go.
    void clear_scripts();
    // Lets the replies held under `hold` go, those waiting and those to come (until
    // `clear_scripts`).
    void release(const std::string& hold);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    std::size_t request_count(std::string_view path) const;
    std::optional<RecordedRequest> last_request(std::string_view path) const;
    void clear_log();
    // Waits until at least `count` requests reached `path`.
    bool wait_for_requests(std::string_view path, std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Streamed answers that ended because the client went away.
    std::size_t abandoned_streams() const;
    bool wait_for_abandoned_streams(std::size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::size_t connections_accepted() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumeth::fakes
