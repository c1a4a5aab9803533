// Requests built to cost the server dearly before anyone has signed in, sent to the real
// server: deeply nested JSON in bodies and in the bearer token, and chunked bodies that
// are malformed or carry an oversized trailer. Each is answered at once, and the server
// goes on serving.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lumeth/base/crypto.h"
#include "support/test_server.h"

namespace lumeth {
namespace {

using testing::TestServer;

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string nested_objects(std::size_t depth) { return repeated(R"({"a":)", depth) + "1" + std::string(depth, '}'); }

// An Authorization header whose token segments decode to the given JSON texts.
std::string bearer(std::string_view header, std::string_view payload) {
    return "Bearer " + base64url_encode(header) + "." + base64url_encode(payload) + ".c2lnbmF0dXJl";
}

// Peak resident memory of this process (the server runs inside it), in KiB.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct RawAnswer {
    std::string bytes;  // everything the server sent
    bool closed = false;  // the server closed the connection (rather than falling silent)
    unsigned status() const {
        if (bytes.rfind("HTTP/1.1 ", 0) != 0 || bytes.size() < 12) return 0;
        return static_cast<unsigned>(std::stoul(bytes.substr(9, 3)));
    }
    std::string body() const {
        auto end = bytes.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : bytes.substr(end + 4);
    }
};

// Sends `bytes` on a new connection and reads until the server closes it or stays silent
// for 10 s. Sending stops early when the server has stopped reading.
RawAnswer send_raw(std::uint16_t port, std::string_view bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    RawAnswer answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return answer;
    }
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    char buf[4096];
    while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) answer.closed = true;
        if (n <= 0) break;
        answer.bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// One request with `Connection: close`, written out by hand: the test client refuses to
// build a header field over 64 KiB.
RawAnswer send_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body, const std::string& authorization) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
    if (!body.empty()) request += "Content-Type: application/json\r\n";
    if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return send_raw(port, request + "\r\n" + body);
}

