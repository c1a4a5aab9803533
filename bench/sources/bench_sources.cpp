// Source figures: GET /api/v1/sources latency (p50, p95) on a vault of 10,000 sources with
// versions and pipeline jobs, with and without filters and searches; and the peak resident
// memory of the process (server and client in one) while a 100 MiB file is uploaded
// through POST /api/v1/files/upload from a client that streams it. Prints a table; run by
// scripts/bench.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "lumeth/base/ids.h"
#include "support/http_client.h"
#include "support/test_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;

namespace {

// source_text and the titles pick words with % 16, so the array must keep sixteen entries or those
// moduli must change with it.
const char* kWords[] = {"garden", "project", "meeting", "research", "travel", "recipe", "budget", "health",
                        "reading", "music",  "family",  "design",   "coding", "ideas",  "weekly", "review"};

// Builds the same text for the same i on every run. The step of 3 shares no factor with 16, so any
// sixteen words in a row cover the whole of kWords. With 300 words, every source therefore
// contains "garden", which makes that search the one with the most text matches.
std::string source_text(int i) {
    std::string text = "Source " + std::to_string(i) + ": ";
    // Every ninth word (w = 8, 17, 26 and so on) closes a sentence and a line.
    for (int w = 0; w < 300; ++w) text += std::string(kWords[(i * 7 + w * 3) % 16]) + (w % 9 == 8 ? ".\n" : " ");
    // True for i = 7, 1007, ..., 9007, so exactly ten of the 10,000 texts hold "herons". It comes
    // after all 300 words, so a scan has to read a whole text to find it. The capital É is stored
    // while the benchmark searches for the lower-case é, so a match needs case folding beyond
    // ASCII.
    if (i % 1000 == 7) text += " Étude on herons.";
    return text;  // about 2,000 characters
}

// 10,000 sources (web, files, PDFs, audio) in four projects and without one, each with a
// version and two completed jobs, a tenth with a pending extraction job.
bool seed_vault(const testing::TestServer& server, const std::string& vault_id, std::vector<std::string>& projects) {
    // One connection serves the whole seeding. The first failure returns false, and main then
    // exits with status 1.
    auto conn = server.pool()->acquire();
    if (!conn) return false;
    // The ids are appended to the caller's vector, which has to be empty on entry because the
    // sources below pick projects[i % 4].
    for (int p = 0; p < 4; ++p) {
        projects.push_back(new_uuid_v4());
        if (!(*conn)->execute("INSERT INTO project (project_id, vault_id, name) VALUES (?, ?, ?)", projects.back(),
                              vault_id, "Project " + std::to_string(p)))
            return false;
    }
    const char* types[] = {"web", "file", "file", "audio"};
    // Twenty batches of 500 make the 10,000 sources, with one transaction per batch so that there
    // is no commit per row. Batch 3, for example, covers i = 1500 to 1999.
    for (int batch = 0; batch < 20; ++batch) {
        auto tx = (*conn)->begin_immediate();
        if (!tx) return false;
        for (int i = batch * 500; i < (batch + 1) * 500; ++i) {
            const std::string id = new_uuid_v4();
            // Adding 100000 keeps the fraction at six digits for every i, so the stamps sort as
            // text in the order of i: 42 gives .100042 and 9999 gives .109999.
            const std::string stamp = "2024-01-01T00:00:00." + std::to_string(100000 + i) + "+00:00";
            // Every fifth source has no project, 2,000 in all. The other 8,000 fall evenly on the
            // four projects, 2,000 each. Since the type also follows i % 4, the sources of
            // projects[0] are all of type web.
            const std::optional<std::string> project =
                i % 5 == 4 ? std::nullopt : std::optional<std::string>(projects[static_cast<std::size_t>(i % 4)]);
            // The remainder of i by 4 sets the kind: 0 is web, 1 and 2 are file, 3 is audio.
            // Remainder 2 is also the PDF case, marked by its file name and MIME type, so there
            // are 2,500 PDFs among 5,000 files.
            const std::string type = types[i % 4];
            const bool pdf = i % 4 == 2;
            // The inserts are chained with && so that the first failure stops the rest and
            // last_error below still describes the statement that failed. The document row goes in
            // first because the source and version rows carry its id.
            bool ok = (*conn)->execute("INSERT INTO document (doc_id, vault_id, doc_type, project_id, created_at, "
                                       "updated_at) VALUES (?, ?, 'source', ?, ?, ?)",
                                       id, vault_id, project, stamp, stamp) &&
                      (*conn)->execute(
                          "INSERT INTO source (doc_id, source_type, url, file_name, mime_type, title, description, "
                          "extraction_status) VALUES (?, ?, ?, ?, ?, ?, ?, 'completed')",
                          id, type, type == "web" ? std::optional<std::string>("https://example.com/" + id) : std::nullopt,
                          type == "web" ? std::nullopt : std::optional<std::string>("file-" + std::to_string(i) + (pdf ? ".pdf" : ".txt")),
                          pdf ? "application/pdf" : "text/plain", std::string(kWords[i % 16]) + " source " + std::to_string(i),
                          "A short description " + std::to_string(i)) &&
                      (*conn)->execute("INSERT INTO document_version (doc_version_id, doc_id, version_number, "
                                       "normalized_text_ref) VALUES (?, ?, 1, ?)",
                                       new_uuid_v4(), id, source_text(i));
            // In these rows the doc_id inside the JSON payload is the only link from a job to its
            // source. Start and completion lie seven seconds apart.
            for (const char* job : {"IndexDocument", "ExtractEntities"})
                ok = ok && (*conn)->execute(
                               "INSERT INTO job (job_id, job_type, status, payload, vault_id, started_at, completed_at) "
                               "VALUES (?, ?, 'completed', ?, ?, '2024-01-01 00:00:00', '2024-01-01 00:00:07')",
                               new_uuid_v4(), job,
                               std::string("{\"type\":\"") + job + "\",\"data\":{\"doc_id\":\"" + id + "\"}}", vault_id);
            // Adds 1,000 pending jobs to the 20,000 completed ones, which gives the 21,000 that
            // main prints.
            if (i % 10 == 0)
                ok = ok && (*conn)->execute("INSERT INTO job (job_id, job_type, status, payload, vault_id) VALUES (?, "
                                            "'ParsePdf', 'pending', ?, ?)",
                                            new_uuid_v4(),
                                            "{\"type\":\"ParsePdf\",\"data\":{\"file_path\":\"x\",\"doc_id\":\"" + id + "\"}}",
                                            vault_id);
            // Leaves the current batch uncommitted, while batches committed earlier stay in the
            // database.
            if (!ok) {
                std::fprintf(stderr, "seed failed: %s\n", (*conn)->last_error().message.c_str());
                return false;
            }
        }
        if (!tx->commit()) return false;
    }
    // ANALYZE gathers the statistics the query planner uses, so it has to come after the last
    // insert to reflect the full tables.
    return static_cast<bool>((*conn)->exec("ANALYZE"));
}

struct Figures {
    double p50_ms, p95_ms;
};

// Sends the requests one after another over a single connection and takes the percentiles from the
// sorted times. rounds must be at least 1, since the percentiles read an element of the list.
Figures list_latency(const testing::TestServer& server, const std::string& token, const std::string& query, int rounds) {
    testing::HttpConnection conn(server.port());
    const testing::HeaderList headers = {{"Authorization", "Bearer " + token}};
    std::vector<double> latencies;
    for (int i = 0; i < rounds; ++i) {
        // The interval runs until the client has the response, and the status check comes after
        // the clock is read. A response other than 200 is reported on stderr and its time stays in
        // the list.
        const auto t0 = Clock::now();
        auto r = conn.request("GET", "/api/v1/sources" + query, {}, headers);
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r.status != 200) std::fprintf(stderr, "list failed: %u %s\n", r.status, r.body.c_str());
    }
    std::sort(latencies.begin(), latencies.end());
    // Truncates to an index of the sorted list. With 40 rounds, p50 is 0.5 * 39 = 19.5, so index
    // 19, and p95 is 37.05, so index 37.
    auto pct = [&](double p) { return latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]; };
    return {pct(0.5), pct(0.95)};
}

