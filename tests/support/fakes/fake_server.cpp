/*
 * Runs a loopback HTTP server whose answers the caller dictates, and builds the throwaway
 * certificates its TLS mode presents. One accept thread gives each connection its own thread,
 * which reads a request, logs it, picks a reply and sends it, until the connection ends. One mutex
 * guards the routes, scripts, log, counters and live descriptors, and one condition variable wakes
 * whoever waits on a hold, a pause, a logged request or an abandoned stream. Teardown depends on
 * order: the stop flag, then socket shutdowns to end blocking calls, then the accept thread's
 * join, then the connection threads' joins.
 */
#include "support/fakes/fake_server.h"

#include <utility>  // before Asio

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lumeth/base/unicode.h"

namespace lumeth::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// --- test PKI -------------------------------------------------------------------------

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};

// Parses the value in OpenSSL's config syntax. The context needs both certificates because key
// identifiers are derived from them: "hash" digests the subject's public key, "keyid" copies the
// issuer's identifier. When OpenSSL returns no extension, the certificate stays as it was.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext) {
        // X509_add_ext stores its own copy, so the local extension still has to be freed.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

// A null issuer makes the certificate its own issuer, as the CA needs. The key and subject name
// must be in place before the extensions and issuer name that are derived from them.
std::unique_ptr<X509, CertDeleter> make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                                             long serial, bool ca) {
    std::unique_ptr<X509, CertDeleter> cert(X509_new());
    // The field counts from zero: 2 means version 3, the version that can carry extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Validity runs from one day (86400 seconds) before now to 30 days after. The early start
    // keeps a client whose clock runs slightly behind from rejecting the certificate as not yet
    // valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* issuer_cert = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
    add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
    if (ca) {
        add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // Copies the issuer's subject key identifier, so the CA must have been given its own
        // first; "always" makes the extension fail without one.
        add_ext(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
        add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
        // Clients match the host against this list, not the common name. A wildcard stands for one
        // label: a.fake.test matches, a.b.fake.test does not. The IP entry serves clients that
        // connect through origin().
        add_ext(cert.get(), issuer_cert, NID_subject_alt_name,
                "DNS:localhost,DNS:*.fake.test,DNS:api.openai.com,DNS:api.anthropic.com,DNS:auth.openai.com,"
                "DNS:openrouter.ai,DNS:chatgpt.com,DNS:app.lumeth.app,DNS:publish.twitter.com,DNS:*.youtube.com,DNS:youtu.be,IP:127.0.0.1");
    }
    // The signature covers everything set above, so a field changed after this would invalidate
    // it.
    X509_sign(cert.get(), issuer_key, EVP_sha256());
    return cert;
}

std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The BIO owns these bytes and they carry no terminator, so they are copied by length before
    // it is freed.
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // Null cipher and passphrase arguments write the key unencrypted, so the TLS context can load
    // it without a password callback.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

}  // namespace

// The function-local static is initialised once even when threads race here. All TLS servers of
// the process then share one CA, so a client that trusts ca_pem accepts each of them.
const TestPki& test_pki() {
    static const TestPki pki = [] {
        std::unique_ptr<EVP_PKEY, KeyDeleter> ca_key(EVP_EC_gen("P-256"));
        auto ca = make_cert(ca_key.get(), "Lumeth Test CA", nullptr, ca_key.get(), 1, true);
        std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
        // Signed with the CA's key, not its own. The serial differs from the CA's because both
        // certificates name the same issuer.
        auto leaf = make_cert(key.get(), "fake.test", ca.get(), ca_key.get(), 2, false);
        return TestPki{cert_pem(ca.get()), cert_pem(leaf.get()), key_pem(key.get())};
    }();
    return pki;
}

// --- records --------------------------------------------------------------------------

std::string RecordedRequest::path() const {
    auto q = target.find('?');
    return q == std::string::npos ? target : target.substr(0, q);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) return v;
    return std::nullopt;
}

// Shows repeated fields, which header() hides by stopping at the first match.
std::size_t RecordedRequest::header_count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& h : headers)
        if (ascii_iequals(h.first, name)) ++n;
    return n;
}

Json RecordedRequest::json() const {
    auto value = parse_json(body);
    return value ? *value : Json(nullptr);
}

Reply Reply::json(int status, const Json& value) {
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = dump_json(value);
    return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", std::move(content_type)}};
    r.body = std::move(body);
    return r;
}

