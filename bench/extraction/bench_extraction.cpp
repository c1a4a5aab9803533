// Extraction figures, printed as a table:
//   1. the wall time of the chunked extraction of a 400 KB document against a fake
//      OpenAI-style server that answers each chunk after 200 ms, with the default three
//      calls in flight and with one (KG_LLM_MAX_CONCURRENT_CHUNKS=1), in the same process;
//      the program fails when the concurrent run is not clearly faster;
//   2. the statements one ExtractEntities job runs against the database for a document of
//      three chunks (writes and all), per document, entity and relation;
//   3. "database is locked" failures of extraction jobs running on two worker threads
//      while two other threads write notes and jobs as fast as they can.
// Run by scripts/bench.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lumeth/backend/db/database.h"
#include "lumeth/backend/jobs/handlers/kg_extract.h"
#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/kg/chunker.h"
#include "lumeth/backend/kg/llm.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/settings.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"
#include "support/fakes/extraction_reply.h"
#include "support/fakes/fake_providers.h"
#include "support/provider_environment.h"
#include "support/temp_dir.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Turns a failed step into an exception that main catches, prints and answers with exit status 1.
// The thread functions in main count their failures instead, because an exception leaving a thread
// would terminate the process.
void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

// A document of numbered sentences, paragraphs of about 1 KB.
std::string document(std::size_t bytes) {
    std::string text;
    int n = 0;
    // Whole paragraphs are added until the size is reached, so the text may run past `bytes` by up
    // to about one paragraph.
    while (text.size() < bytes) {
        std::string paragraph;
        while (paragraph.size() < 1000) {
            // n runs on across paragraphs, so no two sentences are alike, while outcomes repeat
            // after 97 and regions after 13: sentence 100 names outcome 3 and region 9.
            paragraph += fmt::format("Factor {} causes outcome {} in region {}. ", n, n % 97, n % 13);
            ++n;
        }
        if (!text.empty()) text += "\n\n";
        text += paragraph;
    }
    return text;
}

llm::ProviderHandle client(const fakes::FakeLlmServer& fake) {
    auto registry = testing::fake_openai_registry(fake);
    return registry->get(registry->default_provider_name());
}

