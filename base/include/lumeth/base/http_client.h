// The HTTP client of outgoing requests, on libcurl. One HttpClient per service holds a
// share handle (connections, DNS answers and TLS sessions are reused across its
// transfers); every transfer gets its own easy handle and runs on the calling thread
// (buffered exchanges) or on a thread of its own (streamed bodies). Transfers follow no
// redirects, honour the usual proxy variables, are never logged, refuse header names and
// values with control characters before anything is sent, and end at once when their stop
// token fires. A client given a host vetter vets the host before connecting and pins the
// transfer to the vetted addresses. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/net_address.h"
#include "lumeth/base/result.h"

namespace lumeth::net::http {

// Must run before other threads start using libcurl (also done on first client creation).
void global_init();

// The message of a transfer ended by its stop token.
inline constexpr std::string_view kCancelledText = "request cancelled";

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "POST";
    std::string url;
    std::vector<Header> headers;
    std::string body;
};

struct Response {
    long status = 0;
    std::vector<Header> headers;
    std::string body;
    // First value of a header (ASCII case-insensitive name).
    std::optional<std::string> header(std::string_view name) const;
};

struct Error {
    enum class Kind { Transport, TimedOut, Cancelled, Refused };
    Kind kind = Kind::Transport;
    std::string message;
};

struct ClientOptions {
    // Buffered exchanges: the whole exchange. Streams: the longest wait without a byte.
    std::chrono::milliseconds timeout{120'000};
    // Vets every host before connecting (remote endpoints the user configured); a refusal
    // ends the transfer with the vetter's text. Empty: hosts are not vetted.
    HostVetter vet_host;
    // Addresses the caller already vetted (used instead of calling the vetter for that host).
    std::optional<VettedHost> pinned;
    // Buffered exchanges: the most body bytes kept; a longer answer ends the transfer with
    // a Transport error "response body exceeds N bytes". None: no cap.
    std::optional<std::size_t> max_body_bytes;
};

// Receives a streamed body on the transfer's thread.
class BodySink {
public:
    virtual ~BodySink() = default;
    // One piece of the body; false stops the transfer.
    virtual bool on_data(std::string_view piece) = 0;
    // The transfer ended: cleanly (no text) or with the client's error text.
    virtual void on_end(std::optional<std::string> failure) = 0;
    // `wake` interrupts the transfer's wait; the sink calls it when it wants to stop early.
    virtual void attach_waker(std::function<void()> wake) = 0;
    virtual bool abandoned() const = 0;
};

// What a streamed exchange gives its caller once the head arrived: for status 200 the
// body goes to the sink; for any other status the whole body is here.
struct StreamHead {
    long status = 0;
    std::vector<Header> headers;
    std::string error_body;
};

class HttpClient {
public:
    static std::shared_ptr<HttpClient> create(ClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const ClientOptions& options() const { return options_; }

    // The whole exchange; any status is a Response.
    Result<Response, Error> send(const Request& request, std::stop_token stop = {}) const;

    // Starts the exchange on a thread of its own and returns once the answer's head
    // arrived. Status 200: the body is handed to `sink` until the transfer ends. `stop`
    // ends the transfer at any point.
    Result<StreamHead, Error> open_stream(Request request, std::shared_ptr<BodySink> sink,
                                          std::stop_token stop = {}) const;

    struct Core;

private:
    explicit HttpClient(ClientOptions options);
    ClientOptions options_;
    std::shared_ptr<Core> core_;
};

// Checks a header the way it would be sent: a token name, a value without control
// characters other than tab. Absent when fine, else the (value-free) error text.
std::optional<std::string> check_header(const Header& header);

}  // namespace lumeth::net::http
