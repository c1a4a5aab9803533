// The HTTP exchanges of web ingestion, on libcurl: one GET with a total time limit, no
// redirects followed, no proxy (a proxy would connect to a name of its own choosing and
// bypass the vetted address), a host name pinned to a vetted address, a cap on the body,
// and a check of the response head before any body byte is kept. Each call runs on the
// calling thread; a WebClient shares connections between its calls. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumeth/base/net_address.h"
#include "lumeth/base/result.h"

namespace lumeth::urls {

inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;  // 10,485,760
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The status and headers of the final response (after any 1xx), raw header bytes kept.
struct ResponseHead {
    long status = 0;
    HeaderList headers;
    // The first value of a header (ASCII case-insensitive name).
    std::optional<std::string> header(std::string_view name) const;
};

struct WebResponse {
    ResponseHead head;
    std::string body;  // empty when the head check stopped the exchange
    bool body_read = false;
};

// What the caller decides once the head arrived.
enum class HeadVerdict { ReadBody, StopHere };

struct WebRequest {
    std::string url;
    HeaderList headers;
    std::chrono::milliseconds timeout{15'000};
    // Connects the URL's host name to this address (the name stays in Host and TLS).
    std::optional<net::IpAddress> pinned_address;
    std::size_t max_body_bytes = kMaxBodyBytes;
    // Called once with the final head; StopHere ends the exchange with the head alone.
    std::function<HeadVerdict(const ResponseHead&)> on_head;
};

struct WebError {
    enum class Kind { Transport, TimedOut, TooLarge };
    Kind kind = Kind::Transport;
    std::string message;
};

class WebClient {
public:
    WebClient();
    ~WebClient();
    WebClient(const WebClient&) = delete;
    WebClient& operator=(const WebClient&) = delete;

    Result<WebResponse, WebError> get(const WebRequest& request) const;

    struct Shared;

private:
    std::unique_ptr<Shared> shared_;
};

}  // namespace lumeth::urls
