// Output figures: GET /api/v1/outputs latency (p50, p95) on a vault of 10,000 outputs,
// each with one to three versions (a 2 kB body, an outline of five sections and three
// citations of notes of the vault, whose kinds every page looks up), unfiltered and with
// each filter. Prints a table; run by scripts/bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "support/http_client.h"
#include "support/test_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double p50_ms;
    double p95_ms;
};

const char* kWords[] = {"garden",  "project", "meeting", "research", "travel", "recipe", "budget", "health",
                        "reading", "music",   "family",  "design",   "coding", "ideas",  "weekly", "review"};
const char* kTypes[] = {"short", "standard", "deep"};
const char* kStatuses[] = {"draft", "complete", "draft", "generating"};

std::string body_text(int i) {
    std::string body;
    while (body.size() < 2000) body += std::string(kWords[(i + body.size()) % 16]) + " ";
    return body;
}

std::string outline_json(int i) {
    Json outline = Json::array();
    for (int s = 0; s < 5; ++s)
        outline.push_back(Json{{"id", "s" + std::to_string(s)},
                               {"title", std::string(kWords[(i + s) % 16]) + " section"},
                               {"level", 1 + s % 2},
                               {"description", "What this section covers"}});
    return dump_json(outline);
}

std::string citations_json(const std::vector<std::string>& notes, int i) {
    Json citations = Json::array();
    for (int c = 0; c < 3; ++c) {
        const std::string& doc = notes[static_cast<std::size_t>((i * 3 + c) % static_cast<int>(notes.size()))];
        citations.push_back(Json{{"id", "c" + std::to_string(c)},
                                 {"number", c + 1},
                                 {"doc_id", doc},
                                 {"title", "Cited note"},
                                 {"snippet", "A passage that supports the draft."},
                                 {"anchor_id", nullptr},
                                 {"doc_type", "note"}});
    }
    return dump_json(citations);
}

// The rows the outputs service writes, inserted in a few large transactions.
bool seed(const testing::TestServer& server, const std::string& vault_id, std::vector<std::string>& projects) {
    auto conn = server.pool()->acquire();
    if (!conn) return false;
    auto& c = **conn;
    for (int p = 0; p < 4; ++p) {
        projects.push_back(new_uuid_v4());
        if (!c.execute("INSERT INTO project (project_id, vault_id, name) VALUES (?, ?, ?)", projects.back(), vault_id,
                       "Project " + std::to_string(p)))
            return false;
    }
    std::vector<std::string> notes;
    {
        auto tx = c.begin_immediate();
        if (!tx) return false;
        for (int n = 0; n < 200; ++n) {
            notes.push_back(new_uuid_v4());
            if (!c.execute("INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, 'note')", notes.back(),
                           vault_id) ||
                !c.execute("INSERT INTO note (doc_id, title, body, tags) VALUES (?, 'Cited note', 'text', '[]')",
                           notes.back()))
                return false;
        }
        if (!tx->commit()) return false;
    }
    for (int batch = 0; batch < 10; ++batch) {
        auto tx = c.begin_immediate();
        if (!tx) return false;
        for (int i = batch * 1000; i < (batch + 1) * 1000; ++i) {
            const std::string id = new_uuid_v4();
            char created[32];
            std::snprintf(created, sizeof created, "2024-01-01T%02d:%02d:%02d+00:00", i / 3600, (i / 60) % 60, i % 60);
            std::optional<std::string> project;
            if (i % 5 != 4) project = projects[static_cast<std::size_t>(i % 4)];
            if (!c.execute("INSERT INTO document (doc_id, vault_id, doc_type, project_id, created_at, updated_at) "
                           "VALUES (?, ?, 'output', ?, ?, ?)",
                           id, vault_id, project, std::string(created), std::string(created)) ||
                !c.execute(
                    "INSERT INTO output (doc_id, output_type, title, goal, tags, status) VALUES (?, ?, ?, ?, ?, ?)", id,
                    kTypes[i % 3], std::string(kWords[i % 16]) + " output " + std::to_string(i),
                    "Explain the " + std::string(kWords[(i / 16) % 16]) + " findings",
                    R"([")" + std::string(kWords[i % 16]) + R"("])", kStatuses[i % 4]))
                return false;
            for (int v = 1; v <= 1 + i % 3; ++v)
                if (!c.execute("INSERT INTO output_version (version_id, output_doc_id, version_number, outline_json, "
                               "body, citations_json, model_id, metadata_json, created_at) VALUES (?, ?, ?, ?, ?, ?, "
                               "'model', '{}', ?)",
                               new_uuid_v4(), id, v, outline_json(i), body_text(i + v), citations_json(notes, i),
                               std::string(created)))
                    return false;
        }
        if (!tx->commit()) return false;
    }
    return true;
}

Figures list_latency(const testing::TestServer& server, const std::string& token, const std::string& query,
                     int rounds) {
    testing::HttpConnection conn(server.port());
    const testing::HeaderList headers = {{"Authorization", "Bearer " + token}};
    std::vector<double> latencies;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        auto r = conn.request("GET", "/api/v1/outputs" + query, {}, headers);
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r.status != 200) std::fprintf(stderr, "list failed: %u %s\n", r.status, r.body.c_str());
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) { return latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]; };
    return {pct(0.5), pct(0.95)};
}

}  // namespace

int main() {
    testing::TestServer server;
    const auto account = server.create_account();
    std::vector<std::string> projects;
    const auto t0 = Clock::now();
    if (!seed(server, account.vault_id, projects)) {
        std::fprintf(stderr, "seeding failed\n");
        return 1;
    }
    std::printf("  (seeded 10,000 outputs with 20,000 versions in %.1f s)\n",
                std::chrono::duration<double>(Clock::now() - t0).count());
    std::printf("%-58s %10s %10s\n", "outputs", "p50 ms", "p95 ms");
    const std::pair<const char*, std::string> queries[] = {
        {"GET /api/v1/outputs (first page of 20)", ""},
        {"GET /api/v1/outputs?limit=100", "?limit=100"},
        {"GET /api/v1/outputs?limit=20&offset=5000", "?limit=20&offset=5000"},
        {"GET /api/v1/outputs?status=complete", "?status=complete"},
        {"GET /api/v1/outputs?output_type=deep&status=draft", "?output_type=deep&status=draft"},
        {"GET /api/v1/outputs?scope_mode=project&project_id=P", "?scope_mode=project&project_id=" + projects[0]},
        {"GET /api/v1/outputs?scope_mode=global", "?scope_mode=global"},
    };
    for (const auto& [label, query] : queries) {
        list_latency(server, account.token, query, 5);  // warm-up
        const Figures f = list_latency(server, account.token, query, 60);
        std::printf("%-58s %10.2f %10.2f\n", label, f.p50_ms, f.p95_ms);
    }
    return 0;
}
