// Graph refactoring figures (p50, p95) on a vault of 10,000 entities (aliases in English
// and Korean, every tenth entity sharing its name key with another) and 50,000 relations
// (some weak, one in a hundred stated twice) mentioned in 400 notes: the duplicate-entity step (name keys
// and co-mention pairs), the whole analysis (weak relations, orphans, duplicate groups,
// type conflicts, totals), the snapshot hash and the curator context, the execution of a
// 20-action plan and its undo, the quality score and the clusters. Run by scripts/bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "lumeth/backend/services/graph_refactor/candidates.h"
#include "lumeth/backend/services/graph_refactor/curator.h"
#include "lumeth/backend/services/graph_refactor/execution.h"
#include "lumeth/backend/services/graph_refactor/quality.h"
#include "lumeth/backend/services/graph_refactor/store.h"
#include "lumeth/backend/services/graph_refactor/undo.h"
#include "lumeth/base/ids.h"
#include "support/test_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;

namespace {

// Fills one vault with generated entities, notes and relations, then times the graph refactoring
// functions by calling them directly, without HTTP. The analysis result is kept, because the
// snapshot hash and the curator context are computed from it. The last part builds a plan from
// fresh candidates, stores it, executes it and undoes it, three times over. Each round counts on
// the undo before it to have put the graph back, so that there are candidates to act on again. A
// plan that does not succeed in full ends the program with an error.
constexpr int kEntities = 10'000;
constexpr int kRelations = 50'000;
constexpr int kNotes = 400;

bool run(db::Connection& c, std::string_view sql, const auto&... args) {
    auto r = c.execute(sql, args...);
    if (!r) std::fprintf(stderr, "%s: %s\n", std::string(sql).c_str(), r.error().message.c_str());
    return static_cast<bool>(r);
}

bool seed(const testing::TestServer& server, const std::string& vault_id, std::vector<std::string>& entities) {
    auto conn = server.pool()->acquire();
    if (!conn) return false;
    auto& c = **conn;
    // One transaction spans all inserts, since SQLite would otherwise commit each of the many
    // thousand rows separately.
    auto tx = c.begin_immediate();
    if (!tx) return false;
    for (int e = 0; e < kEntities; ++e) {
        entities.push_back(new_uuid_v4());
        // Every tenth entity repeats the name of the one before it in another letter case.
        const std::string name = e % 10 == 1 ? "ENTITY " + std::to_string(e - 1) : "Entity " + std::to_string(e);
        // Odd entities get a Korean alias and even ones repeat their own name. Entity 11 is called
        // "ENTITY 10" and has the alias "개체 11", so it shares only its name with entity 10, not
        // its alias.
        if (!run(c, "INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) VALUES (?, ?, 'concept', ?)",
                 entities.back(), name, vault_id) ||
            !run(c, "INSERT INTO entity_alias (alias_id, entity_id, alias_text, language_code) VALUES (?, ?, ?, ?)",
                 new_uuid_v4(), entities.back(), e % 2 ? "개체 " + std::to_string(e) : name, e % 2 ? "ko" : "en"))
            return false;
    }
    std::vector<std::string> anchors;
    for (int n = 0; n < kNotes; ++n) {
        const std::string doc = new_uuid_v4(), version = new_uuid_v4();
        if (!run(c, "INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, 'note')", doc, vault_id) ||
            !run(c, "INSERT INTO note (doc_id, title, body) VALUES (?, 'N', 'b')", doc) ||
            !run(c, "INSERT INTO document_version (doc_version_id, doc_id, content_ref) VALUES (?, ?, 'b')", version, doc))
            return false;
        // There is one anchor per note, so this list has kNotes entries, and the evidence insert
        // below may index it with r % kNotes.
        anchors.push_back(new_uuid_v4());
        if (!run(c, "INSERT INTO anchor (anchor_id, doc_id, doc_version_id, start_offset, end_offset, quote) VALUES (?, ?, "
                    "?, 0, 1, 'q')",
                 anchors.back(), doc, version))
            return false;
        // 400 notes of 25 mentions cover the 10,000 entities exactly once: note 1 mentions
        // entities 25 to 49. The two entities of a same-name pair, such as 10 and 11, always fall
        // into the same note and so are also mentioned together.
        for (int m = 0; m < 25; ++m)
            if (!run(c, "INSERT INTO entity_mention (mention_id, entity_id, doc_id) VALUES (?, ?, ?)", new_uuid_v4(),
                     entities[static_cast<std::size_t>((n * 25 + m) % kEntities)], doc))
                return false;
    }
    const char* types[] = {"related_to", "causes", "supports", "part_of", "leads_to", "uses"};
    for (int r = 0; r < kRelations; ++r) {
        const std::string id = new_uuid_v4();
        // Relations of the last 2,000 entities stay off, so they are orphans.
        const auto from = static_cast<std::size_t>(r % (kEntities - 2000));
        // The term r / 8000 shifts the target by one on each pass over the sources: r = 0 joins
        // entity 0 to 17, and r = 8000 joins 0 to 18. Without it, later passes would repeat
        // earlier pairs and blur the planned duplicates. The product is an int and would overflow
        // at an r of about 271,000, so kRelations cannot grow past that as written.
        const auto to = static_cast<std::size_t>((r * 7919 + r / (kEntities - 2000) + 17) % (kEntities - 2000));
        // A few values of r give the same entity at both ends, for example r = 10,049, where both
        // are 2,049. They are skipped, so slightly fewer than 50,000 relations come from this
        // insert.
        if (from == to) continue;
        // Every fortieth relation is pushed down to 0.1, so r = 40 gets 0.1 and not 0.40. The
        // others cycle from 0.00 to 0.99.
        const double confidence = r % 40 == 0 ? 0.1 : (r % 100) / 100.0;
        if (!run(c, "INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, confidence, "
                    "vault_id, created_at) VALUES (?, ?, ?, ?, 'inferred', ?, ?, '2025-01-01T00:00:00+00:00')",
                 id, entities[from], types[r % 6], entities[to], confidence, vault_id))
            return false;
        // One relation in a hundred is stated twice.
        if (r % 100 == 0 && !run(c, "INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, "
                                    "status, confidence, vault_id, created_at) VALUES (?, ?, ?, ?, 'accepted', 0.9, ?, "
                                    "'2025-01-01T00:00:00+00:00')",
                                 new_uuid_v4(), entities[from], types[r % 6], entities[to], vault_id))
            return false;
        // Only a third of the relations have evidence, and it always belongs to the first copy:
        // the second copy of a duplicate has its own id, which is not used here.
        if (r % 3 == 0 && !run(c, "INSERT INTO relation_evidence (relation_evidence_id, relation_id, anchor_id) VALUES (?, "
                                  "?, ?)",
                               new_uuid_v4(), id, anchors[static_cast<std::size_t>(r % kNotes)]))
            return false;
    }
    // ANALYZE runs only after a successful commit. It collects the statistics that SQLite's
    // planner uses to choose between indexes, so the timings below depend on it.
    return static_cast<bool>(tx->commit()) && static_cast<bool>(c.exec("ANALYZE"));
}

// Times the body `rounds` times and prints the percentiles as one table row. Whatever the body
// does counts, including the release of results it throws away. It needs at least one round.
void report(const char* label, int rounds, const std::function<void()>& body) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        body();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // The index is rounded down, so with 5 rounds the columns show the third and fourth fastest
    // times, and with 20 the tenth and nineteenth. The slowest run never shows at these round
    // counts.
    auto pct = [&](double p) { return ms[static_cast<std::size_t>(p * (ms.size() - 1))]; };
    std::printf("%-64s %9.2f %9.2f\n", label, pct(0.5), pct(0.95));
}

}  // namespace

