// Search under concurrent HTTP clients, against the real backend with its job workers and
// the fake model server on loopback (embeddings computed by the fake and sent over HTTP).
//   Quiet: 10 vaults of 30 indexed notes; POST /api/v1/retrieval/search by one client
//   (keyword, semantic, hybrid) and hybrid by 20 concurrent clients spread over the vaults.
//   Mixed: 50 clients for a fixed time, each on one route: searches, note writes, session
//   turns, graph reads and file uploads, with the jobs those writes queue running beside
//   them. p50/p99 per route.
// Beside them, the fake's embedding round trip on its own (the anchor of the semantic
// step). Prints a table; run by scripts/bench. LUMETH_BENCH_MIXED_SECONDS sets the mixed
// run's length (default 15; 0 leaves it out).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumeth/base/settings.h"
#include "support/fakes/fake_providers.h"
#include "support/http_client.h"
#include "support/provider_environment.h"
#include "support/test_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;

namespace {

// Measures over HTTP in stages that build on each other: the bare embedding call, then a server
// filled with accounts, notes and sessions, then the quiet searches, then the mixed load. The
// quiet stage waits until the job table has nothing open, so indexing does not disturb it; the
// mixed stage lets jobs pile up and reports how many are open. Client threads gather their samples
// privately, and these are merged when the threads are done. A wrong answer ends the bench while
// seeding or in the quiet stage, but is only counted in the mixed one.
constexpr int kVaults = 10;
constexpr int kNotesPerVault = 30;

const char* kWords[] = {"heron",   "garden",  "river",  "budget", "travel", "recipe",  "design",  "music",
                        "reading", "meeting", "family", "coding", "review", "weather", "orchard", "lantern",
                        "harbor",  "copper",  "violin", "meadow", "puzzle", "summit",  "ferry",   "willow"};
// Follows the table by itself, 24 at present. The worked indexes of note_body and query_text
// change with it.
constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Figures {
    std::size_t n = 0;
    double p50 = 0, p95 = 0, p99 = 0, max = 0;
};
// Takes the rounded-down position in its sorted copy: of 100 samples p50 is index 49, p95 index 94
// and p99 index 98, the second largest. An empty list keeps zeros in all fields, so a route
// without samples still prints.
Figures summarize(std::vector<double> v) {
    Figures f;
    f.n = v.size();
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    auto at = [&](double p) { return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]; };
    f.p50 = at(0.5);
    f.p95 = at(0.95);
    f.p99 = at(0.99);
    f.max = v.back();
    return f;
}

// Two spaces and a label of 52 make up the 54 columns that the heading lines leave blank; change
// the widths together.
void print(const char* label, const Figures& f) {
    std::printf("  %-52s %7zu %9.2f %9.2f %9.2f %9.2f\n", label, f.n, f.p50, f.p95, f.p99, f.max);
}

// A fixed formula instead of random draws, so runs compare. Vault 1, note 2, word 3 gives 5 + 14 +
// 27 = 46, and 46 % 24 = 22, "ferry". Notes 24 apart in one vault have equal bodies, so notes 24
// to 29 repeat 0 to 5 and differ in their titles.
std::string note_body(int vault, int i) {
    std::string body;
    for (int w = 0; w < 60; ++w) {
        body += kWords[static_cast<std::size_t>(vault * 5 + i * 7 + w * w * 3) % kWordCount];
        body += w % 10 == 9 ? ". " : " ";
    }
    return body;
}

// Gives 24 different queries and then starts over: n = 1 takes words 7 and 14, "music orchard",
// and so does n = 25.
std::string query_text(int n) {
    return std::string(kWords[static_cast<std::size_t>(n * 7) % kWordCount]) + " " +
           kWords[static_cast<std::size_t>(n * 11 + 3) % kWordCount];
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench failed: %s\n", what.c_str());
    std::exit(1);
}

struct Vault {
    testing::TestServer::Account account;
    testing::HeaderList headers;
    std::string session_id;
};

// Reads the job table through the server's own pool, past the HTTP interface. A query that brings
// no value counts as 0.
std::int64_t open_jobs(const testing::TestServer& server) {
    auto conn = server.pool()->acquire();
    auto n = (*conn)->query_int("SELECT COUNT(*) FROM job WHERE status IN ('pending', 'running')");
    return n && *n ? **n : 0;
}