// With an empty list the reply has no chunks and goes out with Content-Length: 0 instead of
// chunked encoding.
Reply Reply::event_stream(std::vector<std::string> chunks) {
    Reply r;
    r.status = 200;
    r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    r.chunks = std::move(chunks);
    return r;
}

std::vector<std::string> split_pieces(std::string_view text, const std::vector<std::size_t>& sizes) {
    std::vector<std::string> out;
    std::size_t pos = 0, i = 0;
    while (pos < text.size()) {
        // A minimum of 1 guarantees progress, and substr clips the last piece. "abcdef" with sizes
        // {1, 3} gives "a", "bcd", "e", "f". Without sizes the whole text is one piece; empty text
        // gives no pieces.
        std::size_t n = sizes.empty() ? text.size() : std::max<std::size_t>(1, sizes[i++ % sizes.size()]);
        out.emplace_back(text.substr(pos, n));
        pos += n;
    }
    return out;
}

// --- server ---------------------------------------------------------------------------

struct FakeServer::Impl {
    ServerOptions options;
    // No thread runs this context, as all socket calls block. It is declared before the acceptor,
    // which is constructed from it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    // Set only for TLS servers; handle() tests its presence to decide whether to do a handshake.
    std::optional<asio::ssl::context> ssl;
    std::uint16_t port = 0;
    std::thread accept_thread;

    // Guards the state below except the stop flag, which is atomic because the loops read it
    // without the lock.
    mutable std::mutex mutex;
    // Shared by waiters with different conditions, so it is signalled with notify_all and each
    // waiter tests its own predicate.
    mutable std::condition_variable cv;
    std::vector<std::thread> threads;
    // Descriptors of connections being served, kept so the destructor can interrupt threads
    // blocked on them.
    std::vector<int> live_fds;
    std::atomic<bool> stopping{false};
    std::map<std::pair<std::string, std::string>, Handler> routes;
    struct Scripted {
        Reply reply;
        std::string body_contains;
    };
    // Keyed by method and path without the query; each queue is in the order the replies were
    // scripted.
    std::map<std::pair<std::string, std::string>, std::deque<Scripted>> scripts;
    std::vector<RecordedRequest> log;
    std::size_t abandoned = 0;
    std::size_t accepted = 0;
    std::set<std::string> released;  // holds let go
    std::uint64_t resets = 0;        // clear_scripts calls: each lets every held reply go

    // Sleeps unless the server stops first; false when stopping.
    bool pause(std::chrono::milliseconds d) {
        if (d.count() <= 0) return !stopping;
        std::unique_lock lock(mutex);
        // The predicate looks at the stop flag alone, so wakeups for logged requests or releases
        // do not cut the delay short.
        cv.wait_for(lock, d, [&] { return stopping.load(); });
        return !stopping;
    }

    // Waits until the hold is released or the scripts are cleared; false when stopping.
    bool wait_for_release(const std::string& hold) {
        if (hold.empty()) return !stopping;
        std::unique_lock lock(mutex);
        // Comparing a counter frees only the replies waiting at the time of a clear. If it reads 2
        // here, a clear makes it 3 and ends this wait, while a reply held afterwards starts from 3
        // and waits for its own release.
        const auto seen = resets;
        cv.wait(lock, [&] { return stopping.load() || released.contains(hold) || resets != seen; });
        return !stopping;
    }