int main() {
    // No job workers are asked for, because everything timed below is called directly from this
    // thread.
    testing::TestServer server(testing::TestServerOptions{.job_workers = 0});
    const auto account = server.create_account();
    std::vector<std::string> entities;
    const auto t0 = Clock::now();
    if (!seed(server, account.vault_id, entities)) {
        std::fprintf(stderr, "seeding failed\n");
        return 1;
    }
    std::printf("  (seeded 10,000 entities, 50,000 relations, 400 notes in %.1f s)\n",
                std::chrono::duration<double>(Clock::now() - t0).count());
    db::Pool& pool = *server.pool();
    const std::string& vault = account.vault_id;

    graph_refactor::RefactorCandidates candidates;
    std::printf("%-64s %9s %9s\n", "graph refactoring (10,000 entities, 50,000 relations)", "p50 ms", "p95 ms");
    report("duplicate entities (name keys and co-mention pairs)", 5,
           [&] { (void)graph_refactor::find_duplicate_entities(pool, vault); });
    // The last round's result stays in candidates. The counts, the snapshot hash and the curator
    // context below read it, so this step must come before them.
    report("whole analysis (with duplicate groups and type conflicts)", 5,
           [&] { candidates = *graph_refactor::analyze_refactor_candidates(pool, vault); });
    std::printf("  (candidates: %zu merge pairs, %zu weak, %zu orphans, %zu duplicate groups, %zu conflicts)\n",
                candidates.merge_candidates.size(), candidates.weak_relations.size(),
                candidates.orphan_entities.size(), candidates.duplicate_relations.size(),
                candidates.relation_type_conflicts.size());
    report("snapshot hash", 20, [&] { (void)graph_refactor::graph_snapshot_hash(candidates); });
    report("curator context", 20, [&] { (void)graph_refactor::build_refactor_candidates_json(candidates); });
    report("quality score", 10, [&] { (void)graph_refactor::compute_graph_quality(pool, vault, false); });
    report("clusters", 5, [&] { (void)graph_refactor::find_entity_clusters(pool, vault); });

    // A 20-action plan: 10 merges of same-name pairs, 5 weak relations rejected, 5 orphans hidden.
    std::vector<double> exec_ms, undo_ms;
    for (int round = 0; round < 3; ++round) {
        // The analysis is repeated for each round, outside the timed part, so that the actions and
        // the snapshot hash describe the graph as it is now, after the previous undo.
        const auto fresh = *graph_refactor::analyze_refactor_candidates(pool, vault);
        graph_refactor::RefactorPlan plan;
        plan.plan_id = new_uuid_v4();
        plan.vault_id = vault;
        // No job produced this plan, so its own id fills the job field.
        plan.job_id = plan.plan_id;
        plan.status = "pending";
        plan.summary = "bench";
        plan.snapshot_hash = graph_refactor::graph_snapshot_hash(fresh);
        plan.prompt_version = std::string(graph_refactor::kRefactorPromptVersion);
        // Both times come from one call, so creation and expiry belong together.
        const auto times = graph_refactor::new_plan_times();
        plan.created_at = times.created_at;
        plan.expires_at = times.expires_at;
        using graph_refactor::RefactorActionType;
        // Appends an already approved action with a new id. The values are given by position, so
        // their order must follow the fields of the action type.
        auto add = [&](RefactorActionType type, Json details) {
            plan.actions.push_back({new_uuid_v4(), type, "approve", "r", 0.9f, std::move(details)});
        };
        // The second entity of a pair is merged into the first. The size test in each of the three
        // loops lets a shorter candidate list produce a smaller plan, so 20 actions is the upper
        // bound.
        for (std::size_t i = 0; i < 10 && i < fresh.merge_candidates.size(); ++i)
            add(RefactorActionType::Merge, Json{{"source_entity_id", fresh.merge_candidates[i].b_id},
                                                {"target_entity_id", fresh.merge_candidates[i].a_id}});
        for (std::size_t i = 0; i < 5 && i < fresh.weak_relations.size(); ++i)
            add(RefactorActionType::RejectRelation, Json{{"relation_id", fresh.weak_relations[i].relation_id}});
        for (std::size_t i = 0; i < 5 && i < fresh.orphan_entities.size(); ++i)
            add(RefactorActionType::HideEntity, Json{{"entity_id", fresh.orphan_entities[i].entity_id}});
        // The count is taken after the last action is added, so it matches the list that is
        // stored.
        plan.action_count = plan.actions.size();
        std::vector<std::string> ids;
        for (const auto& a : plan.actions) ids.push_back(a.action_id);
        // The plan has to be stored before the next step, because execution is given only its id
        // and the action ids. The clock starts afterwards, so storing is not timed.
        if (!graph_refactor::insert_plan_row(pool, plan, "pending", "bench: ")) return 1;
        auto t = Clock::now();
        auto result = graph_refactor::execute_refactor_plan(pool, vault, plan.plan_id, ids);
        exec_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        // Anything short of full success stops the run: a partly executed plan would give a figure
        // for less work and leave less to undo. A result without an error can still hold failed
        // actions, hence the two messages.
        if (!result || result->succeeded != ids.size()) {
            std::fprintf(stderr, "execution: %s\n", result ? "some actions failed" : result.error().display().c_str());
            return 1;
        }
        t = Clock::now();
        // The undo gets the same ids as the execution and must reverse all of them, or the next
        // round would start from a changed graph.
        auto undone = graph_refactor::undo_refactor_plan(pool, plan.plan_id, ids);
        undo_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        if (!undone || undone->succeeded != ids.size()) {
            std::fprintf(stderr, "undo failed\n");
            return 1;
        }
    }
    std::sort(exec_ms.begin(), exec_ms.end());
    std::sort(undo_ms.begin(), undo_ms.end());
    // With three sorted samples, index 1 is the median and index 2 the slowest, so the p95 column
    // shows the maximum here. The fixed indexes require the loop above to run exactly three
    // rounds.
    std::printf("%-64s %9.2f %9.2f\n", "execute a 20-action plan (with its analysis)", exec_ms[1], exec_ms[2]);
    std::printf("%-64s %9.2f %9.2f\n", "undo the 20 actions", undo_ms[1], undo_ms[2]);
    return 0;
}
