/*
 * Performs single HTTP GET requests through libcurl, with a cap on body size, an optional pinned
 * address and an optional early stop once the response head is known. Each get call builds its own
 * easy handle and an Exchange, which libcurl's callbacks fill as data arrives: on_header assembles
 * the head and on_body appends the body. Handles made by one client share connections and TLS
 * sessions through a share object guarded by mutexes. After the transfer, get reads the Exchange
 * flags before the curl result code, because a stop requested by a callback also looks like a curl
 * failure.
 */
#include "lumeth/backend/services/urls/web_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "lumeth/base/http_client.h"
#include "lumeth/base/test_seams.h"
#include "lumeth/base/unicode.h"
#include "lumeth/base/url.h"

namespace lumeth::urls {

// Names compare without regard to ASCII case, and the first match wins, so later duplicates of a
// header are not seen here.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (ascii_iequals(key, name)) return value;
    return std::nullopt;
}

// Holds one mutex for each kind of data libcurl can share, indexed by the curl_lock_data value.
// The destructor body runs before the members are destroyed, so the mutexes still exist when
// curl_share_cleanup calls the lock callbacks.
struct WebClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    ~Shared() {
        if (share) curl_share_cleanup(share);
    }
};

namespace {

// The access argument is ignored: readers take the same exclusive lock as writers, which lets
// unlock_share release it without knowing the mode.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<WebClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<WebClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// State of one transfer, reached by the callbacks through a raw pointer, so it must stay in place
// until curl_easy_perform returns.
struct Exchange {
    const WebRequest* request = nullptr;
    CURL* easy = nullptr;
    // Headers of the head now being received; they move into the response only once that head
    // proves to be the final one.
    HeaderList pending;
    WebResponse response;
    bool head_done = false;
    bool stopped_at_head = false;
    bool too_large = false;
};

std::string_view trim_line(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// Called by libcurl once per header line. Returning n accepts the line, while any other count
// aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    // A status line opens a new head, so headers left over from an interim answer such as 100 are
    // dropped here.
    if (line.starts_with("HTTP/")) {
        x.pending.clear();
        return n;
    }
    if (!trim_line(line).empty()) {
        // Splits at the first colon only, so a value such as "a:b" keeps its own colon. A line
        // without a colon is skipped.
        if (auto colon = line.find(':'); colon != std::string_view::npos)
            x.pending.emplace_back(std::string(trim_line(line.substr(0, colon))),
                                   std::string(trim_line(line.substr(colon + 1))));
        return n;
    }
    long status = 0;
    curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);
    // The head_done test also covers trailers after a chunked body: their closing blank line must
    // not replace the stored head or call on_head again.
    if (status < 200 || x.head_done) return n;  // an interim answer; the final head follows
    x.head_done = true;
    x.response.head = ResponseHead{status, std::move(x.pending)};
    x.pending.clear();
    if (x.request->on_head && x.request->on_head(x.response.head) == HeadVerdict::StopHere) {
        x.stopped_at_head = true;
        // The blank line has a nonzero length, so returning 0 makes curl_easy_perform report an
        // error; stopped_at_head lets get tell this from a real failure.
        return 0;  // ends the exchange
    }
    // The buffer starts at the declared length (within the cap), else at 256 KiB.
    std::size_t initial = 256 * 1024;
    if (auto length = x.response.head.header("Content-Length")) {
        try {
            initial = static_cast<std::size_t>(std::stoull(*length));
        } catch (...) {
        }
    }
    // With a cap of 100000 bytes, a declared length of 5000 reserves 5000, and a missing or
    // unparsable one reserves 100000, since 262144 is above the cap. A large declared length
    // therefore can't force a larger reservation than the cap.
    x.response.body.reserve(std::min(initial, x.request->max_body_bytes));
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    // Counts the bytes actually received, which matters when no length was declared. A body of
    // exactly the cap passes; one more byte aborts the transfer.
    if (x.response.body.size() + n > x.request->max_body_bytes) {
        x.too_large = true;
        return 0;
    }
    x.response.body.append(data, n);
    return n;
}

