// Thinking-tool figures: POST .../expand (one model call, five chunk searches run together,
// the graph walk) and POST .../reason with a step budget of 4 (focused search, claim
// search, planner, tool steps, synthesis), p50 and p95 over a run of requests. The model
// is a fake OpenAI-style server on loopback that answers at once; the vault holds 100,000
// chunks with keyword rows (10,000 notes of ten paragraphs), 10,000 entities mentioned by
// the notes and 50,000 relations between them. Prints a table; run by scripts/bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/time.h"
#include "lumeth/indexing/chunks_store.h"
#include "support/fakes/fake_providers.h"
#include "support/http_client.h"
#include "support/provider_environment.h"
#include "support/test_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;

namespace {

// The sizes of the seeded vault, and the number of requests measured per route.
constexpr int kNotes = 10'000;
constexpr int kParagraphs = 10;
constexpr int kEntities = 10'000;
constexpr int kRelations = 50'000;
constexpr int kRequests = 30;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Fourteen entries, matched by the % 14 in paragraph and in the entity names.
const char* kWords[] = {"pricing", "churn",   "growth", "hiring", "roadmap", "budget", "launch",
                        "market",  "product", "team",   "value",  "risk",    "trust",  "speed"};
const char* kTypes[] = {"causes", "enables", "related_to", "assumes", "depends_on", "part_of"};

// Forty words fixed by note and paragraph number. The step of 5 shares no factor with 14, so each
// paragraph contains all fourteen words and every keyword query built from them has matches
// throughout the vault. Note 1, paragraph 2 starts at index 13 with "speed", then index 4,
// "roadmap".
std::string paragraph(int note, int p) {
    std::string out;
    for (int w = 0; w < 40; ++w) {
        out += kWords[(note * 7 + p * 3 + w * 5) % 14];
        out += w % 9 == 8 ? ". " : " ";
    }
    return out;
}

bool seed(const testing::TestServer& server, const std::string& vault_id) {
    auto& pool = *server.pool();
    std::vector<std::string> entities;
    {
        auto conn = pool.acquire();
        if (!conn) return false;
        // All entities and relations go into one transaction, so 60,000 inserts need one commit,
        // and a failure on the way leaves none of them committed.
        auto tx = (*conn)->begin_immediate();
        if (!tx) return false;
        for (int e = 0; e < kEntities; ++e) {
            entities.push_back(new_uuid_v4());
            // The running number makes each name unique although the words repeat: e = 15 gives
            // "churn 15".
            if (!(*conn)->execute("INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) "
                                  "VALUES (?, ?, 'concept', ?)",
                                  entities.back(), std::string(kWords[e % 14]) + " " + std::to_string(e), vault_id))
                return false;
        }
        for (int r = 0; r < kRelations; ++r) {
            // Neither multiplier shares a factor with 10,000, so both ends step through all
            // entities, and each entity starts five relations and receives five. r = 1 links
            // entity 7919 to entity 4742. The 64-bit product is needed because 49,999 * 104,729 is
            // above five billion, too large for a 32-bit int.
            const auto& from = entities[static_cast<std::size_t>((std::int64_t{r} * 7919) % kEntities)];
            const auto& to = entities[static_cast<std::size_t>((std::int64_t{r} * 104729 + 13) % kEntities)];
            // The type cycles through the six entries of kTypes and the confidence through 0.00 to
            // 0.99.
            if (!(*conn)->execute("INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, "
                                  "status, confidence, vault_id) VALUES (?, ?, ?, ?, 'accepted', ?, ?)",
                                  new_uuid_v4(), from, kTypes[r % 6], to, (r % 100) / 100.0, vault_id))
                return false;
        }
        if (!tx->commit()) return false;
    }
    for (int n = 0; n < kNotes; ++n) {
        std::string body;
        // A blank line separates the paragraphs, with none before the first.
        for (int p = 0; p < kParagraphs; ++p) body += (p ? "\n\n" : "") + paragraph(n, p);
        const std::string doc = new_uuid_v4(), version = new_uuid_v4(), now = now_rfc3339();
        {
            // The inner block limits this connection to the row inserts; index_text_chunks is
            // given the pool afterwards and not this connection.
            auto conn = pool.acquire();
            if (!conn) return false;
            auto& c = **conn;
            if (!c.execute("INSERT INTO document (doc_id, vault_id, doc_type, created_at, updated_at) VALUES (?, ?, "
                           "'note', ?, ?)",
                           doc, vault_id, now, now) ||
                !c.execute("INSERT INTO document_version (doc_version_id, doc_id, version_number, created_at, "
                           "content_ref, language_code) VALUES (?, ?, 1, ?, ?, 'en')",
                           version, doc, now, body) ||
                !c.execute("INSERT INTO note (doc_id, note_type, title, body, source_type) VALUES (?, 'standard', ?, "
                           "?, 'manual')",
                           doc, "Note " + std::to_string(n), body))
                return false;
            // Note n mentions entities 3n, 3n + 1 and 3n + 2, wrapped at 10,000. The 30,000
            // mentions thus fall evenly, three on each entity; note 5,000 mentions entities 5,000
            // to 5,002.
            for (int m = 0; m < 3; ++m)
                if (!c.execute("INSERT INTO entity_mention (mention_id, entity_id, doc_id, doc_version_id) "
                               "VALUES (?, ?, ?, ?)",
                               new_uuid_v4(), entities[static_cast<std::size_t>((n * 3 + m) % kEntities)], doc,
                               version))
                    return false;
        }
        // Carries the ids of the rows just inserted, so the chunks belong to this document and
        // version.
        indexing::ChunkIndexTarget target{doc, version, vault_id, "note", "en", "Note " + std::to_string(n), {}};
        if (!indexing::index_text_chunks(pool, nullptr, target, body)) return false;
    }
    return true;
}

// Takes a copy, so sorting leaves the caller's times in request order. The list must not be empty.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    // Adding 0.5 rounds to the nearest index. With 30 values, p50 is 14.5 + 0.5, so index 15, and
    // p95 is 27.55 + 0.5, so index 28.
    const std::size_t at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// The fake's answer for each of the tools' prompts.
fakes::Reply answer(const fakes::RecordedRequest& request) {
    const Json body = request.json();
    const std::string system = body["messages"][0].value("content", std::string());
    Json value;
    // The tool is recognised by a phrase in the system prompt. If the wording of a prompt changes,
    // its request falls through to the synthesis answer, and the benchmark then times a different
    // path without reporting an error. The expansion answer has five sub-queries, built from words
    // that occur in the seeded notes.
    if (system.find("thought expansion") != std::string::npos)
        value = Json{{"sub_queries",
                      {{{"perspective", "clarify"}, {"query_text", "pricing churn"}},
                       {{"perspective", "compare"}, {"query_text", "growth market"}},
                       {{"perspective", "contradict"}, {"query_text", "risk trust"}},
                       {{"perspective", "cause"}, {"query_text", "budget hiring"}},
                       {{"perspective", "adjacent"}, {"query_text", "product speed"}}}}};
    else if (system.find("planner") != std::string::npos)
        value = Json{{"tool", "graph_path"}, {"input", "pricing 1,churn 2"}};
    else
        value = Json{{"synthesis", "Pricing drives churn."}, {"open_questions", {"Why?"}}};
    return fakes::Reply::json(200, fakes::openai_chat_completion(dump_json(value)));
}

}  // namespace

