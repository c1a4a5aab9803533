// Requests built to cost the server dearly before anyone has signed in, sent to the real
// server: deeply nested JSON in bodies and in the bearer token. Each is answered at once,
// and the server goes on serving.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "lumeth/base/crypto.h"
#include "support/test_server.h"

namespace lumeth {
namespace {

using testing::HttpResponse;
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

TEST(HostileRequests, DeeplyNestedJsonIsRefusedBeforeItCostsAnything) {
    TestServer server;
    const auto account = server.create_account();
    const std::string too_deep = "Failed to parse the request body as JSON: parse error at line 1, column 129: "
                                 "nesting deeper than 128 levels";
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
         "Failed to parse the request body as JSON: parse error at line 1, column 641: nesting deeper than 128 levels"},
        {"new note, 100,000 arrays (200 KB)", "POST", "/api/v1/notes", nested_arrays(100'000),
         "Bearer " + account.token, 400, too_deep},
        {"new note, 10,000 unclosed arrays", "POST", "/api/v1/notes", std::string(10'000, '['),
         "Bearer " + account.token, 400, too_deep},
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
        testing::HeaderList headers;
        if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
        HttpResponse r = server.request(c.method, c.target, c.body, headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body.rfind(c.answer_prefix, 0), 0u) << r.body.substr(0, 300);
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

}  // namespace
}  // namespace lumeth
