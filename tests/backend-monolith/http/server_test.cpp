// The server over real HTTP: system routes, the OpenAPI page, CORS, request ids, body
// limits and keep-alive, multipart uploads, streams, failing handlers, and requests that
// get no thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/lib/api_service.h"
#include "lumeth/backend/lib/cors.h"
#include "lumeth/backend/lib/openapi.h"
#include "lumeth/backend/lib/route_table.h"
#include "lumeth/backend/middleware/auth.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/time.h"
#include "support/test_server.h"
#include "support/threads_refused.h"

namespace lumeth {
namespace {

using testing::HttpConnection;
using testing::http_request;
using testing::HttpResponse;
using testing::TestServer;

TEST(SystemRoutes, HealthCapabilitiesAndOpenApi) {
    TestServer server;
    HttpResponse health = server.get("/api/v1/system/health");
    ASSERT_EQ(health.status, 200u);
    EXPECT_EQ(health.body, R"({"status":"ok","version":"0.1.0","uptime_seconds":0})");

    HttpResponse caps = server.get("/api/v1/system/capabilities");
    ASSERT_EQ(caps.status, 200u);
    Json c = caps.json();
    EXPECT_EQ(dump_json(c["languages"]), R"(["en","ko","ja","zh","fr","es","pt"])");
    EXPECT_EQ(dump_json(c["features"]),
              R"({"multi_vault":false,"speech_to_text":true,"pdf_ingestion":true,"graph_visualization":true,"output_generation":true,"memory_system":true})");
    EXPECT_EQ(c["indexes"]["vector_search_available"], true);
    EXPECT_EQ(c["indexes"]["embeddings_available"], false);

    HttpResponse doc = server.get("/api-docs/openapi.json");
    ASSERT_EQ(doc.status, 200u);
    EXPECT_EQ(doc.header("content-type"), "application/json");
    EXPECT_EQ(doc.body, dump_json(build_openapi_document()));
    EXPECT_NE(doc.body.find(R"("components":{"schemas":{"ErrorDetail":)"), std::string::npos);
    EXPECT_NE(doc.body.find(R"("properties":{"status":{"type":"string"},"uptime_seconds":{"type":"integer","format":"int64","minimum":0.0},"version":{"type":"string"}})"),
              std::string::npos);
    EXPECT_NE(doc.body.find(R"("required":["status","version","uptime_seconds"])"), std::string::npos);
    EXPECT_EQ(build_openapi_document()["paths"].size(), 1u);

    HttpResponse redirect = server.get("/swagger-ui");
    EXPECT_EQ(redirect.status, 303u);
    EXPECT_EQ(redirect.header("location"), "/swagger-ui/");
    HttpResponse page = server.get("/swagger-ui/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("swagger-ui-bundle.js"), std::string::npos);
    HttpResponse init = server.get("/swagger-ui/swagger-initializer.js");
    EXPECT_NE(init.body.find("/api-docs/openapi.json"), std::string::npos);
    EXPECT_EQ(init.body.find("petstore"), std::string::npos);
    EXPECT_EQ(server.get("/swagger-ui/swagger-ui-bundle.js").status, 200u);
    EXPECT_EQ(server.get("/swagger-ui/../../etc/passwd").status, 404u);
    EXPECT_EQ(server.get("/swagger-ui/missing.js").status, 404u);
}

// The README's item on the OpenAPI document says what the document holds: the route of each
// of its paths, and that the other routes are not in it.
TEST(SystemRoutes, TheReadmeSaysWhichRoutesTheOpenApiDocumentDescribes) {
    std::ifstream file(LUMETH_SOURCE_DIR "/README.md");
    ASSERT_TRUE(file) << "README.md";
    const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto at = readme.find("/api-docs/openapi.json");
    ASSERT_NE(at, std::string::npos);
    const auto start = readme.rfind("\n- ", at);
    ASSERT_NE(start, std::string::npos) << "the address stands in a list item";
    const auto end = readme.find("\n\n", at);
    const std::string item = readme.substr(start, end - start);
    const Json document = build_openapi_document();
    for (const auto& [path, operations] : document["paths"].items())
        for (const auto& [method, operation] : operations.items()) {
            std::string route = method + " " + path;
            std::transform(route.begin(), route.begin() + static_cast<std::ptrdiff_t>(method.size()), route.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            EXPECT_NE(item.find(route), std::string::npos) << route << ": " << item;
        }
    EXPECT_NE(item.find("only"), std::string::npos) << item;
}

TEST(SystemRoutes, CapabilitiesListTheProvidersBuiltFromTheEnvironment) {
    TestServer server({.settings = {{"OPENAI_API_KEY", "sk-test-openai"}, {"ANTHROPIC_API_KEY", "sk-ant-test"}}});
    Json c = server.get("/api/v1/system/capabilities").json();
    EXPECT_EQ(dump_json(c["providers"]),
              R"([{"name":"anthropic","supports_chat":true,"supports_embeddings":false,"supports_streaming":true},)"
              R"({"name":"openai","supports_chat":true,"supports_embeddings":true,"supports_streaming":true}])");
    EXPECT_EQ(c["indexes"]["embeddings_available"], true);
}

TEST(SystemRoutes, UptimeCountsWholeSeconds) {
    TestServer server;
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_GE(server.get("/api/v1/system/health").json()["uptime_seconds"].get<int>(), 1);
}

TEST(RequestId, KeptWhenAcceptableElseGenerated) {
    TestServer server;
    HttpResponse a = server.get("/api/v1/system/health");
    HttpResponse b = server.get("/api/v1/system/health");
    ASSERT_TRUE(a.header("x-request-id") && b.header("x-request-id"));
    EXPECT_TRUE(is_uuid_text(*a.header("x-request-id")));
    EXPECT_EQ((*a.header("x-request-id"))[14], '4');
    EXPECT_NE(a.header("x-request-id"), b.header("x-request-id"));
    struct Case {
        std::string sent;
        bool echoed;
    };
    const Case cases[] = {{"trace-123", true}, {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
                          {"has space", false}, {"tab\there", false}};
    for (const auto& c : cases) {
        auto r = server.request("GET", "/api/v1/nowhere", {}, {{"x-request-id", c.sent}});
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.header("x-request-id") == c.sent, c.echoed) << c.sent;
    }
    // The 401 of the bearer check carries the id too.
    EXPECT_TRUE(server.get("/api/v1/notes").header("x-request-id"));
}

std::string node_href(const std::string& input) {
    std::string cmd = "node -e 'try{process.stdout.write(new URL(process.argv[1]).href)}catch(e){process.stdout.write(\"INVALID\")}' ";
    std::string quoted = "'";
    for (char c : input) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    FILE* pipe = popen((cmd + quoted).c_str(), "r");
    std::string out;
    char buf[256];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    pclose(pipe);
    return out;
}

TEST(Cors, OriginsParseLikeNodeUrl) {
    const char* entries[] = {
        "http://localhost:5173", "HTTP://LOCALHOST:80/", "https://Example.COM:443", "app://localhost",
        "app://LocalHost/",      "tauri://localhost",    "http://127.1:8080",       "http://[::1]:3000/",
        "http://bücher.example", "https://a.b/c/../d?x#y", "localhost:3000",        "*",
        "foo",                   "http://",              "http://a b",              "https://0x7f.1",
    };
    for (const char* entry : entries) {
        std::string expected = node_href(entry);
        auto parsed = parse_cors_origins(entry);
        if (expected == "INVALID") {
            EXPECT_FALSE(parsed) << entry;
        } else {
            ASSERT_TRUE(parsed) << entry;
            std::string e = expected;
            while (!e.empty() && e.back() == '/') e.pop_back();
            EXPECT_EQ(parsed->at(0), e) << entry;
        }
    }
    EXPECT_EQ(parse_cors_origins(" , ,"), std::vector<std::string>{});
    EXPECT_FALSE(parse_cors_origins("http://a.com, bareword"));
    auto list = parse_cors_origins("http://a.com/, app://localhost");
    ASSERT_TRUE(list);
    EXPECT_TRUE(origin_allowed(*list, "http://a.com"));
    EXPECT_TRUE(origin_allowed(*list, "http://a.com//"));
    EXPECT_FALSE(origin_allowed(*list, "http://A.com"));
    EXPECT_FALSE(origin_allowed(*list, "http://a.com\xc3\xa9"));
}

TEST(Cors, LayerOnAndOff) {
    {
        TestServer plain;
        EXPECT_EQ(plain.request("OPTIONS", "/api/v1/system/health").status, 405u);
        EXPECT_EQ(plain.request("OPTIONS", "/nowhere").status, 404u);
        auto get = plain.request("GET", "/api/v1/system/health", {}, {{"Origin", "http://localhost:5173"}});
        for (const auto& [k, v] : get.headers) EXPECT_NE(k.rfind("access-control-", 0), 0u) << k;
    }
    TestServer server({.settings = {{"CORS_ORIGIN", "http://localhost:5173/, app://localhost"}}});
    for (const char* path : {"/api/v1/notes", "/nowhere", "/api/v1/system/health"}) {
        auto pre = server.request("OPTIONS", path, {}, {{"Origin", "http://localhost:5173"}});
        EXPECT_EQ(pre.status, 200u) << path;
        EXPECT_TRUE(pre.body.empty());
        EXPECT_EQ(pre.header("access-control-allow-origin"), "http://localhost:5173");
        EXPECT_EQ(pre.header("access-control-allow-methods"), "GET,POST,PUT,DELETE,PATCH,OPTIONS");
        EXPECT_EQ(pre.header("access-control-allow-headers"), "authorization,content-type,accept");
        EXPECT_FALSE(pre.header("x-request-id"));
        EXPECT_FALSE(pre.header("access-control-allow-credentials"));
        EXPECT_FALSE(pre.header("access-control-max-age"));
    }
    auto allowed = server.request("GET", "/api/v1/system/health", {}, {{"Origin", "http://localhost:5173/"}});
    EXPECT_EQ(allowed.header("access-control-allow-origin"), "http://localhost:5173/");
    EXPECT_EQ(allowed.header("access-control-expose-headers"), "x-request-id");
    EXPECT_EQ(allowed.header("vary"), "origin, access-control-request-method, access-control-request-headers");
    auto other = server.request("GET", "/api/v1/system/health", {}, {{"Origin", "http://evil.example"}});
    EXPECT_EQ(other.status, 200u);
    EXPECT_FALSE(other.header("access-control-allow-origin"));
    EXPECT_TRUE(other.header("vary"));
    auto nf = server.request("GET", "/nowhere", {}, {{"Origin", "app://localhost"}});
    EXPECT_EQ(nf.status, 404u);
    EXPECT_EQ(nf.header("access-control-allow-origin"), "app://localhost");
}

TEST(Bind, AddressesAndTheirFailures) {
    struct Case {
        std::string host, port;
        std::string address_prefix;  // the bound address starts so; empty: binding fails
        std::string error = {};
    };
    const Case cases[] = {
        {"127.0.0.1", "0", "127.0.0.1:"},
        {"localhost", "0", ""},  // resolved; the first address that binds
        {"[::1]", "0", "[::1]:"},
        {"nonexistent.invalid", "0", "", "Failed to bind address nonexistent.invalid:0: could not resolve to any address"},
        {"127.0.0.1", "http-not-a-port", "", "Failed to bind address 127.0.0.1:http-not-a-port: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + c.port);
        http::Server server(std::make_shared<ApiService>(http::Router(api_routes()), "secret", std::nullopt,
                                                         std::make_shared<BlockingPool>()));
        auto bound = server.bind(c.host, c.port);
        if (c.error.empty()) {
            ASSERT_TRUE(bound) << bound.error().chain();
            EXPECT_TRUE(bound->address.starts_with(c.address_prefix)) << bound->address;
            EXPECT_GT(bound->port, 0);
        } else {
            ASSERT_FALSE(bound);
            EXPECT_TRUE(bound.error().chain().starts_with(c.error)) << bound.error().chain();
        }
    }
}

// A server whose routes are probes of the HTTP layer itself.
class LayerServer {
public:
    LayerServer() {
        http::Router router(api_routes());
        router.bind("create_note_handler", [](http::Request& r) -> http::HandlerResult {
            struct Body {
                std::string title;
            };
            auto doc = http::json_document(r);
            if (!doc) return std::unexpected(http::Failure(doc.error()));
            if (!doc->value.is_object() || !doc->value.contains("title") || !doc->value["title"].is_string())
                return std::unexpected(http::Failure(http::Rejection{422, "Failed to deserialize the JSON body into the target type: missing field `title`"}));
            Json out = Json::object();
            out["bytes"] = r.body.size();
            return http::Response::json(out, 201);
        });
        router.bind("upload_file", [](http::Request& r) -> http::HandlerResult {
            if (!r.multipart || !*r.multipart)
                return std::unexpected(AppError::bad_request(
                    "Failed to read multipart: " + (r.multipart ? r.multipart->error().message : std::string("none"))));
            Json parts = Json::array();
            for (const auto& p : (*r.multipart)->parts) {
                Json part = Json::object();
                part["name"] = p.name;
                part["filename"] = p.filename ? Json(*p.filename) : Json(nullptr);
                part["size"] = p.size;
                if (p.file) {
                    std::ifstream in(*p.file, std::ios::binary);
                    std::string head(16, '\0');
                    in.read(head.data(), 16);
                    head.resize(static_cast<std::size_t>(in.gcount()));
                    part["head"] = head;
                } else {
                    part["data"] = p.data;
                }
                parts.push_back(part);
            }
            return http::Response::json(parts, 201);
        });
        router.bind("list_notes", [](http::Request&) -> http::HandlerResult { throw std::runtime_error("boom"); });
        router.bind("health", [](http::Request&) -> http::HandlerResult { return http::Response::json(Json::object()); });
        // A handler that needs a thread of its own, as the answer's deadline timer does.
        router.bind("get_job", [](http::Request&) -> http::HandlerResult {
            std::jthread helper([] {});
            return http::Response::json(Json::object());
        });
        router.bind("stream_job_events", [this](http::Request&) -> http::HandlerResult {
            return http::Response::sse([this](http::StreamWriter& w) {
                ++streams_started;
                for (int i = 0; i < 3; ++i)
                    if (!w.event("tick", std::to_string(i))) return;
                while (!w.closed()) {
                    if (!w.comment("")) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                ++streams_ended;
            });
        });
        auto service = std::make_shared<ApiService>(std::move(router), secret, std::nullopt, pool);
        server_ = std::make_unique<http::Server>(service);
        port = server_->bind("127.0.0.1", "0")->port;
        thread_ = std::thread([this] { (void)server_->run(); });
        Json header = Json::object();
        header["alg"] = "HS256";
        auto now = static_cast<std::uint64_t>(now_epoch_seconds());
        token = auth::sign_hs256(header, auth::claims_json({"u", "e", now + 600, now}), secret);
    }
    ~LayerServer() {
        server_->stop();
        thread_.join();
    }
    testing::HeaderList auth() const { return {{"Authorization", "Bearer " + token}}; }

    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>();
    std::string secret = "layer-secret";
    std::string token;
    std::uint16_t port = 0;
    std::atomic<int> streams_started{0};
    std::atomic<int> streams_ended{0};

private:
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
};

TEST(Extraction, PlainTextRejections) {
    LayerServer s;
    struct Case {
        std::string body;
        std::string content_type;
        unsigned status;
        std::string prefix;
    };
    const Case cases[] = {
        {R"({"title":"x"})", "application/json", 201, ""},
        {R"({"title":"x"})", "application/vnd.api+json; charset=utf-8", 201, ""},
        {R"({"title":"x"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
        {R"({"title":"x")", "application/json", 400, "Failed to parse the request body as JSON: "},
        {"", "application/json", 400, "Failed to parse the request body as JSON: "},
        {R"({"title":5})", "application/json", 422, "Failed to deserialize the JSON body into the target type: "},
    };
    for (const auto& c : cases) {
        auto headers = s.auth();
        headers.emplace_back("Content-Type", c.content_type);
        auto r = http_request(s.port, "POST", "/api/v1/notes", c.body, headers);
        EXPECT_EQ(r.status, c.status) << c.body << " " << c.content_type;
        if (!c.prefix.empty()) {
            EXPECT_EQ(r.body.rfind(c.prefix, 0), 0u) << r.body;
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        }
    }
}

TEST(BodyLimits, DefaultLimitAndKeepAlive) {
    LayerServer s;
    HttpConnection conn(s.port);
    auto headers = s.auth();
    std::string at_limit = R"({"title":")" + std::string(2'097'152 - 12, 'a') + R"("})";
    ASSERT_EQ(at_limit.size(), 2'097'152u);
    EXPECT_EQ(conn.request("POST", "/api/v1/notes", at_limit, headers).status, 201u);
    // A rejected request's body never reaches the next request on the same connection.
    auto unauthorized = conn.request("POST", "/api/v1/notes", R"({"title":"x"})");
    EXPECT_EQ(unauthorized.status, 401u);
    EXPECT_EQ(conn.request("POST", "/api/v1/notes", R"({"title":"y"})", headers).status, 201u);
    auto wrong_method = conn.request("PUT", "/api/v1/notes", R"({"title":"x"})", headers);
    EXPECT_EQ(wrong_method.status, 405u);
    EXPECT_EQ(conn.request("GET", "/api/v1/system/health").status, 200u);

    auto over = http_request(s.port, "POST", "/api/v1/notes", at_limit + " ", headers);
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_TRUE(over.header("x-request-id"));
    // Chunked bodies are held to the same limit.
    HttpConnection chunked(s.port);
    std::string big(2'097'153, 'b');
    std::string raw = "POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token +
                      "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", big.size());
    raw += size + big + "\r\n0\r\n\r\n";
    EXPECT_EQ(chunked.raw(raw).status, 413u);
}

std::string multipart_body(const std::string& boundary, const std::vector<std::array<std::string, 3>>& parts) {
    std::string body;
    for (const auto& [name, filename, content] : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
        if (!filename.empty()) body += "; filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + content + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

TEST(Multipart, UploadsStreamToFilesUnderTheAreaLimit) {
    LayerServer s;
    const std::string boundary = "----lumeth-boundary-7MA4YWxk";
    std::string file(3'000'000, 'x');
    file.replace(0, 10, "\r\n--not-it");  // a near-boundary inside the data
    auto body = multipart_body(boundary, {{"title", "", "Quarterly notes"}, {"file", "q.pdf", file}});
    auto headers = s.auth();
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    auto r = http_request(s.port, "POST", "/api/v1/files/upload", body, headers);
    ASSERT_EQ(r.status, 201u) << r.body;
    Json parts = r.json();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["data"], "Quarterly notes");
    EXPECT_EQ(parts[1]["filename"], "q.pdf");
    EXPECT_EQ(parts[1]["size"], 3'000'000);
    EXPECT_EQ(parts[1]["head"], file.substr(0, 16));

    // Over the area's limit, the handler is told of the read error.
    std::string huge(http::kFilesBodyLimit, 'z');
    auto over = http_request(s.port, "POST", "/api/v1/files/upload",
                             multipart_body(boundary, {{"file", "big.bin", huge}}), headers);
    EXPECT_EQ(over.status, 400u);
    EXPECT_NE(over.body.find("length limit exceeded"), std::string::npos);

    auto no_boundary = s.auth();
    no_boundary.emplace_back("Content-Type", "multipart/form-data");
    auto bad = http_request(s.port, "POST", "/api/v1/files/upload", "x", no_boundary);
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.body, "Invalid `boundary` for `multipart/form-data` request");
    // Without a token nothing of the body is read.
    auto anon = http_request(s.port, "POST", "/api/v1/files/upload", body,
                             {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
    EXPECT_EQ(anon.status, 401u);
}

TEST(Cors, WithoutTheLayerOptionsIsAnOrdinaryMethod) {
    LayerServer s;
    // A protected route checks the token before the method.
    EXPECT_EQ(http_request(s.port, "OPTIONS", "/api/v1/notes", {}, {{"Origin", "http://localhost:5173"}}).status, 401u);
    auto with_token = http_request(s.port, "OPTIONS", "/api/v1/notes", {}, s.auth());
    EXPECT_EQ(with_token.status, 405u);
    EXPECT_FALSE(with_token.header("access-control-allow-origin"));
}

TEST(Handlers, ExceptionsBecomeTheInternalError) {
    LayerServer s;
    auto r = http_request(s.port, "GET", "/api/v1/notes", {}, s.auth());
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"({"error":{"code":"INTERNAL_ERROR","message":"An internal error occurred"}})");
}

TEST(Streams, EventsArriveAndAGoneClientStopsTheProducer) {
    LayerServer s;
    {
        testing::SseReader reader(s.port, "/api/v1/jobs/events", s.auth());
        EXPECT_EQ(reader.status(), 200u);
        EXPECT_EQ(reader.header("content-type"), "text/event-stream");
        EXPECT_EQ(reader.header("cache-control"), "no-cache");
        for (int i = 0; i < 3; ++i) {
            auto ev = reader.next(std::chrono::seconds(5));
            ASSERT_TRUE(ev);
            EXPECT_EQ(ev->event, "tick");
            EXPECT_EQ(ev->data, std::to_string(i));
        }
    }
    for (int i = 0; i < 200 && s.streams_ended == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s.streams_started, 1);
    EXPECT_EQ(s.streams_ended, 1);
    // Other requests are served while a stream is open.
    testing::SseReader second(s.port, "/api/v1/jobs/events", s.auth());
    EXPECT_EQ(http_request(s.port, "GET", "/api/v1/system/health").status, 200u);
}

#if LUMETH_TEST_SEAMS
// A handler bound inline answers from the I/O thread: it is served while the blocking
// pool refuses work, when a handler bound the usual way gets the 503.
TEST(Handlers, InlineHandlersNeedNoPoolThread) {
    http::Router router(api_routes());
    router.bind("health", [](http::Request&) -> http::HandlerResult { return http::Response::json(Json::object()); },
                http::Execution::Inline);
    router.bind("get_job", [](http::Request&) -> http::HandlerResult { return http::Response::json(Json::object()); });
    auto pool = std::make_shared<BlockingPool>();
    auto service = std::make_shared<ApiService>(std::move(router), "secret", std::nullopt, pool);
    http::Server server(service);
    const auto port = server.bind("127.0.0.1", "0")->port;
    std::thread runner([&] { (void)server.run(); });
    pool->refuse_submissions_for_tests(0, 100);
    struct Case {
        const char* target;
        unsigned status;
    };
    const Case cases[] = {{"/api/v1/system/health", 200u}, {"/api/v1/jobs/some-job", 503u}, {"/api/v1/system/health", 200u}};
    Json header = Json::object();
    header["alg"] = "HS256";
    const auto now = static_cast<std::uint64_t>(now_epoch_seconds());
    const auto token = auth::sign_hs256(header, auth::claims_json({"u", "e", now + 600, now}), "secret");
    for (const auto& c : cases)
        EXPECT_EQ(http_request(port, "GET", c.target, {}, {{"Authorization", "Bearer " + token}}).status, c.status)
            << c.target;
    server.stop();
    runner.join();
}
#endif

// Under an address-space or thread limit a request, or a stream, may find no thread to
// run on: it is answered 503 and the server goes on serving.
TEST(ThreadRefusal, RequestsAndStreamsWithoutAThreadGet503AndServingGoesOn) {
    enum class Refusal {
        SystemRefusesThreads,  // pthread_create fails, as when address space runs out
        PoolRefusesSecondJob,  // the stream's producer is refused after its handler ran
    };
    enum class Warm { No, OnePoolThread };
    struct Case {
        const char* name;
        Refusal refusal;
        Warm warm;
        std::string method, target, body;
        bool closes;      // the refusal closes the connection (the pool had no thread for it)
        unsigned served;  // the status once threads can be started again
    };
    const Case cases[] = {
        {"a handler that gets no pool thread", Refusal::SystemRefusesThreads, Warm::No, "POST", "/api/v1/notes",
         R"({"title":"x"})", true, 201},
        {"a handler whose own thread cannot start", Refusal::SystemRefusesThreads, Warm::OnePoolThread, "GET",
         "/api/v1/jobs/some-job", "", false, 200},
#if LUMETH_TEST_SEAMS
        {"a stream whose producer gets no thread", Refusal::PoolRefusesSecondJob, Warm::No, "GET",
         "/api/v1/jobs/events", "", true, 200},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LayerServer s;
        // Answered without the pool: the server's own threads have all started.
        ASSERT_EQ(http_request(s.port, "GET", "/nowhere").status, 404u);
        if (c.warm == Warm::OnePoolThread) {
            ASSERT_EQ(http_request(s.port, "GET", "/api/v1/system/health").status, 200u);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its thread goes idle
        }
        const bool stream = c.target == "/api/v1/jobs/events";
        HttpResponse refused;
        if (c.refusal == Refusal::SystemRefusesThreads) {
            testing::ThreadsRefused no_threads;
            refused = http_request(s.port, c.method, c.target, c.body, s.auth());
        } else {
#if LUMETH_TEST_SEAMS
            s.pool->refuse_submissions_for_tests(1, 1);
#endif
            refused = http_request(s.port, c.method, c.target, c.body, s.auth());
        }
        EXPECT_EQ(refused.status, 503u);
        EXPECT_EQ(refused.body, R"({"error":{"code":"SERVICE_UNAVAILABLE","message":"Service unavailable: The server is busy; try again shortly"}})");
        EXPECT_EQ(refused.header("retry-after"), "1");
        EXPECT_EQ(refused.header("connection") == "close", c.closes);
        EXPECT_TRUE(refused.header("x-request-id"));
        if (stream) {
            EXPECT_EQ(s.streams_started, 0);
        }

        // Once threads start again, the same request is served, and so is everything else.
        if (stream) {
            testing::SseReader reader(s.port, c.target, s.auth());
            EXPECT_EQ(reader.status(), c.served);
            auto ev = reader.next(std::chrono::seconds(5));
            ASSERT_TRUE(ev);
            EXPECT_EQ(ev->event, "tick");
        } else {
            EXPECT_EQ(http_request(s.port, c.method, c.target, c.body, s.auth()).status, c.served);
        }
        EXPECT_EQ(http_request(s.port, "GET", "/api/v1/system/health").status, 200u);
    }
}

}  // namespace
}  // namespace lumeth