double extraction_seconds(const llm::ProviderHandle& provider, const std::string& text) {
    const auto start = Clock::now();
    auto out = kg::extract_kg_chunked(provider, text, 15000, std::string("en"), std::nullopt, {}, kg::CallBudget{});
    // Both layers must hold: the call must have succeeded, and the value it returned must itself
    // test true. A run without a result therefore ends the program instead of giving a short,
    // misleading time.
    check(out && *out, "extraction failed");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts the statements every connection of the pool runs.
struct StatementCount {
    // Atomic because one counter serves every connection of the pool, and SQLite calls the trace
    // function on whichever thread runs the statement.
    std::atomic<long> all{0};
    std::atomic<long> writes{0};
};

// SQLite's trace callback: `context` is the pointer given at registration, and for a statement
// event the third argument is the prepared statement.
int on_statement(unsigned type, void* context, void* statement, void*) {
    if (type != SQLITE_TRACE_STMT) return 0;
    auto* count = static_cast<StatementCount*>(context);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (!sql) return 0;
    std::string_view text(sql);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
    ++count->all;
    // Only the leading verb decides, in either letter case. BEGIN, COMMIT and a statement opening
    // with WITH therefore add to `all` but not to `writes`.
    for (std::string_view verb : {"INSERT", "UPDATE", "DELETE", "REPLACE"})
        if (text.size() >= verb.size() && ascii_iequals(text.substr(0, verb.size()), verb)) ++count->writes;
    return 0;
}

// Holds each connection until the loop ends, so that the pool must hand out a different one each
// time and none is left untraced. Call it while no other connection is checked out. SQLite keeps
// the address of `count`, which must stay valid while these connections run statements.
void trace_all_connections(db::Pool& pool, StatementCount& count) {
    std::vector<db::PooledConnection> held;
    for (std::size_t i = 0; i < pool.options().max_connections; ++i) {
        auto conn = pool.acquire();
        check(conn.has_value(), "acquire");
        sqlite3_trace_v2(conn->get().handle(), SQLITE_TRACE_STMT, on_statement, &count);
        held.push_back(std::move(*conn));
    }
}

// Members are destroyed in reverse order, so this pool handle is released before the directory
// object that holds the database file.
struct Database {
    testing::TempDir dir;
    db::PoolHandle pool;
    std::string vault;
};

// Each call acquires its own connection and gives it up on return, so consecutive calls do not
// share a transaction.
void exec(db::Pool& pool, const std::string& sql, const auto&... args) {
    auto conn = pool.acquire();
    check(conn.has_value(), "acquire");
    auto r = (*conn)->execute(sql, args...);
    // The message is evaluated even on success, hence the test before r.error() is touched.
    check(r.has_value(), r ? "" : r.error().message + " in " + sql);
}

// Fills in the pool and the vault id that add_note and context rely on, so it must run before
// them. The user and the vault are inserted before the membership row that names both.
void open(Database& db) {
    auto opened = db::open_pool_with_retry(db.dir.file("lumeth.db"));
    check(opened.has_value(), "open database");
    db.pool = *opened;
    const std::string user = new_uuid_v4();
    db.vault = new_uuid_v4();
    exec(*db.pool, "INSERT INTO user (user_id, email, password_hash) VALUES (?, ?, 'x')", user, user + "@example.test");
    exec(*db.pool, "INSERT INTO vault (vault_id, name) VALUES (?, 'Personal')", db.vault);
    exec(*db.pool, "INSERT INTO user_vault (user_id, vault_id, role) VALUES (?, ?, 'owner')", user, db.vault);
}

// Stores the same body in the version's content_ref and in the note row, and returns the document
// id that an ExtractEntities job takes.
std::string add_note(Database& db, const std::string& body) {
    const std::string doc = new_uuid_v4();
    const auto now = now_rfc3339();
    exec(*db.pool,
         "INSERT INTO document (doc_id, vault_id, doc_type, created_at, updated_at) VALUES (?, ?, 'note', ?, ?)", doc,
         db.vault, now, now);
    exec(*db.pool,
         "INSERT INTO document_version (doc_version_id, doc_id, version_number, content_ref) VALUES (?, ?, 1, ?)",
         new_uuid_v4(), doc, body);
    exec(*db.pool, "INSERT INTO note (doc_id, title, body, tags) VALUES (?, 'Bench', ?, '[]')", doc, body);
    return doc;
}

jobs::WorkerContext context(const Database& db, std::shared_ptr<llm::RegistryCell> cell) {
    jobs::WorkerContext ctx;
    ctx.jwt_secret = "bench-secret";
    ctx.pool = db.pool;
    // Job data and the queue share one pool here, so queue statements a handler issues go through
    // the same connections.
    ctx.queue_pool = db.pool;
    ctx.providers = std::move(cell);
    return ctx;
}

}  // namespace

