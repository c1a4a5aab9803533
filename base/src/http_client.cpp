/*
 * Sends HTTP requests through libcurl, either collecting the whole response or streaming the body
 * to a sink. Both ways fill a Transfer in prepare() and drive it in run(); libcurl calls the
 * header and body callbacks from inside that loop. send() does this on the calling thread, while
 * open_stream() uses a detached thread and returns once the final response head is known.
 * Transfers of one client share connections, DNS entries and TLS sessions through its Core, which
 * they keep alive.
 */
#include "lumeth/base/http_client.h"

#include <array>
#include <future>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "lumeth/base/test_seams.h"
#include "lumeth/base/unicode.h"
#include "lumeth/base/url.h"

namespace lumeth::net::http {
namespace {

using Clock = std::chrono::steady_clock;

// The bytes a header name may hold. Spaces, colons, control bytes and bytes above 0x7E fall to the
// default and are refused.
bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

// Interrupts a transfer's wait from any thread while its multi handle is alive.
struct Waker {
    std::mutex mutex;
    // Null until prepare() sets it and again after detach(); a wake in either state does nothing.
    CURLM* multi = nullptr;
    void wake() {
        std::lock_guard lock(mutex);
        if (multi) curl_multi_wakeup(multi);
    }
    void detach() {
        // Waits for a wake in progress, so the multi handle is not freed under it.
        std::lock_guard lock(mutex);
        multi = nullptr;
    }
};

}  // namespace

// Owned jointly by the client and its transfers, because a detached stream may outlive the
// HttpClient while libcurl still uses the share handle and these locks.
struct HttpClient::Core {
    CURLSH* share = nullptr;
    // One mutex for each kind of data libcurl shares, indexed by its curl_lock_data value.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // Vetted addresses of the last host a vetting client connected to.
    std::mutex vet_mutex;
    // A single entry, replaced when another host is vetted; vet_mutex guards it together with its
    // expiry.
    std::optional<VettedHost> vetted;
    Clock::time_point vetted_until{};

    ~Core() {
        if (share) curl_share_cleanup(share);
    }
};

namespace {

// The access kind is ignored: readers take the same exclusive lock as writers.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClient::Core*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient::Core*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// The state of one request. libcurl holds raw pointers into it (callback data, error buffer,
// request body), so it must not be copied or moved once prepared.
struct Transfer {
    std::shared_ptr<HttpClient::Core> core;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    curl_slist* connect_to_list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string request_body;
    std::shared_ptr<Waker> waker = std::make_shared<Waker>();

    // Header lines of the head now being read; they move to `headers` only when that head turns
    // out to be the final one.
    std::vector<Header> pending_headers;
    std::vector<Header> headers;
    long status = 0;
    std::string body;

