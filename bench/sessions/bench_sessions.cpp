// Session figures: GET /api/v1/think-sessions latency (p50, p95) on a vault of 5,000
// sessions (each with four messages, a quarter of them scoped to projects), unfiltered and
// with filters; and the message pages of one session of 10,000 messages through GET
// .../messages and the session view. Prints a table; run by scripts/bench.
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

// seed() picks from this list with i % 6, so the array length and that modulus must change
// together. The status there follows i % 3, which ties the two: every "decision" session has i % 6
// == 2, hence i % 3 == 2, and is active. The filter purpose=decision&status=active thus matches
// 833 of the 5,000 sessions.
const char* kPurposes[] = {"general", "ideation", "decision", "analysis", "synthesis", "learning"};

// Turns an offset from 2024-01-01T00:00:00 UTC into fixed-width text, so that sorting the strings
// sorts by time. For example 90061 gives 2024-01-02T01:01:01+00:00. Days never carry into the
// month, so offsets must stay below 31 days; the largest one used by seed() is 49995, which is
// 13:53:15 on the first day.
std::string stamp(int seconds) {
    char at[40];
    std::snprintf(at, sizeof at, "2024-01-%02dT%02d:%02d:%02d+00:00", 1 + seconds / 86400, (seconds / 3600) % 24,
                  (seconds / 60) % 60, seconds % 60);
    return at;
}

// Works on the caller's connection and so inside the transaction that seed() has open there. A
// false result makes seed() give up before its commit.
bool insert_message(db::Connection& c, const std::string& session_id, const std::string& role, int n, int at) {
    return c
        .execute(
            "INSERT INTO think_session_message (message_id, session_doc_id, role, content, created_at) VALUES "
            "(?, ?, ?, ?, ?)",
            new_uuid_v4(), session_id, role,
            "**Message** " + std::to_string(n) + ": a thought about the plan and what comes next", stamp(at))
        .has_value();
}

// The rows the session services write, inserted in a few large transactions.
bool seed(const testing::TestServer& server, const std::string& vault_id, std::string& project,
          std::string& long_session) {
    // Seeding goes straight to the server's own database through its pool, not through the API, so
    // the rows must fit together as the routes expect them.
    auto conn = server.pool()->acquire();
    if (!conn) return false;
    auto& c = **conn;
    project = new_uuid_v4();
    if (!c.execute("INSERT INTO project (project_id, vault_id, name) VALUES (?, ?, 'Project')", project, vault_id))
        return false;
    // Each batch commits 6,000 rows: 1,000 documents, 1,000 sessions and 4,000 messages. A failed
    // insert returns before the commit of its batch, while earlier batches are already committed.
    for (int batch = 0; batch < 5; ++batch) {
        auto tx = c.begin_immediate();
        if (!tx) return false;
        for (int i = batch * 1000; i < (batch + 1) * 1000; ++i) {
            const std::string id = new_uuid_v4();
            // Sessions 0, 4, 8 and so on are scoped, 1,250 in all, and they share the one project.
            // That is the set the project filter in main() has to find.
            const bool scoped = i % 4 == 0;
            // A scoped session stores its project twice: as project_id in its document row and as
            // a JSON array of one id here. For the others both stay empty.
            std::optional<std::string> ids;
            if (scoped) ids = "[\"" + project + "\"]";
            // Both rows carry the same id, and the document goes in first. Sessions start ten
            // seconds apart and end their activity within five: session 7 starts at 70, has
            // messages at 70 to 73 and is updated at 75, so no two sessions overlap in time.
            if (!c.execute("INSERT INTO document (doc_id, vault_id, doc_type, project_id, created_at, updated_at) "
                           "VALUES (?, ?, 'think_session', ?, ?, ?)",
                           id, vault_id, scoped ? std::optional<std::string>(project) : std::nullopt, stamp(i * 10),
                           stamp(i * 10 + 5)) ||
                !c.execute("INSERT INTO think_session (doc_id, topic, purpose, language_code, status, started_at, "
                           "context_json, scope_mode, scope_project_ids) VALUES (?, ?, ?, 'en', ?, ?, ?, ?, ?)",
                           id, "Session " + std::to_string(i), kPurposes[i % 6], i % 3 ? "active" : "ended",
                           stamp(i * 10), std::string(R"({"session_mode":"coaching"})"), scoped ? "project" : "all",
                           ids))
                return false;
            for (int m = 0; m < 4; ++m)
                if (!insert_message(c, id, m % 2 ? "assistant" : "user", m, i * 10 + m)) return false;
        }
        if (!tx->commit()) return false;
    }
    // The long session is unscoped and has the purpose 'general', so the decision and project
    // filters pass it by. The columns not named in its inserts take whatever the tables give by
    // default.
    long_session = new_uuid_v4();
    auto tx = c.begin_immediate();
    if (!tx) return false;
    if (!c.execute("INSERT INTO document (doc_id, vault_id, doc_type, created_at, updated_at) VALUES (?, ?, "
                   "'think_session', ?, ?)",
                   long_session, vault_id, stamp(0), stamp(0)) ||
        !c.execute("INSERT INTO think_session (doc_id, topic, purpose, started_at) VALUES (?, 'Long', 'general', ?)",
                   long_session, stamp(0)))
        return false;
    // One second between messages gives each a distinct created_at, from 0 to 9999, so their order
    // by time has no ties and a page at a given offset is the same in each run.
    for (int m = 0; m < 10'000; ++m)
        if (!insert_message(c, long_session, m % 2 ? "assistant" : "user", m, m)) return false;
    return tx->commit().has_value();
}

// Sends the requests one after another on one HttpConnection, so the figures show latency without
// concurrent load. Rounds must be at least 1, because the percentile index is taken from size() -
// 1. A status other than 200 is printed to stderr but its time still enters the figures.
Figures latency(const testing::TestServer& server, const std::string& token, const std::string& target, int rounds) {
    testing::HttpConnection conn(server.port());
    const testing::HeaderList headers = {{"Authorization", "Bearer " + token}};
    std::vector<double> latencies;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        auto r = conn.request("GET", target, {}, headers);
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r.status != 200) std::fprintf(stderr, "%s failed: %u %s\n", target.c_str(), r.status, r.body.c_str());
    }
    std::sort(latencies.begin(), latencies.end());
    // Needs the sorted vector and truncates the index instead of interpolating. With 60 rounds p50
    // is index 29 (from 29.5) and p95 is index 56 (from 56.05).
    auto pct = [&](double p) { return latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]; };
    return {pct(0.5), pct(0.95)};
}

}  // namespace

