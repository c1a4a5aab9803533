// Graph figures: GET /api/v1/entities?search= latency (p50, p95) over 2,000 entities with
// Latin names and over 2,000 with CJK names, each with two aliases, with the search
// variant cache emptied before every request (cold) and kept (warm); and GET
// /api/v1/relations latency on a vault of 10,000 relations with 50,000 evidence rows,
// unfiltered and per filter. The query plan of the relation page statement is printed and
// checked (the vault's relations walked newest first through an index, without a sort,
// the evidence count through the evidence index, anchors and documents by key); a full
// scan or a sort makes the program fail. Run by scripts/bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "lumeth/backend/services/entities/listing.h"
#include "lumeth/backend/services/relations/listing.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "support/http_client.h"
#include "support/test_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;

namespace {

// Seeds three vaults by direct inserts through the server's pool, then times GET requests against
// them over HTTP and reads the query plan of the relation page. The seeding functions build ids,
// names and dates from loop counters, so apart from the random ids each run measures the same
// data. The latency function turns a series of requests into these two percentiles, which main
// prints as table rows. Seeding has to succeed before anything is measured, and the project id it
// hands back is needed later for the project filter. The plan check runs last and alone decides
// the exit code once seeding has worked.
struct Figures {
    double p50_ms;
    double p95_ms;
};

const char* kLatin[] = {"Anders", "Berg",  "Carla",   "Dmitri", "Elena",  "Fischer", "Garcia", "Hansen",
                        "Ivanov", "Jones", "Kowalski", "Larsen", "Moreau", "Nakamura", "Olsen", "Petrov"};
const char* kHan[] = {"王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴", "周", "徐", "孙", "马", "朱", "胡", "郭"};
const char* kKana[] = {"東京", "大阪", "京都", "北海道", "名古屋", "横浜", "神戸", "福岡"};

bool run(db::Connection& c, std::string_view sql, const auto&... args) {
    auto r = c.execute(sql, args...);
    // The statement arrives as a string_view, which need not end in a null byte, so it is copied
    // into a string before printf reads it.
    if (!r) std::fprintf(stderr, "%s: %s\n", std::string(sql).c_str(), r.error().message.c_str());
    return static_cast<bool>(r);
}

// 2,000 entities of the vault named by `name`, each with two aliases.
bool seed_entities(const testing::TestServer& server, const std::string& vault_id,
                   const std::function<std::string(int)>& name, const std::function<std::string(int, int)>& alias) {
    auto conn = server.pool()->acquire();
    if (!conn) return false;
    auto& c = **conn;
    // All 6,000 inserts share one transaction; otherwise SQLite would commit each row on its own
    // and seeding would take far longer. The commit is the last step, so a failed insert returns
    // before it is reached.
    auto tx = c.begin_immediate();
    if (!tx) return false;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = new_uuid_v4();
        if (!run(c, "INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) VALUES (?, ?, 'person', ?)",
                 id, name(i), vault_id))
            return false;
        for (int a = 0; a < 2; ++a)
            if (!run(c, "INSERT INTO entity_alias (alias_id, entity_id, alias_text) VALUES (?, ?, ?)", new_uuid_v4(),
                     id, alias(i, a)))
                return false;
    }
    return static_cast<bool>(tx->commit());
}