    // Looks for a scripted reply first, then the route's handler, then falls back to a 404 that
    // names the request.
    Reply pick(const RecordedRequest& request) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            auto key = std::make_pair(request.method, request.path());
            if (auto it = scripts.find(key); it != scripts.end()) {
                auto& queue = it->second;
                // Takes the first entry that accepts this body and leaves the passed-over ones
                // queued. With A wanting "x" and then B wanting nothing, a body of "y" takes B,
                // and A stays for a later request.
                const auto taken = std::find_if(queue.begin(), queue.end(), [&](const Scripted& entry) {
                    return entry.body_contains.empty() || request.body.find(entry.body_contains) != std::string::npos;
                });
                if (taken != queue.end()) {
                    Reply r = std::move(taken->reply);
                    queue.erase(taken);
                    return r;
                }
            }
            if (auto it = routes.find(key); it != routes.end()) handler = it->second;
        }
        // The handler was copied so that it runs without the lock. Called under it, a handler
        // using the server's own methods would deadlock, since the mutex is not recursive.
        if (handler) return handler(request);
        Json body = {{"error", {{"message", "no route for " + request.method + " " + request.path()},
                                {"type", "not_found_error"}}}};
        return Reply::json(404, body);
    }

    // Called when a chunk fails to send; a failed head or Content-Length body is not counted.
    void note_abandoned() {
        std::lock_guard lock(mutex);
        ++abandoned;
        cv.notify_all();
    }

    template <typename Stream>
    bool write_all(Stream& stream, std::string_view data) {
        boost::system::error_code ec;
        asio::write(stream, asio::buffer(data.data(), data.size()), ec);
        return !ec;
    }

    // False tells serve() to end the connection, whether the script asked for a drop, the server
    // is stopping or a write failed. The hold and the delay come before the drop, so a dropped
    // reply can also be a late one.
    template <typename Stream>
    bool send_reply(Stream& stream, const Reply& reply) {
        // Waiting mid-way needs chunks to count; without them the hold applies before the head.
        const bool held_mid_way = reply.hold_after_chunks > 0 && !reply.chunks.empty();
        if (!held_mid_way && !wait_for_release(reply.hold)) return false;
        if (!pause(reply.delay_before_head)) return false;
        if (reply.drop_before_head) return false;
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                       std::string_view(beast::http::obsolete_reason(
                                           static_cast<beast::http::status>(reply.status))));
        bool has_type = false;
        for (const auto& [n, v] : reply.headers) {
            if (ascii_iequals(n, "content-type")) has_type = true;
            head += n + ": " + v + "\r\n";
        }
        if (!has_type) head += "Content-Type: application/json\r\n";
        const bool chunked = !reply.chunks.empty() || reply.endless;
        if (chunked)
            head += "Transfer-Encoding: chunked\r\n\r\n";
        else
            head += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size());
        if (!chunked) return write_all(stream, head + reply.body);
        if (!write_all(stream, head)) return false;
        std::size_t i = 0;
        while (true) {
            // Keeps an endless reply without chunks from indexing an empty vector; it ends as an
            // empty chunked body.
            if (reply.chunks.empty()) break;
            if (i == reply.chunks.size()) {
                if (!reply.endless) break;
                i = 0;
            }
            // i is the number of chunks already sent in this pass: with hold_after_chunks of 2,
            // the first two go out and the wait comes before the third.
            if (held_mid_way && i == reply.hold_after_chunks && !wait_for_release(reply.hold)) return false;
            const std::string& piece = reply.chunks[i++];
            // i has already moved on, so i > 1 means this is not the first chunk: three chunks
            // with a 10 ms delay pause twice. An endless reply pauses every time, because i is 1
            // again after each wrap.
            if (i > 1 || reply.endless) {
                if (!pause(reply.delay_between_chunks)) return false;
            }
            // A zero-length chunk would mark the end of the body, so an empty piece sends nothing
            // and contributes only its pause.
            if (piece.empty()) continue;
            // The size line is hexadecimal: a 26-byte piece is preceded by "1a".
            if (!write_all(stream, fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n")) {
                note_abandoned();
                return false;
            }
        }
        if (reply.drop_after_chunks) return false;
        return write_all(stream, std::string_view("0\r\n\r\n"));
    }

    template <typename Stream>
    void serve(Stream& stream) {
        // Outlives each request because a read may also take in the start of the next one.
        beast::flat_buffer buffer;
        while (!stopping) {
            // A parser handles a single message, so each request gets a new one. The limits of 1
            // GiB for the body and 1 MiB for the header replace Beast's much smaller defaults.
            beast::http::request_parser<beast::http::string_body> parser;
            parser.body_limit(1024ULL * 1024 * 1024);
            parser.header_limit(1024 * 1024);
            boost::system::error_code ec;
            beast::http::read(stream, buffer, parser, ec);
            // A client that closes an idle connection ends up here too, as does the destructor's
            // shutdown.
            if (ec) return;
            auto req = parser.release();
            RecordedRequest record;
            record.method = std::string(req.method_string());
            record.target = std::string(req.target());
            for (const auto& field : req) record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            record.body = std::move(req.body());
            {
                // Logged before the reply is chosen, so wait_for_requests() can see a request
                // whose reply is still held or delayed.
                std::lock_guard lock(mutex);
                log.push_back(record);
                cv.notify_all();
            }
            Reply reply = pick(record);
            if (!send_reply(stream, reply)) return;
            if (!req.keep_alive()) return;
        }
    }

    void handle(tcp::socket socket) {
        // Read before the TLS branch moves the socket away, since a moved-from socket no longer
        // has the descriptor.
        const int fd = socket.native_handle();
        {
            std::lock_guard lock(mutex);
            live_fds.push_back(fd);
        }
        if (ssl) {
            asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
            boost::system::error_code ec;
            stream.handshake(asio::ssl::stream_base::server, ec);
            // A failed handshake leaves no request in the log, though the connection was already
            // counted as accepted.
            if (!ec) serve(stream);
            // Must come before the close: the system may reuse the number at once, and the
            // destructor would then shut down an unrelated socket.
            forget(fd);
            stream.lowest_layer().close(ec);
        } else {
            serve(socket);
            forget(fd);
            boost::system::error_code ec;
            socket.shutdown(tcp::socket::shutdown_both, ec);
            socket.close(ec);
        }
    }

    void forget(int fd) {
        std::lock_guard lock(mutex);
        std::erase(live_fds, fd);
    }

    void accept_loop() {
        while (!stopping) {
            tcp::socket socket(io);
            boost::system::error_code ec;
            acceptor.accept(socket, ec);
            // Tested before the error because the destructor's shutdown makes accept fail; other
            // errors just lead to another try.
            if (stopping) break;
            if (ec) continue;
            std::lock_guard lock(mutex);
            ++accepted;
            // The lambda owns the socket and is mutable so it can pass it on. Finished threads
            // stay in the list until the destructor joins them.
            threads.emplace_back([this, s = std::move(socket)]() mutable { handle(std::move(s)); });
        }
    }
};

