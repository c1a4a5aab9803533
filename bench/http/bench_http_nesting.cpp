// Figures for input built to be costly before anyone signs in: the JSON reader on deeply
// nested and very wide documents, and the real server answering nested bodies, nested
// bearer tokens and hostile chunked bodies. For each case: the median time to an answer
// over 5 runs and the peak of heap memory in use above the level before the case (every
// operator new of the process is counted; the server runs in it). Prints a table; run
// by scripts/bench.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lumeth/base/crypto.h"
#include "lumeth/base/json.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace {

// Bytes now held through the counted operators. Sizes are added and subtracted as
// malloc_usable_size reports them, so a block cancels out exactly when it is freed.
std::atomic<long long> g_in_use{0};
std::atomic<long long> g_peak{0};

// Adds delta, which is negative for a free, and raises the peak if the new level exceeds it. With
// 100 in use and a peak of 120, allocating 50 gives 150 and moves the peak to 150; freeing it
// again leaves the peak alone. Relaxed order is enough because the counters guard no other data.
void note_allocation(long long delta) {
    const long long now = g_in_use.fetch_add(delta, std::memory_order_relaxed) + delta;
    long long peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends as soon as another thread has stored a
    // value at least as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void* counted_new(std::size_t n) {
    // operator new must return a non-null pointer even for size 0, while malloc(0) may return
    // null. Hence the minimum of 1 byte.
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    note_allocation(static_cast<long long>(malloc_usable_size(p)));
    return p;
}

void counted_delete(void* p) noexcept {
    if (!p) return;
    // The size has to be read before the block is freed.
    note_allocation(-static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}

}  // namespace

// These replace the global operators for the whole program, so allocations on the server's threads
// are counted too. All forms must be replaced together, since a block from counted_new has to end
// in counted_delete.
void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
// The size passed in is ignored; counted_delete asks the allocator, as counted_new did, so that
// both sides count the same number.
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

using namespace lumeth;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double median_ms;
    double peak_mib;  // the largest peak of the runs
    std::string outcome;
};

// Runs `once` five times; `once` returns what it observed (a status, "ok"...).
Figures measure(const std::function<std::string()>& once) {
    std::vector<double> times;
    double peak_mib = 0;
    std::string outcome;
    for (int run = 0; run < 5; ++run) {
        // Each run gets its own base, so memory kept from an earlier run is not counted again.
        // With 10 MiB in use before and a peak of 34 MiB, the run counts as 24 MiB. Input built
        // beforehand is part of the base, but what the client allocates during the call counts.
        const long long base = g_in_use.load();
        g_peak.store(base);
        const auto t0 = Clock::now();
        outcome = once();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        peak_mib = std::max(peak_mib, static_cast<double>(g_peak.load() - base) / (1024.0 * 1024.0));
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], peak_mib, outcome};
}

// The column widths must match those of the header line that main prints.
void row(const std::string& name, std::size_t bytes, const Figures& f) {
    std::printf("%-62s %10zu %10.2f %10.2f  %s\n", name.c_str(), bytes, f.median_ms, f.peak_mib, f.outcome.c_str());
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Depth 3 gives [[[]]].
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// Depth 2 gives {"a":{"a":1}}.
std::string nested_objects(std::size_t depth) { return repeated(R"({"a":)", depth) + "1" + std::string(depth, '}'); }

// Two members give {"k0":0,"k1":1}. All names differ, so this document measures width without
// repeated members.
std::string wide_object(std::size_t members) {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) text += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
    return text + "}";
}