    bool streaming = false;
    BodySink* sink = nullptr;
    std::function<void()> on_head;
    // Set once the head has been handed to the caller; from then on body data goes to the sink
    // instead of `body`.
    bool head_reported = false;
    bool sink_stopped = false;
    std::optional<std::size_t> max_body_bytes;
    bool body_too_large = false;
    Clock::time_point last_activity = Clock::now();

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    ~Transfer() {
        // Detaching comes first so that no other thread can wake a handle being destroyed. The
        // easy handle then leaves the multi handle before either is cleaned up, and the lists go
        // last because the easy handle refers to them.
        waker->detach();
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(header_list);
        curl_slist_free_all(resolve_list);
        curl_slist_free_all(connect_to_list);
    }
};

std::string_view trim_crlf(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// Receives one header line per call and gathers lines until the blank line that ends a head.
std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    t.last_activity = Clock::now();
    // A status line opens a new head, so the headers of an earlier interim response are dropped.
    if (line.starts_with("HTTP/")) {
        t.pending_headers.clear();
        return n;
    }
    if (trim_crlf(line).empty()) {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        // Codes below 200 are interim responses; the real head is still to come.
        if (code >= 200) {
            t.status = code;
            t.headers = std::move(t.pending_headers);
            t.pending_headers.clear();
            // Only a 200 is streamed. The body of another status is gathered in `body` and
            // delivered along with the head, so the caller can read an error text whole.
            if (t.streaming && code == 200 && t.on_head && !t.head_reported) {
                t.head_reported = true;
                t.on_head();
            }
        }
        return n;
    }
    if (auto colon = line.find(':'); colon != std::string_view::npos)
        t.pending_headers.push_back({std::string(trim_crlf(line.substr(0, colon))),
                                     std::string(trim_crlf(line.substr(colon + 1)))});
    return n;
}

// Passes a piece of the body to the sink or appends it to the buffer. Returning fewer bytes than
// were given makes libcurl end the transfer with CURLE_WRITE_ERROR; the flags set here tell run()
// why.
std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t.last_activity = Clock::now();
    if (t.streaming && t.head_reported && t.sink) {
        const bool go_on = t.sink->on_data(std::string_view(data, n));
        // Taken again after the sink returns, so the time a slow sink needs is not counted as
        // silence of the server.
        t.last_activity = Clock::now();
        if (!go_on) {
            t.sink_stopped = true;
            return 0;  // ends the transfer
        }
        return n;
    }
    // The piece that would cross the limit is not kept: with a limit of 10 and 8 bytes held, 2
    // more pass and 3 end the transfer.
    if (t.max_body_bytes && t.body.size() + n > *t.max_body_bytes) {
        t.body_too_large = true;
        return 0;  // ends the transfer
    }
    t.body.append(data, n);
    return n;
}

Error refused(std::string message) { return Error{Error::Kind::Refused, std::move(message)}; }

// The host and port libcurl will connect to for `url_text`.
std::optional<std::pair<std::string, std::uint16_t>> target_of(std::string_view url_text) {
    auto url = parse_url(url_text);
    if (!url || !url->host) return std::nullopt;
    auto port = url->port_or_default();
    // Absent for a scheme without a default port when the URL names none.
    if (!port) return std::nullopt;
    return std::make_pair(url->host_text(), *port);
}

// Looks for approved addresses in the cached entry, then in the pinned host of the options, and
// only then asks vet_host. A refusal becomes an error of kind Refused and is not cached.
Result<VettedHost, Error> vetted_target(HttpClient::Core& core, const ClientOptions& options,
                                        const std::string& host, std::uint16_t port) {
    {
        std::lock_guard lock(core.vet_mutex);
        if (core.vetted && core.vetted->host == host && core.vetted->port == port && Clock::now() < core.vetted_until)
            return *core.vetted;
    }
    if (options.pinned && options.pinned->host == host && options.pinned->port == port) return *options.pinned;
    // Called without the lock, so a slow check does not hold up other transfers. Two threads may
    // therefore vet the same host at once; the later result stays cached.
    auto outcome = options.vet_host(host, port);
    if (!outcome) return std::unexpected(refused(std::move(outcome).error()));
    std::lock_guard lock(core.vet_mutex);
    core.vetted = *outcome;
    core.vetted_until = Clock::now() + std::chrono::minutes(5);
    return std::move(*outcome);
}

// Sets up the handles and options of a transfer without starting it. After an error the destructor
// of Transfer releases whatever had been created.
Result<void, Error> prepare(Transfer& t, const Request& request, const ClientOptions& options) {
    for (const auto& header : request.headers)
        if (auto problem = check_header(header)) return std::unexpected(refused(*problem));

    t.easy = curl_easy_init();
    t.multi = curl_multi_init();
    if (!t.easy || !t.multi) return std::unexpected(Error{Error::Kind::Transport, "failed to create a transfer"});
    // From here on a wake can reach the transfer.
    t.waker->multi = t.multi;
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, t.core->share);
    // Keeps libcurl from using signals for timeouts, which does not go together with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    // A redirect comes back as an ordinary response. Following it here would contact a host that
    // vet_host was not asked about.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "lumeth/0.1");
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    const long timeout_ms = static_cast<long>(options.timeout.count());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // A stream may run for as long as data keeps coming, so it gets no total limit; run() applies
    // the same duration to gaps between data instead.
    if (!t.streaming) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);

    // libcurl does not copy CURLOPT_POSTFIELDS, so the bytes must live in the transfer. The
    // explicit size lets a body contain zero bytes.
    t.request_body = request.body;
    if (request.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size()));
    } else if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        // With a body, CURLOPT_POSTFIELDS alone would turn the request into a POST; the custom
        // name keeps the method as given.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!t.request_body.empty()) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size()));
        }
    }

    for (const auto& header : request.headers) {
        // libcurl drops a header written "Name:"; "Name;" sends it with an empty value.
        std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    // A name with nothing after the colon removes the header, so libcurl does not wait for a "100
    // Continue" before sending a body.
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

    if (options.vet_host) {
        auto target = target_of(request.url);
        if (!target) return std::unexpected(Error{Error::Kind::Transport, "URL rejected: Malformed input to a URL function"});
        auto vetted = TRY(vetted_target(*t.core, options, target->first, target->second));
        if (!vetted.addresses.empty()) {
            // Builds "host:port:address,address", with IPv6 addresses in brackets. Given as
            // CURLOPT_RESOLVE, it makes libcurl connect to the addresses that were vetted rather
            // than look the name up again.
            std::string entry = vetted.host + ":" + std::to_string(vetted.port) + ":";
            for (std::size_t i = 0; i < vetted.addresses.size(); ++i) {
                if (i) entry += ",";
                const auto& ip = vetted.addresses[i];
                entry += ip.v6 ? "[" + ip.to_string() + "]" : ip.to_string();
            }
            t.resolve_list = curl_slist_append(t.resolve_list, entry.c_str());
            curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve_list);
        }
    }