// 500 entities, 200 notes with 250 anchors each, 10,000 relations with five evidence rows
// each; a quarter of the notes lie in a project.
bool seed_relations(const testing::TestServer& server, const std::string& vault_id, std::string& project) {
    auto conn = server.pool()->acquire();
    if (!conn) return false;
    auto& c = **conn;
    auto tx = c.begin_immediate();
    if (!tx) return false;
    project = new_uuid_v4();
    if (!run(c, "INSERT INTO project (project_id, vault_id, name) VALUES (?, ?, 'P')", project, vault_id)) return false;
    std::vector<std::string> entities, anchors;
    for (int e = 0; e < 500; ++e) {
        entities.push_back(new_uuid_v4());
        if (!run(c, "INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) VALUES (?, ?, 'concept', ?)",
                 entities.back(), "Entity " + std::to_string(e), vault_id))
            return false;
    }
    for (int n = 0; n < 200; ++n) {
        const std::string doc = new_uuid_v4(), version = new_uuid_v4();
        // Every fourth note goes into the project, 50 of the 200; the others get a null
        // project_id.
        const std::optional<std::string> in_project = n % 4 == 0 ? std::optional<std::string>(project) : std::nullopt;
        if (!run(c, "INSERT INTO document (doc_id, vault_id, doc_type, project_id) VALUES (?, ?, 'note', ?)", doc,
                 vault_id, in_project) ||
            !run(c, "INSERT INTO note (doc_id, title, body) VALUES (?, ?, 'b')", doc, "Note " + std::to_string(n)) ||
            !run(c, "INSERT INTO document_version (doc_version_id, doc_id, content_ref) VALUES (?, ?, 'b')", version,
                 doc))
            return false;
        // Anchors are appended note by note, so note n owns the indexes 250n to 250n + 249. The
        // evidence rows further down rely on this order.
        for (int a = 0; a < 250; ++a) {
            anchors.push_back(new_uuid_v4());
            if (!run(c, "INSERT INTO anchor (anchor_id, doc_id, doc_version_id, start_offset, end_offset, quote) VALUES "
                        "(?, ?, ?, 0, 10, 'A quoted passage that supports the relation.')",
                     anchors.back(), doc, version))
                return false;
        }
        // The step m * 13 stays below 500, so the ten entities picked for one note are all
        // different. Note 1 mentions entities 7, 20, 33 and so on up to 124.
        for (int m = 0; m < 10; ++m)
            if (!run(c, "INSERT OR IGNORE INTO entity_mention (mention_id, entity_id, doc_id) VALUES (?, ?, ?)",
                     new_uuid_v4(), entities[static_cast<std::size_t>((n * 7 + m * 13) % 500)], doc))
                return false;
    }
    // With r % 5 as the index, each block of five relations holds two inferred and one each of
    // accepted, edited and rejected, so the status=accepted filter has 2,000 rows to find.
    const char* statuses[] = {"inferred", "accepted", "inferred", "edited", "rejected"};
    for (int r = 0; r < 10000; ++r) {
        const std::string id = new_uuid_v4();
        char created[40];
        // The day stops at 28 so that it exists in every month. For r = 30 the text is
        // 2024-07-03T06:01:30+00:00. The remainders only repeat together after 10,080 steps, so
        // all 10,000 times differ, and they do not rise with r, so insertion order is not time
        // order.
        std::snprintf(created, sizeof created, "2024-%02d-%02dT%02d:%02d:%02d+00:00", 1 + r % 12, 1 + r % 28, r % 24,
                      (r / 24) % 60, r % 60);
        // The two ends can never be the same entity: they would need 30r + 1 to be a multiple of
        // 500, but it always ends in 1. Confidence runs from 0.00 to 0.99, which puts a fifth of
        // the relations at 0.8 or above.
        if (!run(c, "INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, "
                    "confidence, vault_id, created_at, asserted_at) VALUES (?, ?, 'related_to', ?, ?, ?, ?, ?, ?)",
                 id, entities[static_cast<std::size_t>(r % 500)], entities[static_cast<std::size_t>((r * 31 + 1) % 500)],
                 statuses[r % 5], (r % 100) / 100.0, vault_id, std::string(created), std::string(created)))
            return false;
        // r * 5 + e runs through 0 to 49,999 once, so every anchor backs exactly one evidence row.
        // Relation r draws all five from note r / 50: relations 200 to 249 use note 4, which is in
        // the project. In total 2,500 relations have their evidence there.
        for (int e = 0; e < 5; ++e)
            if (!run(c, "INSERT INTO relation_evidence (relation_evidence_id, relation_id, anchor_id) VALUES (?, ?, ?)",
                     new_uuid_v4(), id, anchors[static_cast<std::size_t>((r * 5 + e) % anchors.size())]))
                return false;
    }
    return static_cast<bool>(tx->commit());
}