// Peak resident set size of this process in KiB (VmHWM), and a reset of that peak.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // rfind with position 0 tests only the start of the line. The prefix is six characters long,
    // and stol skips the blanks after it and stops at the unit. The result is -1 if no line
    // matches.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}
// Reads the present resident size in KiB the way peak_rss_kib reads the peak; "VmRSS:" is also six
// characters long.
long current_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}
// On Linux, writing 5 to clear_refs sets the peak back to the current resident size. The temporary
// stream is destroyed at the end of the statement, which flushes the write, so the reset is done
// when the function returns.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Streams one upload of `size` bytes from a 64 KiB buffer; gives the status line.
std::string stream_upload(std::uint16_t port, const std::string& token, std::uint64_t size) {
    // The payload consists of the letter u alone, so this string cannot occur inside it. Each
    // delimiter line puts two more dashes in front, and the closing one adds two at the end.
    const std::string boundary = "----bench-boundary-5f1";
    const std::string head_of_body = "--" + boundary +
                                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                                     "Content-Type: application/octet-stream\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    // Must equal the bytes sent after the headers exactly, because the server learns from it where
    // the body ends. The multipart framing adds fewer than 200 bytes to size.
    const std::uint64_t length = head_of_body.size() + size + tail.size();
    const std::string head = "POST /api/v1/files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                             token + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                             "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    // The request is written by hand on a plain socket because client and server share one
    // process: a body held whole on the client side would count in the measured peak.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
    auto send_all = [&](const char* data, std::size_t n) {
        while (n > 0) {
            // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the server into an error return, where SIGPIPE would end the
            // benchmark.
            const auto sent = ::send(fd, data, n, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            n -= static_cast<std::size_t>(sent);
        }
        return true;
    };
    // The same buffer is sent again and again, so the client's memory does not grow with size.
    std::string chunk(64 * 1024, 'u');
    bool ok = send_all(head.data(), head.size()) && send_all(head_of_body.data(), head_of_body.size());
    for (std::uint64_t left = size; ok && left > 0;) {
        // The last piece may be shorter. The 100 MiB run sends 1,599 full chunks and then 64,512
        // bytes.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        ok = send_all(chunk.data(), n);
        left -= n;
    }
    ok = ok && send_all(tail.data(), tail.size());
    std::string answer(512, '\0');
    // A single read is enough, as only the status line at the start of the response is used.
    const auto got = ::recv(fd, answer.data(), answer.size(), 0);
    ::close(fd);
    if (!ok || got <= 0) return "send failed";
    answer.resize(static_cast<std::size_t>(got));
    // Without a line end in the answer, find gives npos and the whole answer is returned.
    return answer.substr(0, answer.find("\r\n"));
}

}  // namespace

