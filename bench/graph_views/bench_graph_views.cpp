// Graph-view figures over HTTP (p50, p95) on a vault of 10,000 entities and 50,000
// relations with evidence in 400 notes (half of them in 20 projects): the default graph
// view (whole vault, and scope_mode=projects with 20 ids), a depth-5 view around a hub of
// 300 relations, and the timeline of an entity mentioned in 2,000 think sessions (plus the
// vault's timeline). The query plan of the hop statement (the frontier joined to relation by
// `entity_id_from = ? OR entity_id_to = ?`) is printed and checked: both ends must be
// searched through their indexes (no scan of relation); otherwise the program fails. Run by
// scripts/bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "lumeth/backend/services/relations/graph_view.h"
#include "lumeth/base/ids.h"
#include "support/http_client.h"
#include "support/test_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;

namespace {

// Seeds one vault with entities, notes, relations, a heavily connected hub and many think
// sessions, then times the graph and timeline endpoints over HTTP. Seeding also hands back the
// project ids, the hub and the session entity, from which main builds the request URLs, so it must
// finish first. Each URL gets two discarded requests before its measured series. At the end the
// hop statement is explained for a small and a large frontier and for two scopes, and those plans
// decide the exit code.
constexpr int kEntities = 10'000;
constexpr int kRelations = 50'000;
constexpr int kNotes = 400;
constexpr int kAnchorsPerNote = 50;
constexpr int kProjects = 20;
constexpr int kHubRelations = 300;
constexpr int kSessions = 2'000;

struct Figures {
    double p50_ms;
    double p95_ms;
};

bool run(db::Connection& c, std::string_view sql, const auto&... args) {
    auto r = c.execute(sql, args...);
    if (!r) std::fprintf(stderr, "%s: %s\n", std::string(sql).c_str(), r.error().message.c_str());
    return static_cast<bool>(r);
}

// Turns a counter of zero or more into a timestamp whose fields are always valid; the day ends at
// 28 to suit every month. For i = 100 it gives 2025-05-17T04:04:40+00:00. The times do not rise
// with i, and they repeat after 10,080 steps, so some relations share a creation time.
std::string stamp(int i) {
    char text[40];
    std::snprintf(text, sizeof text, "2025-%02d-%02dT%02d:%02d:%02d+00:00", 1 + i % 12, 1 + i % 28, i % 24,
                  (i / 24) % 60, i % 60);
    return text;
}

struct Seeded {
    std::vector<std::string> projects;
    std::string hub;
    std::string session_entity;
};

// 10,000 entities; 400 notes with 50 anchors each (every other note in one of 20 projects),
// each note mentioning 25 entities; 50,000 relations of mixed status with one or two
// evidence rows; a hub entity with 300 more relations; an entity mentioned in 2,000 sessions.
bool seed(const testing::TestServer& server, const std::string& vault_id, Seeded& out) {
    auto conn = server.pool()->acquire();
    if (!conn) return false;
    auto& c = **conn;
    // Everything is inserted in a single transaction, because a commit by SQLite for each row
    // would dominate the seeding time.
    auto tx = c.begin_immediate();
    if (!tx) return false;
    for (int p = 0; p < kProjects; ++p) {
        out.projects.push_back(new_uuid_v4());
        if (!run(c, "INSERT INTO project (project_id, vault_id, name) VALUES (?, ?, 'P')", out.projects.back(), vault_id))
            return false;
    }
    std::vector<std::string> entities;
    for (int e = 0; e < kEntities; ++e) {
        entities.push_back(new_uuid_v4());
        if (!run(c,
                 "INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id, created_at) VALUES (?, ?, "
                 "'concept', ?, ?)",
                 entities.back(), "Entity " + std::to_string(e), vault_id, stamp(e)) ||
            !run(c, "INSERT INTO entity_alias (alias_id, entity_id, alias_text) VALUES (?, ?, ?)", new_uuid_v4(),
                 entities.back(), "Entity " + std::to_string(e)))
            return false;
    }
    std::vector<std::string> anchors;
    for (int n = 0; n < kNotes; ++n) {
        const std::string doc = new_uuid_v4(), version = new_uuid_v4();
        // Even notes are dealt out to the projects in turn, ten notes to each of the 20. Note 42,
        // for example, goes to the project at index 21 % 20 = 1.
        const std::optional<std::string> project =
            n % 2 == 0 ? std::optional<std::string>(out.projects[static_cast<std::size_t>((n / 2) % kProjects)])
                       : std::nullopt;
        if (!run(c, "INSERT INTO document (doc_id, vault_id, doc_type, project_id, created_at) VALUES (?, ?, 'note', ?, ?)",
                 doc, vault_id, project, stamp(n)) ||
            !run(c, "INSERT INTO note (doc_id, title, body) VALUES (?, ?, 'b')", doc, "Note " + std::to_string(n)) ||
            !run(c, "INSERT INTO document_version (doc_version_id, doc_id, content_ref) VALUES (?, ?, 'b')", version, doc))
            return false;
        // Anchors are stored note by note, 50 at a time, so anchor index i belongs to note i / 50;
        // there are 20,000 in all.
        for (int a = 0; a < kAnchorsPerNote; ++a) {
            anchors.push_back(new_uuid_v4());
            if (!run(c, "INSERT INTO anchor (anchor_id, doc_id, doc_version_id, start_offset, end_offset, quote) VALUES "
                        "(?, ?, ?, 0, 10, 'q')",
                     anchors.back(), doc, version))
                return false;
        }
        // The notes take the entities in consecutive groups of 25, so each of the 10,000 is
        // mentioned by exactly one note.
        for (int m = 0; m < 25; ++m)
            if (!run(c, "INSERT OR IGNORE INTO entity_mention (mention_id, entity_id, doc_id) VALUES (?, ?, ?)",
                     new_uuid_v4(), entities[static_cast<std::size_t>((n * 25 + m) % kEntities)], doc))
                return false;
    }
    const char* statuses[] = {"inferred", "accepted", "inferred", "edited", "rejected"};
    const char* types[] = {"related_to", "works_at", "employs", "causes", "is_related_to", "part_of"};
    // Inserts one relation with its evidence; r alone sets its type, status, confidence and time.
    // It must run after the notes are seeded, since it picks from the filled anchor list.
    auto relate = [&](const std::string& from, const std::string& to, int r) {
        const std::string id = new_uuid_v4();
        if (!run(c, "INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, confidence, "
                    "vault_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                 id, from, types[r % 6], to, statuses[r % 5], (r % 100) / 100.0, vault_id, stamp(r)))
            return false;
        // Odd values of r get two rows and even ones get one, which makes 75,000 rows for the
        // 50,000 ordinary relations. The two anchors are 13 apart, so they always differ and may
        // lie in two notes: r = 7 uses anchors 49 and 62, from notes 0 and 1.
        for (int e = 0; e < 1 + r % 2; ++e)
            if (!run(c, "INSERT INTO relation_evidence (relation_evidence_id, relation_id, anchor_id) VALUES (?, ?, ?)",
                     new_uuid_v4(), id, anchors[static_cast<std::size_t>((r * 7 + e * 13) % anchors.size())]))
                return false;
        return true;
    };
    // Each entity is the source five times, and always towards the same target, as r and r +
    // 10,000 give the same pair: r = 0 and r = 10,000 both join entity 0 to 17, once as related_to
    // and once as is_related_to. The two ends never coincide, because 7918r + 17 is odd and so no
    // multiple of 10,000. The product would overflow an int once r passes 271,181.
    for (int r = 0; r < kRelations; ++r)
        if (!relate(entities[static_cast<std::size_t>(r % kEntities)],
                    entities[static_cast<std::size_t>((r * 7919 + 17) % kEntities)], r))
            return false;
    out.hub = entities[42];
    // The step of 31 covers less than 10,000 over 300 relations, so the hub gets 300 different
    // neighbours, none of them itself. The last one wraps round to entity 269.
    for (int r = 0; r < kHubRelations; ++r)
        if (!relate(out.hub, entities[static_cast<std::size_t>((r * 31 + 1000) % kEntities)], r)) return false;
    // Note 0 mentions this entity as well, so it has one mention beyond those in the sessions.
    out.session_entity = entities[7];
    for (int s = 0; s < kSessions; ++s) {
        const std::string doc = new_uuid_v4();
        // The document and its session carry the same time. No project is set, so the sessions lie
        // outside all 20 projects.
        if (!run(c, "INSERT INTO document (doc_id, vault_id, doc_type, created_at) VALUES (?, ?, 'think_session', ?)", doc,
                 vault_id, stamp(s)) ||
            !run(c, "INSERT INTO think_session (doc_id, topic, purpose, started_at) VALUES (?, ?, 'analysis', ?)", doc,
                 "Session " + std::to_string(s), stamp(s)) ||
            !run(c, "INSERT INTO entity_mention (mention_id, entity_id, doc_id) VALUES (?, ?, ?)", new_uuid_v4(),
                 out.session_entity, doc))
            return false;
    }
    // The statistics are gathered after the commit. SQLite's planner weighs indexes by them, so
    // both the timings and the plan check at the end rest on this step.
    return static_cast<bool>(tx->commit()) && static_cast<bool>(c.exec("ANALYZE"));
}

// Times whole requests as the client sees them, one after another through a single connection
// object. A response other than 200 is printed but still counted, so stderr must be empty for the
// figures to mean anything. `rounds` must be at least 1.
Figures latency(const testing::TestServer& server, const std::string& token, const std::string& target, int rounds) {
    testing::HttpConnection conn(server.port());
    const testing::HeaderList headers = {{"Authorization", "Bearer " + token}};
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        auto r = conn.request("GET", target, {}, headers);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r.status != 200) std::fprintf(stderr, "%s failed: %u %s\n", target.c_str(), r.status, r.body.c_str());
    }
    std::sort(ms.begin(), ms.end());
    // The position is rounded down: 10 samples give indexes 4 and 8, and 20 samples give 9 and 18,
    // so the slowest request is left out of both figures.
    auto pct = [&](double p) { return ms[static_cast<std::size_t>(p * (ms.size() - 1))]; };
    return {pct(0.5), pct(0.95)};
}

// Prints the plan of the hop statement for a frontier of `size` and tells whether relation
// is only searched through its two end indexes.
bool check_plan(const testing::TestServer& server, std::size_t size, const scope::ScopeFilter& scope,
                const std::string& label) {
    auto conn = server.pool()->acquire();
    if (!conn) return false;
    // The text of the statement depends on the frontier size and the scope, so each combination is
    // explained separately. Nothing is bound, since SQLite only describes the plan and does not
    // run it.
    auto stmt = (*conn)->prepare_uncached("EXPLAIN QUERY PLAN " + relations::frontier_relations_statement(size, scope));
    if (!stmt) {
        std::fprintf(stderr, "plan: %s\n", stmt.error().message.c_str());
        return false;
    }
    std::printf("  plan of the hop statement (%s):\n", label.c_str());
    bool scanned = false, from_indexed = false, to_indexed = false;
    while (true) {
        auto row = stmt->step();
        // An error ends the loop just like the last row. Without any rows neither index flag is
        // set, so the result is false.
        if (!row || !*row) break;
        // Column 3 of EXPLAIN QUERY PLAN is the detail text; the ones before it are numbers that
        // link the steps.
        const std::string detail = stmt->text(3);
        std::printf("    %s\n", detail.c_str());
        // There is no blank after the table name, so a scan of any table whose name begins with
        // relation counts too, as does a walk over a whole index.
        if (detail.starts_with("SCAN relation")) scanned = true;
        // SQLite can answer an OR by searching one index per side, and then reports each side as a
        // row of its own. The two flags are therefore collected over all rows and must both be set
        // in the end.
        if (detail.starts_with("SEARCH relation USING") && detail.find("entity_id_from=?") != std::string::npos)
            from_indexed = true;
        if (detail.starts_with("SEARCH relation USING") && detail.find("entity_id_to=?") != std::string::npos)
            to_indexed = true;
    }
    return !scanned && from_indexed && to_indexed;
}

}  // namespace