// Sends the same GET `rounds` times over one connection object and returns the percentiles of the
// sorted times. At least one round is needed, because the percentile index is taken from the size
// minus one.
Figures latency(const testing::TestServer& server, const std::string& token, const std::string& target, int rounds,
                const std::function<void()>& before = {}) {
    testing::HttpConnection conn(server.port());
    const testing::HeaderList headers = {{"Authorization", "Bearer " + token}};
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        // The hook runs before the clock is read, so the time spent emptying a cache is not part
        // of the sample.
        if (before) before();
        const auto t0 = Clock::now();
        auto r = conn.request("GET", target, {}, headers);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // A failed request is reported but its time stays among the samples, so any such line on
        // stderr means the figures of that target cannot be used.
        if (r.status != 200) std::fprintf(stderr, "%s failed: %u %s\n", target.c_str(), r.status, r.body.c_str());
    }
    std::sort(ms.begin(), ms.end());
    // The index is cut down to a whole number, without interpolation: 40 samples give indexes 19
    // and 37, and 10 samples give 4 and 8.
    auto pct = [&](double p) { return ms[static_cast<std::size_t>(p * (ms.size() - 1))]; };
    return {pct(0.5), pct(0.95)};
}

// Prints the plan of the page statement and tells whether it is free of full scans.
bool check_plan(const testing::TestServer& server, const relations::RelationFilter& filter, const std::string& label) {
    auto conn = server.pool()->acquire();
    if (!conn) return false;
    // EXPLAIN QUERY PLAN describes how SQLite would run the statement without running it, so no
    // parameter values are bound here.
    auto stmt = (*conn)->prepare_uncached("EXPLAIN QUERY PLAN " + relations::relation_page_statement(filter));
    if (!stmt) {
        std::fprintf(stderr, "plan: %s\n", stmt.error().message.c_str());
        return false;
    }
    std::printf("  plan of the relation page (%s):\n", label.c_str());
    bool ok = true, vault_indexed = false, evidence_indexed = false;
    while (true) {
        auto row = stmt->step();
        // Both an error and the end of the rows leave the loop. If no row was read, the two index
        // flags are still false and the check fails.
        if (!row || !*row) break;
        // SQLite returns id, parent, an unused column and the detail text, so column 3 holds the
        // readable step.
        const std::string detail = stmt->text(3);
        std::printf("    %s\n", detail.c_str());
        // A walk over a whole index also starts with SCAN but names the index after USING, and it
        // is accepted here; only a scan of the bare table fails.
        if (detail.starts_with("SCAN ") && detail.find("USING") == std::string::npos) ok = false;
        if (detail.find("TEMP B-TREE FOR ORDER BY") != std::string::npos) ok = false;
        // These tests depend on the aliases r and re in the page statement. Renaming either there
        // makes the check fail even when the plan is good. The blank before USING keeps r from
        // matching re.
        if (detail.starts_with("SEARCH r USING") && detail.find("vault_id=?") != std::string::npos) vault_indexed = true;
        if (detail.starts_with("SEARCH re USING") && detail.find("relation_id=?") != std::string::npos)
            evidence_indexed = true;
    }
    return ok && vault_indexed && evidence_indexed;
}

}  // namespace

