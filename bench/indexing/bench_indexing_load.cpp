// Indexing under real load, end to end: notes of about 1 KB posted over HTTP by 8 clients
// on kept-alive connections, with both job workers indexing them (the fake embedder
// answers after about 1 ms) and extracting their graph (the fake model answers at once
// with four entities and two relations) beside the posts. Prints the posting rate, notes
// per second until every IndexNote job is done and until every job is done, and the
// bytes the process wrote to disk per note (/proc/self/io write_bytes, less cancelled
// writes), then again once the log is copied back into the database. LUMETH_BENCH_NOTES sets the count (1,000). Run by scripts/bench.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lumeth/base/settings.h"
#include "support/fakes/extraction_reply.h"
#include "support/fakes/fake_providers.h"
#include "support/http_client.h"
#include "support/provider_environment.h"
#include "support/test_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Bytes this process caused to be written to storage so far.
long long written_bytes() {
    FILE* f = std::fopen("/proc/self/io", "r");
    if (!f) return -1;
    long long write = 0, cancelled = 0, value = 0;
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "write_bytes: %lld", &value) == 1) write = value;
        if (std::sscanf(line, "cancelled_write_bytes: %lld", &value) == 1) cancelled = value;
    }
    std::fclose(f);
    return write - cancelled;
}

const char* kWords[] = {"garden",  "project", "meeting", "research", "travel", "recipe", "budget", "health",
                        "reading", "music",   "family",  "design",   "coding", "ideas",  "weekly", "review"};

// About 1 KB of words.
std::string note_body(int i) {
    std::string body = "Notes about ";
    for (int w = 0; body.size() < 1000; ++w)
        body += std::string(kWords[(i * 7 + w * 3 + w / 16) % 16]) + (w % 9 == 8 ? ".\n" : " ");
    return body;
}

// Embeddings after about 1 ms; extraction answered at once with four entities and two
// relations quoting the chunk.
void serve(fakes::FakeLlmServer& fake) {
    fake.route("POST", "/v1/embeddings", [](const fakes::RecordedRequest& request) {
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
        const Json body = request.json();
        std::vector<std::string> inputs;
        if (body["input"].is_string())
            inputs.push_back(body["input"].get<std::string>());
        else
            for (const auto& item : body["input"]) inputs.push_back(item.get<std::string>());
        return fakes::Reply::json(
            200, fakes::openai_embeddings(inputs, 1536, body.value("model", std::string("text-embedding-3-small"))));
    });
    fakes::serve_chunk_extraction(fake);
}

long long count(const testing::TestServer& server, const char* sql) {
    auto conn = server.pool()->acquire();
    if (!conn) return -1;
    auto n = (*conn)->query_int(sql);
    return n && *n ? **n : -1;
}

}  // namespace

int main() {
    int notes = 1000;
    if (auto text = setting("LUMETH_BENCH_NOTES")) notes = std::stoi(*text);
    constexpr int kClients = 8;
    notes = std::max(kClients, notes - notes % kClients);

    testing::blank_provider_environment();
    fakes::FakeLlmServer fake;
    serve(fake);
    testing::TestServer server(testing::TestServerOptions{.job_workers = 2});
    server.state().providers->store(testing::fake_openai_registry(fake));
    const auto account = server.create_account();

    const long long bytes_before = written_bytes();
    const auto start = Clock::now();
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            testing::HttpConnection conn(server.port());
            const testing::HeaderList headers = {{"Authorization", "Bearer " + account.token},
                                                 {"Content-Type", "application/json"}};
            for (int i = c; i < notes; i += kClients) {
                const Json body{{"title", "Note " + std::to_string(i)}, {"body", note_body(i)}};
                auto r = conn.request("POST", "/api/v1/notes", dump_json(body), headers);
                if (r.status != 201 && failed.fetch_add(1) < 3)
                    std::fprintf(stderr, "create failed: %u %s\n", r.status, r.body.c_str());
            }
        });
    for (auto& t : clients) t.join();
    const double posted = seconds_since(start);

    // Polled every 20 ms on one pooled connection.
    double indexed = 0, all_done = 0;
    const auto give_up = start + std::chrono::minutes(10);
    while (Clock::now() < give_up) {
        if (indexed == 0 &&
            count(server,
                  "SELECT COUNT(*) FROM job WHERE job_type = 'IndexNote' AND status IN ('pending', 'running')") == 0)
            indexed = seconds_since(start);
        if (indexed > 0 && count(server, "SELECT COUNT(*) FROM job WHERE status IN ('pending', 'running')") == 0) {
            all_done = seconds_since(start);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const long long bytes = written_bytes() - bytes_before;

    std::printf(
        "Indexing end to end: %d notes of ~1 KB posted over HTTP by %d clients, 2 job workers,\n"
        "embedder answering after ~1 ms, extraction answered at once\n",
        notes, kClients);
    std::printf("  %-52s %10.0f notes/s (%.2f s)\n", "posted (201 answers)", notes / posted, posted);
    if (indexed > 0)
        std::printf("  %-52s %10.0f notes/s (%.2f s)\n", "to every IndexNote job done", notes / indexed, indexed);
    else
        std::printf("  %-52s %10s\n", "to every IndexNote job done", "timed out");
    if (all_done > 0)
        std::printf("  %-52s %10.0f notes/s (%.2f s)\n", "to every job done", notes / all_done, all_done);
    else
        std::printf("  %-52s %10s\n", "to every job done", "timed out");
    std::printf("  %-52s %10.1f KB a note (%.1f MB in all)\n", "written to disk (write_bytes)",
                double(bytes) / 1024.0 / notes, double(bytes) / 1048576.0);
    // What the log still holds is copied back into the database at the next checkpoint:
    // counted here too, so that a longer log does not hide writes.
    {
        auto conn = server.pool()->acquire();
        if (conn) (void)(*conn)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const long long bytes_checkpointed = written_bytes() - bytes_before;
    std::printf("  %-52s %10.1f KB a note (%.1f MB in all)\n", "written, with the log copied back",
                double(bytes_checkpointed) / 1024.0 / notes, double(bytes_checkpointed) / 1048576.0);
    std::printf("  (failed posts %d; vectors %lld, entities %lld, failed jobs %lld, jobs %lld)\n", failed.load(),
                count(server, "SELECT COUNT(*) FROM vector_ref WHERE vector_rowid IS NOT NULL"),
                count(server, "SELECT COUNT(*) FROM entity"),
                count(server, "SELECT COUNT(*) FROM job WHERE status = 'failed'"),
                count(server, "SELECT COUNT(*) FROM job"));
    testing::restore_provider_environment();
    return 0;
}