int main() {
    testing::TestServer server;
    const auto account = server.create_account();
    Seeded seeded;
    auto t0 = Clock::now();
    if (!seed(server, account.vault_id, seeded)) {
        std::fprintf(stderr, "seeding failed\n");
        return 1;
    }
    std::printf("  (seeded 10,000 entities, 50,300 relations with ~75,000 evidence rows, 2,000 sessions in %.1f s)\n",
                std::chrono::duration<double>(Clock::now() - t0).count());

    std::string projects;
    // Joins the ids with commas and puts none before the first. UUIDs hold only hex digits and
    // hyphens, so they go into the URL without escaping.
    for (const auto& id : seeded.projects) projects += (projects.empty() ? "" : ",") + id;
    struct Target {
        const char* label;
        std::string target;
        int rounds;
    };
    // The offset of 1,950 asks for a page close to the end of the 2,000 sessions, to show what
    // skipping rows costs compared with the first page.
    const Target targets[] = {
        {"GET /api/v1/graph (default view, whole vault)", "/api/v1/graph", 10},
        {"GET /api/v1/graph?scope_mode=projects (20 ids)", "/api/v1/graph?scope_mode=projects&project_ids=" + projects, 10},
        {"GET /api/v1/graph?center=hub&depth=5 (300 relations)", "/api/v1/graph?center=" + seeded.hub + "&depth=5", 10},
        {"GET /api/v1/graph?center=hub&depth=5&scope_mode=projects (20 ids)",
         "/api/v1/graph?center=" + seeded.hub + "&depth=5&scope_mode=projects&project_ids=" + projects, 10},
        {"GET /api/v1/entities/:id/timeline (2,000 sessions)", "/api/v1/entities/" + seeded.session_entity + "/timeline",
         20},
        {"GET /api/v1/entities/:id/timeline?offset=1950", "/api/v1/entities/" + seeded.session_entity +
                                                               "/timeline?offset=1950",
         20},
        {"GET /api/v1/graph/timeline (whole vault)", "/api/v1/graph/timeline", 20},
    };
    std::printf("%-72s %9s %9s\n", "graph views (10,000 entities, 50,000 relations)", "p50 ms", "p95 ms");
    for (const auto& t : targets) {
        latency(server, account.token, t.target, 2);  // warm-up
        const Figures f = latency(server, account.token, t.target, t.rounds);
        std::printf("%-72s %9.2f %9.2f\n", t.label, f.p50_ms, f.p95_ms);
    }

    // The checks stop at the first plan that fails, so the later ones are then not printed. The
    // project scope uses the seeded ids, which gives the statement the same 20 projects as the
    // requests above.
    const bool plans_ok = check_plan(server, 1, scope::All{}, "the hub alone, whole vault") &&
                          check_plan(server, 100, scope::All{}, "a frontier of 100, whole vault") &&
                          check_plan(server, 100, scope::Projects{seeded.projects}, "a frontier of 100, 20 projects");
    std::printf("  query plan: %s\n", plans_ok ? "both ends searched through their indexes" : "SCAN OR MISSING INDEX");
    return plans_ok ? 0 : 1;
}