// Owns the easy handle and its lists. libcurl keeps pointers to the lists instead of copying them,
// so they must outlive the transfer and are freed after the handle.
struct EasyHandle {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    curl_slist* connect_to = nullptr;
    ~EasyHandle() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
        curl_slist_free_all(connect_to);
    }
};

}  // namespace

WebClient::WebClient() : shared_(std::make_unique<Shared>()) {
    net::http::global_init();
    shared_->share = curl_share_init();
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
    // libcurl keeps this raw pointer for its lock callbacks; Shared lives on the heap so that its
    // address stays fixed.
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// Defined here because destroying the unique_ptr needs the complete Shared type.
WebClient::~WebClient() = default;

// Any HTTP status, 404 included, counts as success; errors cover only transfer failures, bad
// pinned URLs and oversized bodies.
Result<WebResponse, WebError> WebClient::get(const WebRequest& request) const {
    EasyHandle h;
    if (!h.easy) return std::unexpected(WebError{WebError::Kind::Transport, "failed to create a transfer"});
    Exchange x;
    x.request = &request;
    x.easy = h.easy;
    char errbuf[CURL_ERROR_SIZE] = {};

    CURL* e = h.easy;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
    // Keeps libcurl from using signals for timeouts, which would be process-wide in a threaded
    // program.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // A redirect comes back as an ordinary response, leaving the caller to decide on the next URL.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // Rejects a body whose declared length is over the cap before reading it; on_body enforces the
    // cap on what arrives.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);

    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        h.headers = curl_slist_append(h.headers, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);

    if (request.pinned_address) {
        auto url = net::parse_url(request.url);
        if (!url || !url->host || !url->port_or_default())
            return std::unexpected(WebError{WebError::Kind::Transport, "URL rejected: Malformed input to a URL function"});
        // Only a domain name needs a lookup to override. The entry has the form host:443:address,
        // with brackets around IPv6, and the URL keeps its host name for the Host header and TLS.
        if (url->host->kind == net::HostKind::Domain) {
            const auto& ip = *request.pinned_address;
            const std::string entry = url->host_text() + ":" + std::to_string(*url->port_or_default()) + ":" +
                                      (ip.v6 ? "[" + ip.to_string() + "]" : ip.to_string());
            h.resolve = curl_slist_append(h.resolve, entry.c_str());
            curl_easy_setopt(e, CURLOPT_RESOLVE, h.resolve);
        }
    }

#if LUMETH_TEST_SEAMS
    for (const auto& entry : net::test_seams::connect_to_entries())
        h.connect_to = curl_slist_append(h.connect_to, entry.c_str());
    if (h.connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, h.connect_to);
    if (auto pem = net::test_seams::extra_ca_pem()) {
        // The copy flag makes libcurl take its own copy, as pem is gone before the transfer
        // starts.
        curl_blob blob{pem->data(), pem->size(), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
#endif

    const CURLcode result = curl_easy_perform(e);
    // Must precede the result checks, since the deliberate stop yields an error code. body_read is
    // not set on this path.
    if (x.stopped_at_head) return std::move(x.response);
    if (x.too_large || result == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(WebError{WebError::Kind::TooLarge,
                                        "response body exceeds " + std::to_string(request.max_body_bytes) + " bytes"});
    if (result != CURLE_OK) {
        // errbuf starts zeroed, so an empty first byte means libcurl gave no detail and the
        // generic text is used.
        std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
        const auto kind = result == CURLE_OPERATION_TIMEDOUT ? WebError::Kind::TimedOut : WebError::Kind::Transport;
        return std::unexpected(WebError{kind, std::move(message)});
    }
    x.response.body_read = true;
    return std::move(x.response);
}

}  // namespace lumeth::urls