#if LUMETH_TEST_SEAMS
    for (const auto& entry : test_seams::connect_to_entries())
        t.connect_to_list = curl_slist_append(t.connect_to_list, entry.c_str());
    if (t.connect_to_list) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connect_to_list);
    if (auto pem = test_seams::extra_ca_pem()) {
        // `pem` ends with this block, so libcurl is told to copy the data.
        curl_blob blob{pem->data(), pem->size(), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
#endif

    curl_multi_add_handle(t.multi, e);
    return {};
}

// Drives the transfer to its end on the calling thread. `idle` is the longest allowed gap without
// data; without it only the time limits set in prepare() apply.
Result<void, Error> run(Transfer& t, std::stop_token stop, std::optional<std::chrono::milliseconds> idle) {
    // Holds the waker by shared pointer and ends the poll below early when a stop is requested;
    // the loop then sees the request itself.
    std::stop_callback on_stop(stop, [waker = t.waker] { waker->wake(); });
    t.last_activity = Clock::now();
    int running = 1;
    while (true) {
        const CURLMcode mc = curl_multi_perform(t.multi, &running);
        if (mc != CURLM_OK) return std::unexpected(Error{Error::Kind::Transport, curl_multi_strerror(mc)});
        // Checked before cancellation, so a transfer that has just finished is judged by its own
        // result.
        if (!running) break;
        if (stop.stop_requested() || (t.sink && t.sink->abandoned()))
            return std::unexpected(Error{Error::Kind::Cancelled, std::string(kCancelledText)});
        int wait_ms = 1000;
        if (idle) {
            const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.last_activity);
            if (since >= *idle)
                return std::unexpected(Error{Error::Kind::TimedOut,
                                             fmt::format("Operation timed out: no data received for {} ms", idle->count())});
            // Waits at most a second, or just past the idle deadline: with a limit of 5000 ms and
            // 4700 ms of silence it waits 301 ms. The extra millisecond makes up for the rounding
            // down of the elapsed time.
            wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, (*idle - since).count() + 1));
        }
        curl_multi_poll(t.multi, nullptr, 0, wait_ms, nullptr);
    }
    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi, &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    if (result == CURLE_OK) return {};
    // A sink that asks to stop has what it wanted, so this counts as success.
    if (result == CURLE_WRITE_ERROR && t.sink_stopped) return {};
    if (result == CURLE_WRITE_ERROR && t.body_too_large)
        return std::unexpected(Error{Error::Kind::Transport, fmt::format("response body exceeds {} bytes", *t.max_body_bytes)});
    // A stop requested while the transfer was failing is reported as a cancellation, not as the
    // transport error.
    if (stop.stop_requested()) return std::unexpected(Error{Error::Kind::Cancelled, std::string(kCancelledText)});
    // The error buffer has the more specific text when libcurl filled it; otherwise the general
    // text for the code is used.
    std::string message = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(result));
    const auto kind = result == CURLE_OPERATION_TIMEDOUT ? Error::Kind::TimedOut : Error::Kind::Transport;
    return std::unexpected(Error{kind, std::move(message)});
}

}  // namespace

