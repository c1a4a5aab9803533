// Session job figures, each job run through the dispatcher on the real server's database:
// - the graph merge of a full concept map (50 nodes, 100 edges, each edge with a quote of
//   the user's words) into a vault of 10,000 entities: the whole job, the promotion alone
//   (which holds the write transaction from its start to its commit), and a second run
//   that finds everything in place;
// - the incremental claim job on a session of 10,000 messages against a fake that answers
//   at once with five claims: the job, the model call alone measured from the client side
//   with the same request, and the difference (the job's own work); and the full claim job
//   on the same session.
// Medians of several runs. Run by scripts/bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lumeth/backend/jobs/handlers/mod.h"
#include "lumeth/backend/services/entities/session_promotion.h"
#include "lumeth/backend/services/sessions/graph.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/time.h"
#include "lumeth/providers/routing/router.h"
#include "support/fakes/fake_providers.h"
#include "support/provider_environment.h"
#include "support/test_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;

namespace {

// Each run uses up two fresh maps, one for the job and one for the promotion alone, because a map
// already merged has nothing new to write. Seven runs need 14 maps.
constexpr int kMergeRuns = 7;
constexpr int kClaimRuns = 15;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so the caller's values keep their order. The list must not be empty; for an even
// count the upper of the two middle values is returned.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Turns an offset in seconds into a time in January 2024: 9999 gives 2024-01-01T02:46:39+00:00.
// Zero padding makes text order follow time order. The offset must stay below 31 days, 2,678,400
// seconds, for the day to be a real one.
std::string stamp(int seconds) {
    char at[40];
    std::snprintf(at, sizeof at, "2024-01-%02dT%02d:%02d:%02d+00:00", 1 + seconds / 86400, (seconds / 3600) % 24,
                  (seconds / 60) % 60, seconds % 60);
    return at;
}

// Ends the run at the first failed step, so no later figure rests on data that was not written.
// std::exit does not destroy the locals of main.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// Binds the arguments to the placeholders in order, and ends the run with the SQL in the message
// when the statement fails.
template <typename... Args>
void exec(db::Connection& c, const std::string& sql, const Args&... args) {
    if (auto r = c.execute(sql, args...); !r) die(r.error().message + " in " + sql);
}

// Opens no transaction of its own: the caller decides whether the two rows commit together with
// others, as the long session does, or by themselves.
std::string new_session(db::Connection& c, const std::string& vault_id, const std::string& topic) {
    const std::string id = new_uuid_v4();
    exec(c, "INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, 'think_session')", id, vault_id);
    exec(c,
         "INSERT INTO think_session (doc_id, topic, purpose, language_code, status, started_at) VALUES (?, ?, "
         "'general', 'en', 'ended', ?)",
         id, topic, stamp(0));
    return id;
}

// The vault's 10,000 entities, each with its alias, in one transaction.
void seed_entities(db::Connection& c, const std::string& vault_id) {
    // Without the transaction each of the 20,000 inserts would commit by itself and seeding would
    // take far longer.
    auto tx = c.begin_immediate();
    if (!tx) die("begin");
    for (int i = 0; i < 10'000; ++i) {
        const std::string id = new_uuid_v4();
        const std::string name = "Vault entity " + std::to_string(i);
        exec(c, "INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) VALUES (?, ?, 'concept', ?)", id,
             name, vault_id);
        exec(c, "INSERT INTO entity_alias (alias_id, entity_id, alias_text) VALUES (?, ?, ?)", new_uuid_v4(), id, name);
    }
    if (!tx->commit()) die("commit");
}

// A session whose concept map holds 50 nodes (ten of them named like entities of the vault)
// and 100 edges, each quoting the user's words.
std::string map_session(db::Connection& c, const std::string& vault_id, int round) {
    const std::string s = new_session(c, vault_id, "Map " + std::to_string(round));
    const char* labels[] = {"supports", "blocks", "part_of", "causes", "depends_on"};
    Json nodes = Json::array();
    Json edges = Json::array();
    std::string words;
    for (int i = 0; i < 50; ++i) {
        // Round 3 names its first ten nodes Vault entity 30 to 39 and the rest Theme 3-10 to 3-49.
        // The first ten thus match seeded entities and the other 40 are new. The round in each
        // name keeps maps from sharing entities: the highest round, 13, reaches Vault entity 139,
        // well within the 10,000.
        const std::string name = i < 10 ? "Vault entity " + std::to_string(round * 10 + i)
                                        : "Theme " + std::to_string(round) + "-" + std::to_string(i);
        nodes.push_back(Json{{"entity_id", "n" + std::to_string(i)}, {"canonical_name", name}, {"entity_type", "concept"}});
    }
    for (int i = 0; i < 100; ++i) {
        const int from = i % 50;
        // The integer division gives 0 for the first 50 edges and 1 for the others, so a node
        // points to its neighbour 1 ahead and then 7 ahead: edge 10 is 10 to 11, edge 60 is 10 to
        // 17, edge 99 is 49 to 6. No edge is a loop and no ordered pair repeats, which is what
        // lets the check in main expect 100 relations.
        const int to = (from + 1 + i / 50 * 6) % 50;
        // The closing word keeps the quotes apart: without it, point 3.1 would also be found
        // inside point 3.10. The same string goes into the user's words and the edge, so the quote
        // can be found there verbatim.
        const std::string quote = "point " + std::to_string(round) + "." + std::to_string(i) + " holds";
        words += "I think " + quote + ". ";
        edges.push_back(Json{{"from_entity_id", "n" + std::to_string(from)},
                             {"to_entity_id", "n" + std::to_string(to)},
                             {"relation_type", labels[i % 5]},
                             {"confidence", 0.7},
                             {"evidence_quote", quote}});
    }
    // Messages 0 and 2 are the user's and both carry all 100 quotes; 1 and 3 are the assistant's
    // and carry none.
    for (int m = 0; m < 4; ++m)
        exec(c,
             "INSERT INTO think_session_message (message_id, session_doc_id, role, content, created_at) VALUES (?, ?, "
             "?, ?, ?)",
             new_uuid_v4(), s, m % 2 ? "assistant" : "user", m % 2 ? std::string("Why?") : words, stamp(m));
    // The hidden lists are empty, so the visible map read before a promotion is the full map.
    exec(c,
         "INSERT INTO session_graph (session_id, vault_id, nodes_json, edges_json, hidden_node_ids_json, "
         "hidden_edge_keys_json) VALUES (?, ?, ?, ?, '[]', '[]')",
         s, vault_id, nodes.dump(), edges.dump());
    return s;
}

Json claim(const std::string& statement) {
    return Json{{"claim_kind", "belief"},
                {"statement", statement},
                {"reasoning", "said"},
                {"confidence", "high"},
                {"evidence_snippet", statement}};
}

}  // namespace