// Returns at once when nothing is open; otherwise looks every 50 ms and ends the bench after five
// minutes.
void wait_for_jobs(const testing::TestServer& server) {
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    while (open_jobs(server) > 0) {
        if (Clock::now() > deadline) die("jobs did not finish");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string search_body(const std::string& query, const char* mode) {
    return dump_json(Json{{"query", query}, {"mode", mode}, {"limit", 20}});
}

// `clients` threads, each running `per_client` searches of `mode` on vault (client % vaults).
Figures search_figures(const testing::TestServer& server, const std::vector<Vault>& vaults, int clients, int per_client,
                       const char* mode) {
    // One list per client, sized before the threads start, so each thread appends to its own
    // element and no lock is needed.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::atomic<unsigned> bad{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            testing::HttpConnection conn(server.port());
            const Vault& v = vaults[static_cast<std::size_t>(c) % vaults.size()];
            for (int i = 0; i < per_client; ++i) {
                const auto t0 = Clock::now();
                // The factor 31 starts clients at different places in the query cycle: client 1
                // begins at 31, which is the same query as 7.
                auto r = conn.request("POST", "/api/v1/retrieval/search", search_body(query_text(c * 31 + i), mode),
                                      v.headers);
                latencies[static_cast<std::size_t>(c)].push_back(ms_since(t0));
                // Keeps the last status seen that was not 200. It is acted on after the join, so
                // no client is still running when the process exits.
                if (r.status != 200) bad = r.status;
            }
        });
    for (auto& t : threads) t.join();
    if (bad) die("a search answered " + std::to_string(bad.load()));
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    return summarize(std::move(all));
}

// The delimiter is the boundary with two dashes in front, and the closing one has two more behind.
// The same boundary string must go into the request's Content-Type header.
std::string multipart_upload(const std::string& boundary, int n) {
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload-" +
                       std::to_string(n) + ".txt\"\r\nContent-Type: text/plain\r\n\r\n";
    for (int i = 0; i < 40; ++i) body += std::string(kWords[static_cast<std::size_t>(n + i * 5) % kWordCount]) + " ";
    return body + "\r\n--" + boundary + "--\r\n";
}

}  // namespace