FakeServer::FakeServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    if (options.tls) {
        impl_->ssl.emplace(asio::ssl::context::tls_server);
        const auto& pki = test_pki();
        impl_->ssl->use_certificate_chain(asio::buffer(pki.server_cert_pem));
        impl_->ssl->use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free one, which is read back after the bind.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Started last, once the port is known and the socket listens, so a client can connect as soon
    // as the constructor returns.
    impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

FakeServer::~FakeServer() {
    // Set before the lock is taken, so no waiter misses it: each one either sees the flag in its
    // predicate or is already asleep when notify_all comes.
    impl_->stopping = true;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->cv.notify_all();
        // Shutdown makes blocked reads and writes return while leaving the descriptor to the
        // thread that owns it.
        for (int fd : impl_->live_fds) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    // Joined first because this thread is the one that adds to the thread list.
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        // Taken out under the lock but joined without it, since connection threads need the mutex
        // in forget() before they can finish.
        threads.swap(impl_->threads);
    }
    for (auto& t : threads) t.join();
}

std::uint16_t FakeServer::port() const { return impl_->port; }
bool FakeServer::tls() const { return impl_->options.tls; }
std::string FakeServer::origin() const {
    return fmt::format("{}://127.0.0.1:{}", impl_->options.tls ? "https" : "http", impl_->port);
}

// A second handler for the same method and path replaces the first.
void FakeServer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeServer::script(std::string method, std::string path, Reply reply, std::string body_contains) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[{std::move(method), std::move(path)}].push_back({std::move(reply), std::move(body_contains)});
}

// Routes and the log stay. Released names are forgotten, so a later reply under the same hold
// waits again; those waiting now get out through the reset counter.
void FakeServer::clear_scripts() {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts.clear();
    impl_->released.clear();
    ++impl_->resets;
    impl_->cv.notify_all();
}

void FakeServer::release(const std::string& hold) {
    std::lock_guard lock(impl_->mutex);
    impl_->released.insert(hold);
    impl_->cv.notify_all();
}

std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<RecordedRequest> FakeServer::requests_to(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->log)
        if (r.path() == path) out.push_back(r);
    return out;
}

std::size_t FakeServer::request_count(std::string_view path) const { return requests_to(path).size(); }

std::optional<RecordedRequest> FakeServer::last_request(std::string_view path) const {
    auto all = requests_to(path);
    if (all.empty()) return std::nullopt;
    return all.back();
}

void FakeServer::clear_log() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

// Recounts the log at each wakeup, so earlier requests count too and clear_log() during the wait
// lowers the number. False means the timeout passed first.
bool FakeServer::wait_for_requests(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const auto& r : impl_->log)
            if (r.path() == path) ++n;
        return n >= count;
    });
}

std::size_t FakeServer::abandoned_streams() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->abandoned;
}

// The count covers the server's whole life and no call resets it.
bool FakeServer::wait_for_abandoned_streams(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->abandoned >= count; });
}

// Several requests sent over one kept-alive connection add just one here.
std::size_t FakeServer::connections_accepted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

}  // namespace lumeth::fakes