int main() {
    testing::blank_provider_environment();
    fakes::FakeLlmServer fake;
    Json five = Json::array();
    // Five different statements, given again in every answer. The check after the incremental runs
    // relies on this: it expects five stored claims however often the job ran.
    for (int i = 0; i < 5; ++i) five.push_back(claim("Claim number " + std::to_string(i)));
    const std::string claims_answer = Json{{"claims", five}}.dump();
    fake.route("POST", "/v1/chat/completions", [&](const fakes::RecordedRequest&) {
        return fakes::Reply::json(200, fakes::openai_chat_completion(claims_answer));
    });
    testing::TestServerOptions options;
    // No workers: the jobs run on this thread through execute_job, and nothing else takes work
    // from the queue during a measurement.
    options.job_workers = 0;
    testing::TestServer server(options);
    server.state().providers->store(testing::fake_openai_registry(fake));
    const auto account = server.create_account();

    // The context borrows the server's own pool, secret and providers, so a job meets the same
    // database and the same fake as a request would. One pool serves both the job's data and the
    // queue.
    jobs::WorkerContext ctx;
    ctx.jwt_secret = server.state().jwt_secret;
    ctx.pool = server.state().db;
    ctx.queue_pool = server.state().db;
    ctx.providers = server.state().providers;
    ctx.local_providers_enabled = server.state().local_providers_enabled;
    // Times execute_job alone: the record is built before the clock starts, and the outcome is
    // examined after it stops. A failed job ends the run and never becomes a figure.
    auto run = [&](const jobs::JobType& job) {
        jobs::JobRecord record;
        record.job_type = job;
        const auto t0 = Clock::now();
        auto outcome = jobs::execute_job(ctx, record);
        const double took = ms(Clock::now() - t0);
        if (!outcome) die("job failed: " + outcome.error().display());
        return took;
    };

    // This connection stays out of the pool until main ends, while the jobs take others. Its
    // transactions must be committed before a job is timed, or the job's writes would wait for
    // them.
    auto conn = server.pool()->acquire();
    if (!conn) die("no connection");
    auto& c = **conn;

    // --- graph merge --------------------------------------------------------------------
    auto t0 = Clock::now();
    seed_entities(c, account.vault_id);
    std::vector<std::string> job_sessions, promotion_sessions;
    // Rounds 0 to 6 go to the jobs and 7 to 13 to the promotions, so neither group finds entities
    // or relations the other has written.
    for (int r = 0; r < kMergeRuns; ++r) job_sessions.push_back(map_session(c, account.vault_id, r));
    for (int r = 0; r < kMergeRuns; ++r)
        promotion_sessions.push_back(map_session(c, account.vault_id, kMergeRuns + r));
    std::printf("  (seeded 10,000 entities and %d concept maps in %.1f s)\n", 2 * kMergeRuns, ms(Clock::now() - t0) / 1e3);

    // The job and the promotion alone take turns, so that both meet the same database.
    std::vector<double> job_ms, tx_ms, again_ms;
    for (int r = 0; r < kMergeRuns; ++r) {
        job_ms.push_back(run(jobs::MergeSessionGraph{job_sessions[r], account.vault_id}));
        const std::string& s = promotion_sessions[r];
        // The map is read before the clock starts, so the promotion figure leaves out loading and
        // parsing it, which the whole job includes.
        auto map = sessions::read_visible_session_map(*server.state().db, VaultId(account.vault_id), SessionId(s));
        if (!map || !*map) die("no map");
        entities::SessionPromotion promotion{VaultId(account.vault_id), SessionId(s), std::move((*map)->nodes),
                                             std::move((*map)->edges), true, now_rfc3339()};
        const auto start = Clock::now();
        auto counts = entities::promote_session_map(*server.state().db, promotion);
        tx_ms.push_back(ms(Clock::now() - start));
        if (!counts) die("promotion failed: " + counts.error().message);
        // 50 nodes less the ten that match seeded entities leave 40 new ones; each of the 100
        // edges gives one relation and one piece of evidence. Other counts would mean that a
        // different amount of work was timed.
        if (counts->entities != 40 || counts->relations != 100 || counts->evidence != 100)
            die("unexpected promotion: " + std::to_string(counts->entities) + " entities, " +
                std::to_string(counts->relations) + " relations, " + std::to_string(counts->evidence) + " evidence");
    }
    // The jobs report no counts, so their work is checked in the table: 2 groups of 7 maps with
    // 100 quotes each make 1400 rows. This has to come before the second runs, to show what the
    // first ones wrote.
    auto written = c.query_int("SELECT COUNT(*) FROM relation_evidence");
    if (!written || !*written || **written != 2 * 100 * kMergeRuns) die("the jobs did not write their maps");
    // The same sessions as in the first loop, already merged, so this measures how long it takes
    // to find everything in place.
    for (const auto& s : job_sessions) again_ms.push_back(run(jobs::MergeSessionGraph{s, account.vault_id}));
    std::printf("Graph merge, 50 nodes and 100 quoted edges into 10,000 entities (median of %d)\n", kMergeRuns);
    std::printf("  whole job (40 entities, 100 relations, 100 anchors)   %8.1f ms\n", median(job_ms));
    std::printf("  inside the write transaction                          %8.1f ms\n", median(tx_ms));
    std::printf("  second run, nothing new                               %8.1f ms\n", median(again_ms));

    // --- claims on a long session -------------------------------------------------------
    t0 = Clock::now();
    std::string s;
    {
        // One transaction for the session and its 10,000 messages. The block ends it before the
        // first claim job starts.
        auto tx = c.begin_immediate();
        if (!tx) die("begin");
        s = new_session(c, account.vault_id, "Long");
        for (int m = 0; m < 10'000; ++m)
            exec(c,
                 "INSERT INTO think_session_message (message_id, session_doc_id, role, content, created_at) VALUES "
                 "(?, ?, ?, ?, ?)",
                 new_uuid_v4(), s, m % 2 ? "assistant" : "user",
                 "Message " + std::to_string(m) + ": a thought about the plan, the team and what comes next",
                 stamp(m));
        if (!tx->commit()) die("commit");
    }
    std::printf("  (seeded one session of 10,000 messages in %.1f s)\n", ms(Clock::now() - t0) / 1e3);

    std::vector<double> delta_ms, model_ms, full_ms;
    // Remembered so that the check after the loop counts only the requests of the incremental
    // jobs.
    const std::size_t asked_before = fake.request_count("/v1/chat/completions");
    for (int i = 0; i < kClaimRuns; ++i)
        delta_ms.push_back(run(jobs::IngestSessionClaimsDelta{s, account.vault_id, account.user_id}));
    // Exactly one model request per run. A job that skipped the model on a session it had already
    // handled would look fast and make the subtraction below meaningless.
    if (fake.request_count("/v1/chat/completions") != asked_before + kClaimRuns) die("the model was not asked");
    // All 15 runs got the same five claims, so five rows also show that repeated runs add no
    // duplicates.
    if (auto stored = c.query_int("SELECT COUNT(*) FROM claim WHERE source_id = ?", s); !stored || **stored != 5)
        die("the claims were not stored");
    // The model call alone: the fake's own answer to a request of the same size.
    const auto delta_prompt = fake.requests_to("/v1/chat/completions").back().json();
    llm::LlmRouter router(ctx.providers, ctx.pool, ctx.jwt_secret);
    router.local_providers_enabled = ctx.local_providers_enabled;
    for (int i = 0; i < kClaimRuns; ++i) {
        llm::LlmRequest request;
        // The system and user texts are copied from the logged request, so the fake receives
        // prompts of the same length and the transfer costs the same.
        request.messages =
            std::vector<llm::ChatMessage>{{delta_prompt["messages"][0]["content"], llm::ChatRole::System},
                                          {delta_prompt["messages"][1]["content"], llm::ChatRole::User}};
        request.max_tokens = 1000;
        request.temperature = 0.1f;
        const auto start = Clock::now();
        // Going through the router puts its own work and the HTTP exchange into the model time, so
        // the subtraction removes them from the job's figure too.
        auto answered = router.route_generation(UserId(account.user_id), llm::TaskType::Extraction, request);
        model_ms.push_back(ms(Clock::now() - start));
        if (!answered) die("model call failed: " + answered.error().display());
    }
    // The full jobs come last, so the incremental runs were timed on a session that no full job
    // had touched.
    for (int i = 0; i < 5; ++i)
        full_ms.push_back(run(jobs::IngestSessionClaims{s, account.vault_id, account.user_id}));
    // The two series are not paired run by run, so the difference printed below is one between
    // medians, not a median of differences.
    const double delta = median(delta_ms), model = median(model_ms);
    std::printf("Claim jobs on a session of 10,000 messages (median of %d)\n", kClaimRuns);
    std::printf("  incremental job                                       %8.2f ms\n", delta);
    std::printf("  its model call alone                                  %8.2f ms\n", model);
    std::printf("  incremental job minus model time                      %8.2f ms\n", delta - model);
    std::printf("  full job (all 10,000 read, newest 60,000 chars sent)  %8.2f ms\n", median(full_ms));
    testing::restore_provider_environment();
    return 0;
}
