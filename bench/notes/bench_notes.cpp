// Note figures: creation throughput through POST /api/v1/notes (each note with its
// document, version, note row and two job rows, in one transaction) with 1 and 4 clients
// on kept-alive connections, and GET /api/v1/notes latency on a vault of 10,000 notes
// with and without filters, and the first page of that vault while both job workers index
// and extract its notes against the fake model server. Prints a table; run by scripts/bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lumeth/backend/services/notes.h"
#include "support/fakes/fake_providers.h"
#include "support/http_client.h"
#include "support/provider_environment.h"
#include "support/test_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;

namespace {

// summarize fills this by position, and p95 comes after p99, so reordering the fields would
// silently swap figures.
struct Figures {
    double per_second;
    double p50_ms;
    double p99_ms;
    double p95_ms;
};

// Takes its own copy of the samples because it sorts them. The rate uses the wall time of the
// whole run rather than the sum of the latencies, so requests that overlap on several connections
// raise it.
Figures summarize(std::vector<double> latencies_ms, double seconds) {
    std::sort(latencies_ms.begin(), latencies_ms.end());
    // Takes the sample at p * (size - 1), rounded down: of 500 samples, p50 is index 249 and p99
    // index 494 (0.99 * 499 = 494.01). The empty case must be caught first, because size() - 1
    // would wrap around to a huge index.
    auto pct = [&](double p) {
        return latencies_ms.empty() ? 0.0 : latencies_ms[static_cast<std::size_t>(p * (latencies_ms.size() - 1))];
    };
    return {latencies_ms.size() / seconds, pct(0.5), pct(0.99), pct(0.95)};
}

const char* kWords[] = {"garden", "project", "meeting", "research", "travel", "recipe", "budget", "health",
                        "reading", "music",  "family",  "design",   "coding", "ideas",  "weekly", "review"};

// Forty words, with a full stop after every ninth. Steps of 3 through 16 words reach all of them,
// so every body contains each word; i only shifts the starting point, and bodies repeat after 16
// notes. For i = 0 the text begins garden, research, budget.
std::string note_body(int i) {
    std::string body = "Notes about ";
    for (int w = 0; w < 40; ++w) body += std::string(kWords[(i * 7 + w * 3) % 16]) + (w % 9 == 8 ? ".\n" : " ");
    return body;
}

Figures create_notes(const testing::TestServer& server, const std::string& token, int clients, int per_client) {
    // One list for each client, all created before the threads start. Each thread appends only to
    // its own, so no lock is needed.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    // c is captured by value because the loop changes it while earlier threads are running; the
    // rest is captured by reference, which holds because all threads are joined before this
    // function returns.
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            testing::HttpConnection conn(server.port());
            const testing::HeaderList headers = {{"Authorization", "Bearer " + token},
                                                 {"Content-Type", "application/json"}};
            for (int i = 0; i < per_client; ++i) {
                const Json body{{"title", "Note " + std::to_string(c) + "-" + std::to_string(i)},
                                {"body", note_body(i)}};
                // Building the JSON value is left out of the sample, but turning it into text is
                // part of the timed call.
                const auto t0 = Clock::now();
                auto r = conn.request("POST", "/api/v1/notes", dump_json(body), headers);
                latencies[static_cast<std::size_t>(c)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                // A refused request is reported and the client carries on; its time stays among
                // the samples.
                if (r.status != 201) std::fprintf(stderr, "create failed: %u %s\n", r.status, r.body.c_str());
            }
        });
    for (auto& t : threads) t.join();
    // Covers the span from before the first thread was started to the end of the last one, so
    // thread start-up counts towards the rate.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    return summarize(std::move(all), seconds);
}

// Sends the same query one request after another on a single connection, so the rate is that of
// one client that waits for each answer.
Figures list_latency(const testing::TestServer& server, const std::string& token, const std::string& query,
                     int rounds) {
    testing::HttpConnection conn(server.port());
    const testing::HeaderList headers = {{"Authorization", "Bearer " + token}};
    std::vector<double> latencies;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        auto r = conn.request("GET", "/api/v1/notes" + query, {}, headers);
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r.status != 200) std::fprintf(stderr, "list failed: %u %s\n", r.status, r.body.c_str());
    }
    return summarize(std::move(latencies), std::chrono::duration<double>(Clock::now() - start).count());
}