int main() {
    // Comes before the server is constructed, so that it starts without provider settings from the
    // caller's environment. The registry stored below then points it at the fake.
    testing::blank_provider_environment();
    fakes::FakeLlmServer fake;
    fake.route("POST", "/v1/chat/completions", answer);

    testing::TestServerOptions options;
    options.job_workers = 0;
    testing::TestServer server(options);
    server.state().providers->store(testing::fake_openai_registry(fake));
    const auto account = server.create_account();
    const auto seeded_at = Clock::now();
    if (!seed(server, account.vault_id)) {
        std::fprintf(stderr, "seeding failed\n");
        return 1;
    }
    // Counted in the database, since the number of chunks depends on how the indexer splits the
    // notes. It stays 0 if the count fails.
    std::int64_t chunks = 0;
    if (auto conn = server.pool()->acquire())
        if (auto n = (*conn)->query_int("SELECT COUNT(*) FROM chunk")) chunks = n->value_or(0);
    std::printf("vault: %d notes, %lld chunks with keyword rows, %d entities, %d relations (seeded in %.0f ms)\n",
                kNotes, static_cast<long long>(chunks), kEntities, kRelations, ms_since(seeded_at));

    // Both routes work on this one session, so the reason requests run after it has already taken
    // all the expand requests.
    auto created = server.request("POST", "/api/v1/think-sessions",
                                  dump_json(Json{{"topic", "Pricing and churn"}, {"purpose", "decision"}}), {},
                                  account.token);
    const std::string session = created.json().value("session_id", std::string());
    // One measured route: its label in the table, the request to send, and the times collected for
    // it.
    struct Route {
        const char* name;
        std::string target;
        std::string body;
        std::vector<double> times;
    };
    Route routes[] = {
        {"expand", "/api/v1/think-sessions/" + session + "/expand",
         dump_json(Json{{"query", "How does pricing affect churn?"}}), {}},
        {"reason, step budget 4", "/api/v1/sessions/" + session + "/reason",
         dump_json(Json{{"query", "How does pricing affect churn?"}, {"max_steps", 4}}), {}},
    };
    for (auto& route : routes) {
        for (int i = 0; i < kRequests; ++i) {
            const auto t0 = Clock::now();
            auto r = server.request("POST", route.target, route.body, {}, account.token);
            // Any other status ends the benchmark, so the percentiles cover successful requests
            // only.
            if (r.status != 200) {
                std::fprintf(stderr, "%s answered %u: %s\n", route.name, r.status, r.body.c_str());
                return 1;
            }
            route.times.push_back(ms_since(t0));
        }
    }
    std::printf("%-28s %10s %10s\n", "route", "p50 ms", "p95 ms");
    for (const auto& route : routes)
        std::printf("%-28s %10.1f %10.1f\n", route.name, percentile(route.times, 0.5), percentile(route.times, 0.95));
    testing::restore_provider_environment();
    return 0;
}