int main() {
    {
        testing::TestServer server({.job_workers = 0});
        const auto account = server.create_account();
        std::vector<std::string> projects;
        const auto t0 = Clock::now();
        // Has to run before the queries are built, because one of them contains projects[0].
        if (!seed_vault(server, account.vault_id, projects)) return 1;
        std::printf("  (seeded 10,000 sources with versions and 21,000 jobs in %.1f s)\n",
                    std::chrono::duration<double>(Clock::now() - t0).count());
        std::printf("%-62s %10s %10s\n", "sources on 10,000", "p50 ms", "p95 ms");
        const std::pair<const char*, std::string> queries[] = {
            {"GET /api/v1/sources (first page of 20)", ""},
            {"GET /api/v1/sources?limit=100&offset=5000", "?limit=100&offset=5000"},
            {"GET /api/v1/sources?type=pdfs", "?type=pdfs"},
            {"GET /api/v1/sources?scope_mode=project&project_id=P", "?scope_mode=project&project_id=" + projects[0]},
            {"GET /api/v1/sources?search=garden (common word)", "?search=garden"},
            {"GET /api/v1/sources?search=herons (10 matches, deep in text)", "?search=herons"},
            {"GET /api/v1/sources?search=%C3%A9tude (non-ASCII term)", "?search=%C3%A9tude"},
            {"GET /api/v1/sources?search=zzzz (no match)", "?search=zzzz"},
            {"GET /api/v1/sources?search=source&type=file&limit=100", "?search=source&type=file&limit=100"},
        };
        for (const auto& [label, query] : queries) {
            // The three warm-up requests use a connection of their own and their figures are
            // dropped; the 40 measured ones start on a new connection.
            list_latency(server, account.token, query, 3);  // warm-up
            const Figures f = list_latency(server, account.token, query, 40);
            std::printf("%-62s %10.2f %10.2f\n", label, f.p50_ms, f.p95_ms);
        }
    }
    {
        testing::TestServer server({.job_workers = 0});
        const auto account = server.create_account();
        constexpr std::uint64_t kSize = 100ull * 1024 * 1024 - 1024;  // the body stays within 100 MiB
        stream_upload(server.port(), account.token, 1024 * 1024);     // warm-up: every path touched once
        // The order matters: read the current size, reset the peak, upload, then read the peak.
        // Without the reset the peak would still include the seeding and queries of the first
        // part.
        const long before = current_rss_kib();
        reset_peak_rss();
        const auto t0 = Clock::now();
        const std::string status = stream_upload(server.port(), account.token, kSize);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const long peak = peak_rss_kib();
        std::printf("%-62s %s\n", "POST /api/v1/files/upload, 100 MiB streamed", status.c_str());
        std::printf("  resident before %.1f MiB, peak during the upload %.1f MiB (+%.1f MiB), %.2f s\n",
                    before / 1024.0, peak / 1024.0, (peak - before) / 1024.0, seconds);
    }
    return 0;
}
