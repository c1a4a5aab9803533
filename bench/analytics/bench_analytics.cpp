// Analytics figures: the export of a vault of 1,000 and of 10,000 notes of 50 KB (time, and
// the process's peak RSS during the export, which must not grow with the vault: the
// document goes to a file and the client here only counts the bytes), and p50/p95 of the
// statistics, activity, storage and quality routes on that vault with 2,000 sessions of 20
// messages. Prints a table; run by scripts/bench.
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

#include "support/http_client.h"
#include "support/test_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;

namespace {

// Peak resident set size of this process in KiB (VmHWM).
long peak_rss_kib() {
    // The line looks like "VmHWM:   123456 kB": stol skips the blanks after the six-character
    // label and stops at the unit, giving 123456. If no such line can be read, the result is -1.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}
// Starts a new peak from the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A GET whose answer is counted and dropped; gives the number of bytes received.
std::size_t get_discarding(std::uint16_t port, const std::string& target, const std::string& token) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return 0;
    }
    // "Connection: close" asks the server to end the connection after its answer, which is what
    // ends the read loop below. Nothing is parsed, so the status line and headers count towards
    // the total too.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                "\r\nConnection: close\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), 0);
    // Each recv overwrites this one buffer, so the client's share of the measured memory stays the
    // same however long the export is.
    std::vector<char> buffer(256 * 1024);
    std::size_t total = 0;
    while (true) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        total += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return total;
}

// Binds vault_id to the statement's single placeholder. Statements that have no use for the vault
// still carry "? IS NOT NULL" to take up that value. A failed statement is reported on stderr and
// seeding goes on.
void sql(const testing::TestServer& server, const std::string& statement, const std::string& vault_id) {
    auto conn = server.pool()->acquire();
    if (!conn) return;
    auto done = (*conn)->execute(statement, vault_id);
    if (!done) std::fprintf(stderr, "seed failed: %s\n", done.error().message.c_str());
}

// Notes `from` to `to` - 1 of 50 KB each, with three chunks each, one of them embedded.
void seed_notes(const testing::TestServer& server, const std::string& vault_id, int from, int to) {
    // Counts inclusively up to to - 1: 1000 and 10000 give the rows 1000 to 9999. The first row is
    // produced before any test, so `to` must be greater than `from`.
    const std::string range = "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
                              " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(to - 1) + ") ";
    // Ids are built from i, so the later statements can name their parent rows without a lookup.
    // The zero-padded number makes updated_at sort as text in the order of i.
    sql(server,
        range + "INSERT INTO document (doc_id, vault_id, doc_type, updated_at) SELECT 'note-' || i, ?, 'note', "
                "printf('2026-01-01 %06d', i) FROM n",
        vault_id);
    // The body is made inside SQLite: 17,100 zero bytes become 17,100 pairs "00", each replaced by
    // three characters, which gives 51,300, cut to 51,200 (50 KiB).
    sql(server,
        range + "INSERT INTO note (doc_id, title, body, tags) SELECT 'note-' || i, 'Note ' || i, "
                "substr(replace(hex(zeroblob(17100)), '00', 'ab '), 1, 51200), '[\"bench\"]' FROM n WHERE ? IS NOT NULL",
        vault_id);
    sql(server,
        range + "INSERT INTO document_version (doc_version_id, doc_id) SELECT 'v-' || i, 'note-' || i FROM n WHERE ? "
                "IS NOT NULL",
        vault_id);
    // The join with k gives three rows per note, such as c-7-0, c-7-1 and c-7-2.
    sql(server,
        range + ", k(j) AS (VALUES (0), (1), (2)) INSERT INTO chunk (chunk_id, doc_version_id, ordinal, start_offset, "
                "end_offset, content_hash) SELECT 'c-' || i || '-' || j, 'v-' || i, j, 0, 1, 'h' FROM n, k WHERE ? IS "
                "NOT NULL",
        vault_id);
    // Only the chunk with ordinal 0 gets a row here, so one chunk in three counts as embedded.
    sql(server,
        range + "INSERT INTO vector_ref (vector_ref_id, chunk_id, point_id, embedding_model_id, embedding_dim) SELECT "
                "'r-' || i, 'c-' || i || '-0', 'p', 'm', 3 FROM n WHERE ? IS NOT NULL",
        vault_id);
}