int main() {
    try {
        // Comes before any registry is built, so that provider settings from the caller's
        // environment do not affect the figures.
        testing::blank_provider_environment();
        std::printf("%-62s %s\n", "figure", "value");

        // 1. Wall time of a 400 KB document, concurrent and sequential.
        {
            fakes::FakeLlmServer fake;
            fakes::serve_chunk_extraction(fake, 200ms);
            const auto provider = client(fake);
            const std::string text = document(400 * 1024);
            // Uses the same limit of 15000 as extraction_seconds, so the printed number matches
            // the chunks of the timed runs.
            const std::size_t chunks = kg::chunk_extraction_text(text, 15000).size();
            const double concurrent = extraction_seconds(provider, text);
            // Set only after the concurrent run has been timed, and cleared again so that the
            // later sections use the default.
            set_setting("KG_LLM_MAX_CONCURRENT_CHUNKS", "1");
            const double sequential = extraction_seconds(provider, text);
            clear_setting("KG_LLM_MAX_CONCURRENT_CHUNKS");
            std::printf("%-62s %zu\n", "400 KB document: chunks", chunks);
            std::printf("%-62s %.2f s\n", "400 KB, 200 ms per call, 3 in flight (default): wall time", concurrent);
            std::printf("%-62s %.2f s\n", "400 KB, 200 ms per call, 1 in flight: wall time", sequential);
            std::printf("%-62s %.2fx\n", "speed-up of the concurrent run", sequential / concurrent);
            // A ratio of exactly 2.0 fails too. For example, 6.0 s against 2.0 s gives 3.0 and
            // passes, while 6.0 s against 3.2 s gives 1.875 and ends the program with status 1.
            check(sequential / concurrent > 2.0, "the concurrent run is not clearly faster than the sequential one");
        }

        // 2. Statements of one extraction job (a document of three chunks).
        {
            fakes::FakeLlmServer fake;
            fakes::serve_chunk_extraction(fake, 0ms);
            Database db;
            open(db);
            auto cell = std::make_shared<llm::RegistryCell>(testing::fake_openai_registry(fake));
            // The note is added before tracing starts, so its own inserts are not counted.
            const std::string doc = add_note(db, document(40 * 1024));
            StatementCount count;
            trace_all_connections(*db.pool, count);
            // Calls the handler directly on this thread, without a worker that first takes the job
            // from the queue.
            auto done = jobs::handle_extract_entities(context(db, cell), jobs::ExtractEntities{doc});
            check(done.has_value(), done ? "" : done.error().display());
            auto conn = db.pool->acquire();
            check(conn.has_value(), "acquire");
            const auto entities = (*conn)->query_int("SELECT COUNT(*) FROM entity");
            const auto relations = (*conn)->query_int("SELECT COUNT(*) FROM relation_evidence");
            std::printf("%-62s %ld\n", "extraction job, 40 KB note: statements written", count.writes.load());
            std::printf("%-62s %ld\n", "extraction job, 40 KB note: statements in all", count.all.load());
            // A failed query and an empty result both print as 0.
            std::printf("%-62s %lld / %lld\n", "  entities / evidence rows written",
                        static_cast<long long>(entities ? entities->value_or(0) : 0),
                        static_cast<long long>(relations ? relations->value_or(0) : 0));
        }

        // 3. "database is locked" while other workers write.
        {
            fakes::FakeLlmServer fake;
            fakes::serve_chunk_extraction(fake, 20ms);
            Database db;
            open(db);
            auto cell = std::make_shared<llm::RegistryCell>(testing::fake_openai_registry(fake));
            std::vector<std::string> docs;
            // The notes are in place before any thread starts, so adding them does not compete for
            // the write lock.
            for (int i = 0; i < 16; ++i) docs.push_back(add_note(db, document(20 * 1024)));
            std::atomic<bool> stop{false};
            std::atomic<long> writer_locked{0}, writer_writes{0}, job_locked{0}, job_failed{0};
            std::vector<std::thread> writers;
            for (int w = 0; w < 2; ++w)
                writers.emplace_back([&] {
                    while (!stop) {
                        auto conn = db.pool->acquire();
                        if (!conn) continue;
                        // An immediate transaction asks for SQLite's write lock at once, so a
                        // clash with another writer shows up here and not at the INSERT.
                        auto tx = (*conn)->begin_immediate();
                        if (!tx) {
                            if (tx.error().is_busy_or_locked()) ++writer_locked;
                            continue;
                        }
                        auto r = (*conn)->execute(
                            "INSERT INTO job (job_id, job_type, payload, vault_id, sort_key) VALUES (?, 'IndexNote', "
                            "'{\"type\":\"IndexNote\",\"data\":{\"doc_id\":\"x\"}}', ?, 0)",
                            new_uuid_v4(), db.vault);
                        if (r && tx->commit())
                            ++writer_writes;
                        else if (!r && r.error().is_busy_or_locked())
                            ++writer_locked;
                    }
                });
            // next++ hands out each index once, so no document is extracted twice. A worker stops
            // when it draws an index past the end.
            std::atomic<std::size_t> next{0};
            std::vector<std::thread> workers;
            const auto start = Clock::now();
            for (int w = 0; w < 2; ++w)
                workers.emplace_back([&] {
                    for (std::size_t i = next++; i < docs.size(); i = next++) {
                        auto done = jobs::handle_extract_entities(context(db, cell), jobs::ExtractEntities{docs[i]});
                        if (!done) {
                            ++job_failed;
                            // A subset of the failed jobs, recognised by the text of the displayed
                            // error.
                            if (done.error().display().find("database is locked") != std::string::npos) ++job_locked;
                        }
                    }
                });
            // The workers are joined and the time is taken before `stop` is set, so the writers
            // keep up their load for the whole measured span. Both groups must be joined before
            // this block ends, because their lambdas refer to its locals.
            for (auto& t : workers) t.join();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            stop = true;
            for (auto& t : writers) t.join();
            std::printf("%-62s %zu in %.2f s\n", "extraction jobs on 2 workers beside 2 busy writers", docs.size(),
                        seconds);
            std::printf("%-62s %ld\n", "  other writers' commits meanwhile", writer_writes.load());
            std::printf("%-62s %ld\n", "  extraction jobs failed", job_failed.load());
            std::printf("%-62s %ld\n", "  \"database is locked\" in extraction jobs", job_locked.load());
            std::printf("%-62s %ld\n", "  \"database is locked\" in the other writers", writer_locked.load());
        }
        testing::restore_provider_environment();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_extraction: %s\n", e.what());
        return 1;
    }
}