int main() {
    testing::TestServer server;
    // Each data set gets its own account and vault, so the Latin searches do not also walk the CJK
    // names, and the other way round.
    const auto latin = server.create_account();
    const auto cjk = server.create_account();
    const auto graph = server.create_account();
    auto t0 = Clock::now();
    // The counter at the end of each name keeps names unique: i = 17 gives "Berg Berg 17" in the
    // Latin vault, and i = 16 gives "王李王16" in the other, one of the names that the search for 王李
    // should meet.
    const bool seeded =
        seed_entities(
            server, latin.vault_id, [](int i) { return std::string(kLatin[i % 16]) + " " + kLatin[(i / 16) % 16] + " " + std::to_string(i); },
            [](int i, int a) { return std::string(kLatin[(i + a + 3) % 16]) + "-" + std::to_string(i * 2 + a); }) &&
        seed_entities(
            server, cjk.vault_id,
            [](int i) { return std::string(kHan[i % 16]) + kHan[(i / 16) % 16] + kHan[(i / 256) % 16] + std::to_string(i); },
            [](int i, int a) { return std::string(kKana[(i + a) % 8]) + kHan[(i * 3 + a) % 16] + std::to_string(a); });
    std::string project;
    if (!seeded || !seed_relations(server, graph.vault_id, project)) {
        std::fprintf(stderr, "seeding failed\n");
        return 1;
    }
    std::printf("  (seeded 2 x 2,000 entities and 10,000 relations with 50,000 evidence rows in %.1f s)\n",
                std::chrono::duration<double>(Clock::now() - t0).count());

    std::printf("%-66s %9s %9s\n", "entity search (2,000 entities, 4,000 aliases)", "p50 ms", "p95 ms");
    struct Search {
        const char* label;
        const testing::TestServer::Account* account;
        std::string query;
    };
    // The queries are pasted into the URL as they stand, so they must already be percent-encoded;
    // the third is the UTF-8 form of 王李.
    const Search searches[] = {
        {"Latin name  ?search=Larsen", &latin, "Larsen"},
        {"Latin sound-alike  ?search=Petroff", &latin, "Petroff"},
        {"CJK name  ?search=王李 (Any-Latin on every name and alias)", &cjk, "%E7%8E%8B%E6%9D%8E"},
        {"CJK by its Latin spelling  ?search=wang li", &cjk, "wang%20li"},
    };
    for (const auto& s : searches) {
        const std::string target = "/api/v1/entities?search=" + s.query;
        // The cold series comes first and empties the cache before each of its ten requests. The
        // three discarded requests after it fill the cache again for the warm series.
        const Figures cold =
            latency(server, s.account->token, target, 10, [] { entities::clear_search_variant_cache(); });
        latency(server, s.account->token, target, 3);  // warm-up
        const Figures warm = latency(server, s.account->token, target, 40);
        std::printf("%-66s %9.2f %9.2f\n", (std::string(s.label) + "  cold").c_str(), cold.p50_ms, cold.p95_ms);
        std::printf("%-66s %9.2f %9.2f\n", (std::string(s.label) + "  warm").c_str(), warm.p50_ms, warm.p95_ms);
    }

    std::printf("%-66s %9s %9s\n", "relations (10,000 relations, 50,000 evidence rows)", "p50 ms", "p95 ms");
    // The offset of 5,000 lands halfway through the 10,000 relations. The P in the last label
    // stands for the generated project id, which the query itself carries in full.
    const std::pair<const char*, std::string> lists[] = {
        {"GET /api/v1/relations (first page of 20)", ""},
        {"GET /api/v1/relations?limit=100", "?limit=100"},
        {"GET /api/v1/relations?offset=5000", "?offset=5000"},
        {"GET /api/v1/relations?status=accepted", "?status=accepted"},
        {"GET /api/v1/relations?min_confidence=0.8", "?min_confidence=0.8"},
        {"GET /api/v1/relations?scope_mode=project&project_id=P", "?scope_mode=project&project_id=" + project},
    };
    for (const auto& [label, query] : lists) {
        latency(server, graph.token, "/api/v1/relations" + query, 3);
        const Figures f = latency(server, graph.token, "/api/v1/relations" + query, 40);
        std::printf("%-66s %9.2f %9.2f\n", label, f.p50_ms, f.p95_ms);
    }

    relations::RelationFilter plain;
    relations::RelationFilter scoped;
    scoped.status = entities::RelationStatus::Accepted;
    scoped.scope = scope::Project{project};
    // The second plan is only printed and checked when the first one passes.
    const bool plans_ok = check_plan(server, plain, "no filter") && check_plan(server, scoped, "status and project");
    std::printf("  query plan: %s\n", plans_ok ? "indexed, no sort" : "FULL SCAN, SORT OR MISSING INDEX");
    return plans_ok ? 0 : 1;
}