void global_init() {
    static std::once_flag once;
    // Sets up libcurl once per process, even when several threads arrive together; create() calls
    // this before making its handles.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Ignores the case of the name and gives the first match; repeated headers must be read from
// `headers`.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (ascii_iequals(h.name, name)) return h.value;
    return std::nullopt;
}

// Returns the problem, or nothing when the header may be sent. Refusing CR and LF keeps a value
// from starting a header line of its own. Tabs and bytes from 0x80 up pass.
std::optional<std::string> check_header(const Header& header) {
    if (header.name.empty()) return "invalid HTTP header name: empty";
    for (unsigned char c : header.name)
        if (!is_token_char(c)) return "invalid HTTP header name";
    for (unsigned char c : header.value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return fmt::format("invalid HTTP header value for '{}'", header.name);
    return std::nullopt;
}

std::shared_ptr<HttpClient> HttpClient::create(ClientOptions options) {
    global_init();
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)), core_(std::make_shared<Core>()) {
    core_->share = curl_share_init();
    // The lock functions and their user data are set before sharing is switched on. The raw Core
    // pointer stays valid because the Core owns the share handle.
    curl_share_setopt(core_->share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(core_->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(core_->share, CURLSHOPT_USERDATA, core_.get());
    curl_share_setopt(core_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(core_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(core_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() = default;

// Blocks until the whole body is in. An HTTP error status such as 404 is still a Response; the
// error result means refusal, transport failure, timeout or cancellation.
Result<Response, Error> HttpClient::send(const Request& request, std::stop_token stop) const {
    Transfer t;
    t.core = core_;
    t.max_body_bytes = options_.max_body_bytes;
    TRY(prepare(t, request, options_));
    TRY(run(t, stop, std::nullopt));
    return Response{t.status, std::move(t.headers), std::move(t.body)};
}

// Blocks until the head of a 200 arrives or the transfer ends before that. A 200 leaves `body`
// empty and the data goes to the sink; another status brings its complete body in the result.
Result<StreamHead, Error> HttpClient::open_stream(Request request, std::shared_ptr<BodySink> sink,
                                                  std::stop_token stop) const {
    auto t = std::make_shared<Transfer>();
    t->core = core_;
    t->streaming = true;
    // A raw pointer is enough, as the thread below holds the sink until the transfer is gone.
    t->sink = sink.get();
    TRY(prepare(*t, request, options_));

    auto head = std::make_shared<std::promise<Result<StreamHead, Error>>>();
    auto future = head->get_future();
    // Runs inside header_callback on the transfer's thread. The transfer is captured raw because a
    // shared pointer stored in its own member would keep it alive forever.
    t->on_head = [t_raw = t.get(), head] { head->set_value(StreamHead{200, t_raw->headers, {}}); };

    std::thread([t, sink, head, stop, idle = options_.timeout]() mutable {
        // Lets the sink interrupt the poll, so that giving up on the stream is noticed at once and
        // not at the next timeout.
        sink->attach_waker([waker = t->waker] { waker->wake(); });
        auto outcome = run(*t, stop, idle);
        // The promise is fulfilled once: by on_head if the head was reported, otherwise here.
        // After a reported head the outcome goes to on_end, where no text means a normal end.
        if (!t->head_reported) {
            if (!outcome)
                head->set_value(std::unexpected(std::move(outcome).error()));
            else
                head->set_value(StreamHead{t->status, std::move(t->headers), std::move(t->body)});
        } else {
            sink->on_end(outcome ? std::nullopt : std::optional<std::string>(outcome.error().message));
        }
        // Drops the sink's hold on the waker before the transfer is destroyed.
        sink->attach_waker({});
        t.reset();  // closes the connection (or returns it to the pool) on this thread
        sink.reset();
    }).detach();
    return future.get();
}

}  // namespace lumeth::net::http