// 127 levels of 8 KiB member names (about 1 MB of path), then 25,000 members given twice.
std::string repeated_members_under_a_long_path() {
    std::string text;
    // The letter of the names starts again at a after 26 levels. With the object opened below, the
    // nesting is 128 levels deep, the same depth as the array case marked as accepted.
    for (int level = 0; level < 127; ++level) text += "{\"" + std::string(8 * 1024, static_cast<char>('a' + level % 26)) + "\":";
    text += "{";
    // Each pass writes the same name twice, for example "m0":0,"m0":1, so every member of the
    // innermost object is a repeat and lies under the full path.
    for (int i = 0; i < 25'000; ++i) text += fmt::format("{}\"m{}\":0,\"m{}\":1", i ? "," : "", i, i);
    text += "}" + std::string(127, '}');
    return text;
}

// Sends `bytes` on a new connection and reads until the server closes it.
std::string exchange(std::uint16_t port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // Limits each single recv to 30 seconds, so a server that neither answers nor closes
        // cannot hang the benchmark.
        timeval timeout{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return, where
            // SIGPIPE would end the process. The server may refuse the request before it is all
            // sent, so a failed send only ends the sending and the answer is still read.
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // In an answer that begins "HTTP/1.1 400", the status is the three characters from index 9, so
    // at least 12 bytes are needed.
    return answer.size() >= 12 ? "HTTP " + answer.substr(9, 3) : "no answer";
}

}  // namespace

int main() {
    std::printf("%-62s %10s %10s %10s  %s\n", "case", "bytes", "median ms", "peak MiB", "outcome");

    // The reader alone.
    struct Document {
        std::string name;
        std::string text;
    };
    // All texts are built before the measuring starts, so neither their time nor their memory
    // enters the figures.
    const Document documents[] = {
        {"parse: 10,000 nested arrays", nested_arrays(10'000)},
        {"parse: 20,000 nested arrays", nested_arrays(20'000)},
        {"parse: 100,000 nested arrays", nested_arrays(100'000)},
        {"parse: 10,000 nested objects", nested_objects(10'000)},
        {"parse: 128 nested arrays (accepted)", nested_arrays(128)},
        {"parse: one object of 100,000 members", wide_object(100'000)},
        {"parse: 25,000 repeated members under a 1 MB path", repeated_members_under_a_long_path()},
    };
    for (const auto& d : documents) {
        row(d.name, d.text.size(), measure([&] {
                auto doc = parse_json_document(d.text);
                // An accepted document shows how many repeated members the reader noted. A refusal
                // shows the first 60 characters of its message, to keep the row short.
                return doc ? fmt::format("ok, {} repeated", doc->duplicates.size()) : doc.error().substr(0, 60);
            }));
    }

    // The real server.
    testing::TestServer server;
    const auto account = server.create_account();
    const std::uint16_t port = server.port();
    auto status_of = [](const testing::HttpResponse& r) { return "HTTP " + std::to_string(r.status); };
    struct Request {
        std::string name;
        std::string target;
        std::string body;
        std::string authorization;
    };
    // Three parts joined by dots, as in a JWT. The first holds the nested arrays: 39,000 bytes
    // become 52,000 characters in base64url.
    const std::string deep_token =
        "Bearer " + base64url_encode(std::string(39'000, '[')) + "." + base64url_encode("{}") + ".c2lnbmF0dXJl";
    const Request requests[] = {
        {"POST /api/v1/auth/signup, 20,000 nested arrays", "/api/v1/auth/signup", nested_arrays(20'000), ""},
        {"POST /api/v1/auth/signup, 100,000 nested arrays", "/api/v1/auth/signup", nested_arrays(100'000), ""},
        {"POST /api/v1/notes, 100,000 nested arrays", "/api/v1/notes", nested_arrays(100'000), "Bearer " + account.token},
        {"POST /api/v1/auth/signup, one object of 100,000 members", "/api/v1/auth/signup", wide_object(100'000), ""},
        {"GET /api/v1/notes, token of 39,000 nested arrays (52 KiB)", "/api/v1/notes", "", deep_token},
    };
    for (const auto& r : requests) {
        testing::HeaderList headers;
        if (!r.authorization.empty()) headers.emplace_back("Authorization", r.authorization);
        // The method follows from the body: a case without one is sent as GET, and a case without
        // authorization gets no such header.
        const std::string method = r.body.empty() ? "GET" : "POST";
        // The token counts towards the bytes column, as otherwise the GET case would show 0.
        row(r.name, r.body.size() + r.authorization.size(),
            measure([&] { return status_of(server.request(method, r.target, r.body, headers)); }));
    }
    const std::string json = R"({"email":"nobody@x.org","password":"password1"})";
    const std::string head = "POST /api/v1/auth/signin HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n";
    const std::string chunk = fmt::format("{:x}\r\n", json.size()) + json + "\r\n";
    // Here body holds the complete raw request and target stays unused. The first case is a
    // well-formed chunk followed by a trailer field 64 bytes longer than 64 KiB. In the second,
    // the chunk size is not a hexadecimal number.
    const Request chunked[] = {
        {"chunked sign-in, trailer field of 65,600 bytes", "", head + chunk + "0\r\nX-T: " + std::string(65'600, 'a') + "\r\n\r\n", ""},
        {"chunked sign-in, chunk size zz", "", head + "zz\r\n" + json + "\r\n0\r\n\r\n", ""},
    };
    for (const auto& r : chunked) row(r.name, r.body.size(), measure([&] { return exchange(port, r.body); }));
    // Checked after all costly input, so the run fails if the server no longer answers ordinary
    // requests.
    if (server.get("/api/v1/system/health").status != 200) {
        std::fprintf(stderr, "the server stopped serving\n");
        return 1;
    }
    return 0;
}