int main() {
    testing::TestServerOptions options;
    // Must be set before the server is constructed from these options.
    options.job_workers = 0;
    testing::TestServer server(options);
    const auto account = server.create_account();
    std::string project;
    std::string long_session;
    const auto t0 = Clock::now();
    if (!seed(server, account.vault_id, project, long_session)) {
        std::fprintf(stderr, "seeding failed\n");
        return 1;
    }
    std::printf("  (seeded 5,000 sessions with 20,000 messages and one session of 10,000 messages in %.1f s)\n",
                std::chrono::duration<double>(Clock::now() - t0).count());
    const std::string sessions = "/api/v1/think-sessions";
    const std::string messages = sessions + "/" + long_session + "/messages";
    // The targets are built after seeding because they contain the new project and session ids.
    // The last message page ends exactly at the data's end: offset 9800 plus limit 200 is 10,000.
    const std::pair<const char*, std::string> targets[] = {
        {"GET /think-sessions (first page of 20)", sessions},
        {"GET /think-sessions?limit=100", sessions + "?limit=100"},
        {"GET /think-sessions?offset=4000", sessions + "?offset=4000"},
        {"GET /think-sessions?exclude_empty=false", sessions + "?exclude_empty=false"},
        {"GET /think-sessions?purpose=decision&status=active", sessions + "?purpose=decision&status=active"},
        {"GET /think-sessions?scope_mode=project&project_id=P", sessions + "?scope_mode=project&project_id=" + project},
        {"GET .../messages (newest 100 of 10,000)", messages},
        {"GET .../messages?limit=200&offset=5000", messages + "?limit=200&offset=5000"},
        {"GET .../messages?limit=200&offset=9800 (oldest)", messages + "?limit=200&offset=9800"},
        {"GET /think-sessions/:id (view, newest 100)", sessions + "/" + long_session},
    };
    std::printf("%-58s %10s %10s\n", "sessions", "p50 ms", "p95 ms");
    for (const auto& [label, target] : targets) {
        // The result is dropped. The timed call opens an HttpConnection of its own, so what
        // carries over from these five requests is state on the server's side.
        latency(server, account.token, target, 5);  // warm-up
        const Figures f = latency(server, account.token, target, 60);
        std::printf("%-58s %10.2f %10.2f\n", label, f.p50_ms, f.p95_ms);
    }
    return 0;
}