// 10,000 notes in four projects and without one, written through create_note in batches
// (the same rows and jobs as the route writes).
bool seed_vault(const testing::TestServer& server, const std::string& vault_id, std::vector<std::string>& projects,
                bool keep_jobs = false) {
    // One connection serves the whole seeding. Any failure ends it with false, and batches
    // committed before that stay in the database.
    auto conn = server.pool()->acquire();
    if (!conn) return false;
    for (int p = 0; p < 4; ++p) {
        // The ids are handed back through the caller's vector, since main needs them for its
        // project queries.
        projects.push_back(new_uuid_v4());
        if (!(*conn)->execute("INSERT INTO project (project_id, vault_id, name) VALUES (?, ?, ?)", projects.back(),
                              vault_id, "Project " + std::to_string(p)))
            return false;
    }
    // Twenty batches of 500, each in its own transaction: batch 3, for example, writes notes 1,500
    // to 1,999. Other connections get a chance to write between batches.
    for (int batch = 0; batch < 20; ++batch) {
        auto tx = (*conn)->begin_immediate();
        if (!tx) return false;
        for (int i = batch * 500; i < (batch + 1) * 500; ++i) {
            notes::CreateNoteInput input;
            input.title = std::string(kWords[i % 16]) + " note " + std::to_string(i);
            input.body = note_body(i);
            // The second tag changes every 16 notes, so pairs of tags vary: note 9 gets music and
            // garden. The two can also coincide, as for note 17, where both are project.
            input.tags = {kWords[i % 16], kWords[(i / 16) % 16]};
            // Every fifth note is an inbox note, 2,000 in all.
            input.note_type = i % 5 == 0 ? "inbox" : "standard";
            input.language_code = "en";
            // Notes with i % 5 == 4 stay without a project, which is 2,000 of them; the other
            // 8,000 spread evenly, 2,000 to each project. Note 4 has none, note 5 goes to
            // projects[1].
            if (i % 5 != 4) input.project_id = projects[static_cast<std::size_t>(i % 4)];
            auto note = notes::create_note(*tx, VaultId(vault_id), input);
            if (!note) {
                std::fprintf(stderr, "seed failed: %s\n", note.error().message().c_str());
                return false;
            }
        }
        if (!tx->commit()) return false;
    }
    // The seeded jobs would keep the workers busy during the measurement.
    if (keep_jobs) return true;
    // Touches only jobs still pending; one that a worker has already taken keeps its status and
    // runs on.
    return static_cast<bool>((*conn)->execute("UPDATE job SET status = 'cancelled' WHERE status = 'pending'"));
}

}  // namespace