void seed_sessions(const testing::TestServer& server, const std::string& vault_id) {
    const std::string range = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) ";
    sql(server,
        range + "INSERT INTO document (doc_id, vault_id, doc_type) SELECT 'session-' || i, ?, 'think_session' FROM n",
        vault_id);
    sql(server,
        range + "INSERT INTO think_session (doc_id, topic, status, started_at) SELECT 'session-' || i, 'Topic ' || i, "
                "CASE WHEN i % 3 = 0 THEN 'ended' ELSE 'active' END, '2026-01-01' FROM n WHERE ? IS NOT NULL",
        vault_id);
    // The join of 2,000 sessions with 20 numbers gives 40,000 messages. Odd j are the assistant's;
    // of these, j = 1, 5, 9, 13 and 17 hold a question and the other five the longer advice text,
    // which the user's messages share.
    sql(server,
        range + ", m(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM m WHERE j < 19) INSERT INTO think_session_message "
                "(message_id, session_doc_id, role, content) SELECT 'm-' || i || '-' || j, 'session-' || i, CASE WHEN "
                "j % 2 = 1 THEN 'assistant' ELSE 'user' END, CASE WHEN j % 4 = 1 THEN 'What would change if you "
                "tried it for a week? ' || substr(replace(hex(zeroblob(100)), '00', 'word '), 1, 250) ELSE 'You "
                "should write it down first. ' || substr(replace(hex(zeroblob(200)), '00', 'text '), 1, 600) END "
                "FROM n, m WHERE ? IS NOT NULL",
        vault_id);
}

void export_figures(const testing::TestServer& server, const std::string& token, int notes) {
    // The reset must come after seeding and before the first reading; otherwise a peak reached
    // while seeding could hide the growth caused by the export.
    reset_peak_rss();
    const long before = peak_rss_kib();
    const auto t0 = Clock::now();
    const std::size_t bytes = get_discarding(server.port(), "/api/v1/analytics/export", token);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("export, %5d notes of 50 KB   %8.2f s  %7.1f MB sent  peak RSS %6.1f MB (%+.1f MB over the start)\n",
                notes, seconds, static_cast<double>(bytes) / 1e6, static_cast<double>(peak_rss_kib()) / 1024.0,
                static_cast<double>(peak_rss_kib() - before) / 1024.0);
}

void route_figures(const testing::TestServer& server, const std::string& token, const char* target, int rounds) {
    testing::HttpConnection conn(server.port());
    const testing::HeaderList headers = {{"Authorization", "Bearer " + token}};
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        auto r = conn.request("GET", target, {}, headers);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // A failed request is reported, but its time stays among the samples.
        if (r.status != 200) std::fprintf(stderr, "%s failed: %u %s\n", target, r.status, r.body.c_str());
    }
    std::sort(ms.begin(), ms.end());
    // Takes the sample at the rounded-down rank: for 50 rounds p95 is index 46 (0.95 * 49 =
    // 46.55), for 20 rounds index 18, the second slowest. At least one round is needed.
    auto pct = [&](double p) { return ms[static_cast<std::size_t>(p * static_cast<double>(ms.size() - 1))]; };
    std::printf("%-40s p50 %8.2f ms  p95 %8.2f ms  (%d requests)\n", target, pct(0.5), pct(0.95), rounds);
}

}  // namespace

int main() {
    testing::TestServer server(testing::TestServerOptions{.job_workers = 0});
    const auto account = server.create_account();
    seed_notes(server, account.vault_id, 0, 1000);
    export_figures(server, account.token, 1000);
    // Adds 9,000 notes to the 1,000 already there. The ranges must not overlap, because the ids
    // come from the note's number.
    seed_notes(server, account.vault_id, 1000, 10000);
    export_figures(server, account.token, 10000);

    // Sessions are added after both exports, so the export figures compare vaults that differ in
    // their notes alone.
    seed_sessions(server, account.vault_id);
    std::printf("vault: 10,000 notes (30,000 chunks, 10,000 embedded), 2,000 sessions of 20 messages\n");
    route_figures(server, account.token, "/api/v1/analytics/stats", 50);
    route_figures(server, account.token, "/api/v1/analytics/activity", 50);
    route_figures(server, account.token, "/api/v1/analytics/storage", 50);
    route_figures(server, account.token, "/api/v1/analytics/quality", 20);
    return 0;
}