TEST(HostileRequests, DeeplyNestedJsonIsRefusedBeforeItCostsAnything) {
    TestServer server;
    const auto account = server.create_account();
    const std::string too_deep = "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column 129";
    const std::string invalid_token = R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid token"}})";
    struct Case {
        std::string name;
        std::string method, target;
        std::string body;
        std::string authorization;  // none when empty
        unsigned status;
        std::string answer_prefix;
    };
    const Case cases[] = {
        {"sign-up, arrays at the bound", "POST", "/api/v1/auth/signup", nested_arrays(128), "", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"sign-up, 10,000 arrays", "POST", "/api/v1/auth/signup", nested_arrays(10'000), "", 400, too_deep},
        {"sign-up, 20,000 arrays (40 KB)", "POST", "/api/v1/auth/signup", nested_arrays(20'000), "", 400, too_deep},
        {"sign-up, 100,000 arrays (200 KB)", "POST", "/api/v1/auth/signup", nested_arrays(100'000), "", 400, too_deep},
        {"sign-up, 10,000 objects", "POST", "/api/v1/auth/signup", nested_objects(10'000), "", 400,
         "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column 641"},
        {"new note, 100,000 arrays (200 KB)", "POST", "/api/v1/notes", nested_arrays(100'000),
         "Bearer " + account.token, 400, too_deep},
        {"new note, 10,000 unclosed arrays", "POST", "/api/v1/notes", std::string(10'000, '['),
         "Bearer " + account.token, 400, too_deep},
        {"token header segment of 10,000 arrays", "GET", "/api/v1/notes", "", bearer(std::string(10'000, '['), "{}"),
         401, invalid_token},
        {"token header segment of 100,000 arrays, past the header limit", "GET", "/api/v1/notes", "",
         bearer(std::string(100'000, '['), "{}"), 431, "Request header fields too large"},
        {"token header segment of 39,000 arrays (52 KiB)", "GET", "/api/v1/notes", "",
         bearer(std::string(39'000, '['), "{}"), 401, invalid_token},
        {"token payload segment of 39,000 arrays (52 KiB)", "GET", "/api/v1/notes", "",
         bearer(R"({"alg":"HS256"})", std::string(39'000, '[')), 401, invalid_token},
        {"token of 6,000 arrays, within the size bound", "GET", "/api/v1/notes", "",
         bearer(std::string(5'000, '['), std::string(1'000, '[')), 401, invalid_token},
    };
    // Warm up, so that the peak below counts only what these requests cost.
    ASSERT_EQ(server.get("/api/v1/notes", account.token).status, 200u);
    const long peak_before = peak_rss_kib();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RawAnswer r = send_request(server.port(), c.method, c.target, c.body, c.authorization);
        EXPECT_EQ(r.status(), c.status) << r.bytes.substr(0, 300);
        EXPECT_EQ(r.body().rfind(c.answer_prefix, 0), 0u) << r.body().substr(0, 300);
        EXPECT_EQ(server.get("/api/v1/system/health").status, 200u);
    }
    // Each of these was read in a few milliseconds with no more memory than its own bytes
    // (bench_http_nesting has the figures); before the depth bound, the 100,000-deep body
    // alone grew the process by gigabytes. The margin is wide: only growth on that scale fails.
    EXPECT_LT(peak_rss_kib() - peak_before, 64 * 1024) << "KiB of peak memory growth";
    // The server still serves ordinary work.
    auto created = server.post("/api/v1/notes", Json{{"title", "Herons"}, {"body", "Herons stand still."}}, account.token);
    EXPECT_EQ(created.status, 201u) << created.body;
}

TEST(HostileRequests, MalformedOrOversizedChunkedBodiesAreAnsweredAndServingGoesOn) {
    TestServer server;
    const std::string json = R"({"email":"nobody@x.org","password":"password1"})";
    const std::string chunk = fmt::format("{:x}\r\n", json.size()) + json + "\r\n";
    struct Case {
        std::string name;
        std::string body;  // the chunked body as sent
        bool client_closes;  // the request asks for the connection to close
        unsigned status;
        std::string answer;
    };
    const Case cases[] = {
        {"a well-formed body with a short trailer", chunk + "0\r\nX-T: short\r\n\r\n", true, 401,
         R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid credentials"}})"},
        {"chunk size zz", "zz\r\n" + json + "\r\n0\r\n\r\n", false, 400, "Failed to buffer the request body: bad chunk"},
        {"chunk size -2", "-2\r\n" + json + "\r\n0\r\n\r\n", false, 400, "Failed to buffer the request body: bad chunk"},
        {"chunk size of twenty hex digits", std::string(20, 'f') + "\r\n" + json + "\r\n0\r\n\r\n", false, 400,
         "Failed to buffer the request body: bad chunk"},
        {"no CRLF after the chunk data", chunk.substr(0, chunk.size() - 2) + "XY0\r\n\r\n", false, 400,
         "Failed to buffer the request body: bad chunk"},
        {"a trailer field of 65,600 bytes", chunk + "0\r\nX-T: " + std::string(65'600, 'a') + "\r\n\r\n", false, 431,
         "Request header fields too large"},
        {"a trailer of small fields past the header limit",
         chunk + "0\r\n" + repeated("X-F: " + std::string(30, 'b') + "\r\n", 3'000) + "\r\n", false, 431,
         "Request header fields too large"},
        {"a chunk-size line past the header limit", fmt::format("{:x};e=", json.size()) + std::string(70'000, 'v') +
                                                         "\r\n" + json + "\r\n0\r\n\r\n",
         false, 431, "Request header fields too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request = "POST /api/v1/auth/signin HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              "Transfer-Encoding: chunked\r\n";
        if (c.client_closes) request += "Connection: close\r\n";
        request += "\r\n" + c.body;
        RawAnswer answer = send_raw(server.port(), request);
        EXPECT_EQ(answer.status(), c.status) << answer.bytes.substr(0, 300);
        EXPECT_EQ(answer.body(), c.answer);
        EXPECT_TRUE(answer.closed);
        EXPECT_EQ(server.get("/api/v1/system/health").status, 200u);
    }
}

}  // namespace
}  // namespace lumeth