int main() {
    std::printf("%-58s %12s %10s %10s\n", "notes", "per second", "p50 ms", "p99 ms");
    {
        testing::TestServer server;
        const auto account = server.create_account();
        for (int clients : {1, 4}) {
            // Both rounds write 500 notes, as 1 x 500 and 4 x 125, so their figures compare. The
            // second round runs on the same server and so starts with the first 500 notes already
            // in the vault.
            const Figures f = create_notes(server, account.token, clients, 500 / clients);
            std::printf("%-58s %12.0f %10.2f %10.2f\n",
                        ("POST /api/v1/notes, " + std::to_string(clients) + " client(s), notes/s").c_str(),
                        f.per_second, f.p50_ms, f.p99_ms);
        }
        auto conn = server.pool()->acquire();
        auto jobs = (*conn)->query_int("SELECT COUNT(*) FROM job");
        // The number of notes is written out as the sum of both rounds and has to be changed
        // together with the 500 / clients above.
        std::printf("  (job rows written: %lld for %d notes)\n", static_cast<long long>(jobs && *jobs ? **jobs : -1),
                    500 + 4 * 125);
    }
    {
        // A fresh server, so the notes created in the first part do not add to the 10,000.
        testing::TestServer server;
        const auto account = server.create_account();
        std::vector<std::string> projects;
        const auto t0 = Clock::now();
        // Must come before the query table, whose strings read projects[0] to projects[2] as they
        // are built.
        if (!seed_vault(server, account.vault_id, projects)) return 1;
        std::printf("  (seeded 10,000 notes in %.1f s)\n", std::chrono::duration<double>(Clock::now() - t0).count());
        const std::pair<const char*, std::string> queries[] = {
            {"GET /api/v1/notes (first page of 20)", ""},
            {"GET /api/v1/notes?limit=100&offset=5000", "?limit=100&offset=5000"},
            {"GET /api/v1/notes?search=garden", "?search=garden"},
            {"GET /api/v1/notes?tags=garden,music", "?tags=garden,music"},
            {"GET /api/v1/notes?note_type=inbox", "?note_type=inbox"},
            {"GET /api/v1/notes?scope_mode=project&project_id=P", "?scope_mode=project&project_id=" + projects[0]},
            {"GET /api/v1/notes?scope_mode=projects (2) + tags + type",
             "?scope_mode=projects&project_ids=" + projects[1] + "," + projects[2] + "&tags=review&note_type=standard"},
            {"GET /api/v1/notes?from=..&to=..&search=note", "?from=2000-01-01&to=2999-01-01&search=note"},
        };
        for (const auto& [label, query] : queries) {
            list_latency(server, account.token, query, 5);  // warm-up
            const Figures f = list_latency(server, account.token, query, 60);
            std::printf("%-58s %12.0f %10.2f %10.2f\n", label, f.per_second, f.p50_ms, f.p99_ms);
        }
    }
    {
        // Reads while the writers work: both job workers index and extract the 10,000
        // seeded notes (embeddings and extraction answered at once by the fake server).
        testing::blank_provider_environment();
        // Declared before the server so that it is destroyed after it: the server's workers may
        // still be calling it while the server shuts down.
        fakes::FakeLlmServer fake;
        testing::TestServer server(testing::TestServerOptions{.job_workers = 2});
        // Swapped in before the account and the notes exist, so the seeded jobs meet only the fake
        // models.
        server.state().providers->store(testing::fake_openai_registry(fake));
        const auto account = server.create_account();
        std::vector<std::string> projects;
        // The jobs are kept this time. The workers can start on them as soon as the first batch is
        // committed, while seeding is still going on.
        if (!seed_vault(server, account.vault_id, projects, true)) return 1;
        // Running jobs are counted along with pending ones, so a job leaves the number only when
        // it is finished, not when it is claimed.
        auto pending = [&] {
            auto conn = server.pool()->acquire();
            auto n = (*conn)->query_int("SELECT COUNT(*) FROM job WHERE status IN ('pending', 'running')");
            return n && *n ? **n : -1;
        };
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the workers are under way
        const auto before = pending();
        // Timed separately because Figures carries a rate but no duration, and the job rate below
        // needs one.
        const auto started = Clock::now();
        const Figures f = list_latency(server, account.token, "", 300);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const auto after = pending();
        // A header of its own, since this part reports p95 where the table above has p99.
        std::printf("%-58s %12s %10s %10s\n", "", "", "p50 ms", "p95 ms");
        std::printf("%-58s %12s %10.2f %10.2f\n", "GET /api/v1/notes (first page) while indexing runs", "", f.p50_ms,
                    f.p95_ms);
        // The rate is the net fall of the queue over the measurement: 19,800 before and 19,200
        // after in 3 s would print 200 jobs/s. Jobs added meanwhile would lower it.
        std::printf("  (jobs waiting or running: %lld before, %lld after: %.0f jobs/s done meanwhile)\n",
                    static_cast<long long>(before), static_cast<long long>(after),
                    static_cast<double>(before - after) / seconds);
        testing::restore_provider_environment();
    }
    return 0;
}