int main() {
    // Line buffering shows each row as soon as it is measured, even when the output goes to a pipe
    // or file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    testing::blank_provider_environment();
    // Declared before the server that calls it, so it is destroyed after the server.
    fakes::FakeLlmServer fake;
    // Chat answers (graph extraction of new notes, session turns): an empty JSON object.
    fake.route("POST", "/v1/chat/completions", [](const fakes::RecordedRequest&) {
        return fakes::Reply::json(200, fakes::openai_chat_completion("{}", "gpt-4o-mini"));
    });

    // The anchor: one embedding of a query, straight to the fake.
    {
        testing::HttpConnection conn(fake.port());
        std::vector<double> ms;
        for (int i = 0; i < 200; ++i) {
            const auto t0 = Clock::now();
            auto r = conn.request("POST", "/v1/embeddings",
                                  dump_json(Json{{"model", "text-embedding-3-small"}, {"input", query_text(i)}}),
                                  {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}});
            if (r.status != 200) die("fake embedding answered " + std::to_string(r.status));
            // The first 20 round trips only warm up, which leaves 180 samples.
            if (i >= 20) ms.push_back(ms_since(t0));
        }
        std::printf("%-54s %7s %9s %9s %9s %9s\n", "", "n", "p50 ms", "p95 ms", "p99 ms", "max ms");
        print("fake embedding round trip (one query, kept alive)", summarize(ms));
    }

    testing::TestServer server(testing::TestServerOptions{.job_workers = 2});
    // Put in place before the first note is posted, so that the jobs of the notes already embed
    // through the fake.
    server.state().providers->store(testing::fake_openai_registry(fake));
    std::vector<Vault> vaults;
    for (int v = 0; v < kVaults; ++v) {
        Vault vault;
        vault.account = server.create_account();
        // Authorization has to stay first: the graph and upload requests below pick it out as
        // headers[0] and leave the JSON content type behind.
        vault.headers = {{"Authorization", "Bearer " + vault.account.token}, {"Content-Type", "application/json"}};
        testing::HttpConnection conn(server.port());
        for (int i = 0; i < kNotesPerVault; ++i) {
            const Json body{{"title", std::string("Note ") + kWords[static_cast<std::size_t>(i) % kWordCount] + " " +
                                          std::to_string(i)},
                            {"body", note_body(v, i)}};
            auto r = conn.request("POST", "/api/v1/notes", dump_json(body), vault.headers);
            if (r.status != 201) die("note: " + r.body);
        }
        auto session =
            conn.request("POST", "/api/v1/think-sessions", dump_json(Json{{"topic", "Herons"}}), vault.headers);
        if (session.status != 201 && session.status != 200) die("session: " + session.body);
        vault.session_id = session.json().value("session_id", std::string());
        vaults.push_back(std::move(vault));
    }
    // The clock starts after the last note was posted. What the two workers finished during the
    // posting is not part of the time printed.
    const auto seeded = Clock::now();
    wait_for_jobs(server);
    std::printf("\nQuiet: %d vaults of %d notes (indexed in %.1f s)\n", kVaults, kNotesPerVault,
                ms_since(seeded) / 1000.0);
    std::printf("%-54s %7s %9s %9s %9s %9s\n", "", "n", "p50 ms", "p95 ms", "p99 ms", "max ms");
    (void)search_figures(server, vaults, 1, 20, "hybrid");  // warm-up
    // A single client works on the first vault alone, for 100 samples. The runs with 20 clients
    // put two on each vault and give 20 * 30 = 600 samples.
    print("keyword search, 1 client", search_figures(server, vaults, 1, 100, "keyword"));
    print("semantic search, 1 client", search_figures(server, vaults, 1, 100, "semantic"));
    print("hybrid search, 1 client", search_figures(server, vaults, 1, 100, "hybrid"));
    print("keyword search, 20 concurrent clients", search_figures(server, vaults, 20, 30, "keyword"));
    print("hybrid search, 20 concurrent clients (goal p50 <= 50)", search_figures(server, vaults, 20, 30, "hybrid"));

    // The mixed load.
    int seconds = 15;
    // A text that is not a number reads as 0 and so leaves the mixed run out.
    if (auto text = setting("LUMETH_BENCH_MIXED_SECONDS")) seconds = std::atoi(text->c_str());
    if (seconds <= 0) return 0;
    constexpr int kClients = 50;
    const char* kRoutes[] = {"search", "note write", "session turn", "graph read", "upload"};
    std::mutex mutex;
    std::map<std::string, std::vector<double>> latencies;
    std::map<std::string, std::map<unsigned, int>> statuses;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    const std::int64_t jobs_before = open_jobs(server);
    {
        // The jthreads join at the end of this block, so the maps are complete and unshared when
        // the table below reads them.
        std::vector<std::jthread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&, c] {
                // Vault and route both follow from the client number, and 10 is a multiple of 5,
                // so a vault serves one route only. Clients 2, 12, 22, 32 and 42 all send turns to
                // the session of vault 2. Other counts would spread the load differently.
                const Vault& v = vaults[static_cast<std::size_t>(c) % vaults.size()];
                const std::string route = kRoutes[c % 5];
                // Optional, so that a closed or broken connection can be replaced in place with
                // emplace.
                std::optional<testing::HttpConnection> conn;
                conn.emplace(server.port());
                std::vector<double> mine;
                std::map<unsigned, int> codes;
                const std::string boundary = "----lumeth-bench-boundary";
                // The time is checked between requests; one that began before the end is finished
                // and counted.
                for (int i = 0; Clock::now() < until; ++i) {
                    const auto t0 = Clock::now();
                    testing::HttpResponse r;
                    try {
                        switch (c % 5) {
                            case 0:
                                r = conn->request("POST", "/api/v1/retrieval/search",
                                                  search_body(query_text(c * 131 + i), "hybrid"), v.headers);
                                break;
                            case 1:
                                r = conn->request(
                                    "POST", "/api/v1/notes",
                                    dump_json(Json{{"title", "Load " + std::to_string(c) + "-" + std::to_string(i)},
                                                   {"body", note_body(c, i)}}),
                                    v.headers);
                                break;
                            case 2:
                                // The turn's answer streams and ends its connection.
                                r = testing::http_request(
                                    server.port(), "POST", "/api/v1/think-sessions/" + v.session_id + "/generate",
                                    dump_json(Json{{"message", "What about " + query_text(i) + "?"}}), v.headers);
                                break;
                            case 3: r = conn->request("GET", "/api/v1/graph", {}, {v.headers[0]}); break;
                            default:
                                // The number names the file, so client 4 sends upload-4002.txt as
                                // its third upload. The multipart type takes the place of the JSON
                                // one.
                                r = conn->request(
                                    "POST", "/api/v1/files/upload", multipart_upload(boundary, c * 1000 + i),
                                    {v.headers[0], {"Content-Type", "multipart/form-data; boundary=" + boundary}});
                        }
                    } catch (const std::exception&) {
                        r.status = 0;  // the connection ended without an answer
                        conn.emplace(server.port());
                    }
                    // Requests that ended in an exception are timed as well and counted under
                    // status 0.
                    mine.push_back(ms_since(t0));
                    ++codes[r.status];
                    // Reconnecting here, after the sample is taken, keeps it out of this request's
                    // time.
                    if (!conn->is_open()) conn.emplace(server.port());
                }
                // Taken once per client, at its end, so clients do not wait for each other during
                // the load.
                std::lock_guard lock(mutex);
                auto& all = latencies[route];
                all.insert(all.end(), mine.begin(), mine.end());
                for (auto [code, n] : codes) statuses[route][code] += n;
            });
    }
    std::printf(
        "\nMixed: %d clients for %d s (%d each on: search, note write, session turn, graph read, upload); "
        "jobs waiting or running: %lld before, %lld after\n",
        kClients, seconds, kClients / 5, static_cast<long long>(jobs_before),
        static_cast<long long>(open_jobs(server)));
    std::printf("%-54s %7s %9s %9s %9s %9s\n", "", "n", "p50 ms", "p95 ms", "p99 ms", "max ms");
    for (const char* route : kRoutes) {
        std::string label = route;
        if (label == "search")
            label += " (goal p99 <= 1000)";
        else
            label += " (goal p99 <= 500)";
        print(label.c_str(), summarize(latencies[route]));
        std::string codes;
        // The map is ordered by code, so lost connections come first, as in " 0:1 200:120".
        for (auto [code, n] : statuses[route]) codes += " " + std::to_string(code) + ":" + std::to_string(n);
        std::printf("    statuses%s\n", codes.c_str());
    }
    testing::restore_provider_environment();
    return 0;
}
