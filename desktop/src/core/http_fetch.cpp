/*
 * Runs one blocking HTTP request through libcurl and returns the status and body, or an error.
 * Each fetch call makes its own handle, turns the request into options and lets on_body gather the
 * response in a Sink on the stack. A status such as 404 still counts as a successful fetch, so
 * callers have to check it themselves.
 */
#include "lumeth/desktop/core/http_fetch.h"

#include <curl/curl.h>

#include <memory>

#include "lumeth/base/http_client.h"

namespace lumeth::desktop {
namespace {

struct Sink {
    std::string body;
    std::size_t max = 0;
    bool too_large = false;
};

// Returning fewer bytes than were delivered makes libcurl abort the transfer. A chunk that would
// pass the limit is refused whole: with max 10 and 8 bytes stored, 2 more fit but 3 do not. A max
// of 0 means no limit.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink->max && sink->body.size() + n > sink->max) {
        sink->too_large = true;
        return 0;
    }
    sink->body.append(data, n);
    return n;
}

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

Result<FetchResponse, Error> fetch(const FetchRequest& request) {
    net::http::global_init();
    EasyHandle handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) return std::unexpected(Error("Failed to create HTTP client"));
    CURL* easy = handle.get();
    Sink sink{.body = {}, .max = request.max_body};
    HeaderList headers(nullptr, &curl_slist_free_all);
    auto add_header = [&](const std::string& line) {
        // curl_slist_append returns the head of the grown list, or null with the old list
        // untouched. The old pointer is released first, since reset would otherwise free nodes
        // that grown still uses.
        if (curl_slist* grown = curl_slist_append(headers.get(), line.c_str())) {
            (void)headers.release();
            headers.reset(grown);
        }
    };
    for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
    if (request.body && request.body->empty()) add_header("Content-Length: 0");

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // CURLOPT_CUSTOMREQUEST changes just the method word. Without NOBODY libcurl would wait for a
    // body that a HEAD response never has.
    if (request.method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    if (request.body) {
        // libcurl does not copy these bytes, so request.body must stay alive until the transfer
        // ends. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Lumeth-Desktop");
    if (request.timeout.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.https_only) curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    if (request.follow_https_redirects) {
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    if (request.ca_pem) {
        curl_blob blob{const_cast<char*>(request.ca_pem->data()), request.ca_pem->size(), CURL_BLOB_COPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }

    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Tested before code, because the abort from on_body also shows up there as a general write
    // error.
    if (sink.too_large) return std::unexpected(Error("The response body is larger than allowed"));
    if (code != CURLE_OK) return std::unexpected(Error(curl_easy_strerror(code)));
    return FetchResponse{status, std::move(sink.body)};
}

}  // namespace lumeth::desktop
