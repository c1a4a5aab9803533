// A small synchronous HTTP/1.1 client for tests: one request per call on a fresh
// connection, or several on one kept-alive connection; plus a reader of server-sent
// events. Test helper; one object per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumeth/base/json.h"

namespace lumeth::testing {

struct HttpResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    Json json() const;  // the body parsed as JSON (null when it is not JSON)
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Sends one request to 127.0.0.1:port on a new connection.
HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body = {}, const HeaderList& headers = {});

// A kept-alive connection.
class HttpConnection {
public:
    explicit HttpConnection(std::uint16_t port);
    ~HttpConnection();
    HttpResponse request(const std::string& method, const std::string& target, const std::string& body = {},
                         const HeaderList& headers = {});
    // Sends raw bytes and reads one response (for malformed or unusual requests).
    HttpResponse raw(const std::string& bytes);
    bool is_open() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct SseEvent {
    std::string event;
    std::string data;
};

// Reads a server-sent event stream; construction sends the request and reads the head.
class SseReader {
public:
    SseReader(std::uint16_t port, const std::string& target, const HeaderList& headers = {});
    // A request of any method with a body (a JSON body unless `headers` name a type).
    SseReader(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body,
              const HeaderList& headers);
    ~SseReader();
    unsigned status() const;
    std::optional<std::string> header(std::string_view name) const;
    // The next event (comments skipped), or none after `timeout` or at the end.
    std::optional<SseEvent> next(std::chrono::milliseconds timeout);
    // Raw bytes received so far and not yet consumed into events.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumeth::testing
