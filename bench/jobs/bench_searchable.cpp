// Time until a new note is searchable (its IndexNote job done: chunks, keyword rows and
// vectors written) while 500 ExtractEntities jobs queue, each holding a worker for a 2 s
// call to a fake LLM, with the default two workers: once with the standard claim order for
// every worker (the baseline) and once with the first worker claiming indexing jobs first.
// Two cases: the new note arrives right after an import of 500 notes (their IndexNote jobs
// queue too), and once the import is indexed (only the extraction jobs queue). Run by
// scripts/bench.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "lumeth/backend/db/database.h"
#include "lumeth/backend/jobs/runner.h"
#include "lumeth/backend/services/embedding.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/base/ids.h"
#include "support/http_client.h"
#include "support/provider_environment.h"
#include "support/temp_dir.h"
#include "support/fakes/fake_providers.h"
#include "support/fakes/fake_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kImported = 500;
// Far below the 500 s that the extraction queue takes, so a note stuck behind it is reported as
// not searchable instead of being waited for.
constexpr auto kGiveUp = 60s;

// Ends the whole process on the first failure; unlike an exception, nothing further up can catch
// it and go on to the next case.
void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "bench_searchable: %s failed\n", what.c_str());
        std::exit(1);
    }
}

std::string body(int i) {
    return "Imported note " + std::to_string(i) + " about rivers, herons and the light on the water.\n\n" +
           "A second paragraph with more words about stones, reeds and the morning walk.";
}

// Goes through the notes service, which also queues the note's jobs. They share the transaction,
// so a running worker sees note and jobs together at the commit. The returned note id is also the
// doc_id in the payload of the IndexNote job.
std::string create(db::Pool& pool, const std::string& vault, const std::string& title, const std::string& text) {
    auto conn = pool.acquire();
    check(conn.has_value(), "connection");
    auto tx = (*conn)->begin_immediate();
    check(tx.has_value(), "transaction");
    notes::CreateNoteInput input;
    input.title = title;
    input.body = text;
    input.language_code = "en";
    auto note = notes::create_note(*tx, VaultId(vault), input);
    check(note.has_value(), "create note");
    check(tx->commit().has_value(), "commit");
    return note->note_id;
}

// Finds the job through the doc_id inside its JSON payload. A failed query and a missing job both
// give an empty string, which the polling loop in measure simply takes as not done yet.
std::string index_job_status(db::Pool& pool, const std::string& doc_id) {
    auto conn = pool.acquire();
    auto status = (*conn)->query_text(
        "SELECT status FROM job WHERE job_type = 'IndexNote' AND json_extract(payload, '$.data.doc_id') = ?", doc_id);
    return status && *status ? **status : "";
}

// Gives -1 on failure, which cannot be mistaken for a real count of 0.
std::int64_t count(db::Pool& pool, const std::string& sql) {
    auto conn = pool.acquire();
    auto v = (*conn)->query_int(sql);
    return v && *v ? **v : -1;
}

// Seconds from the new note's creation until its IndexNote job completed; none after kGiveUp.
std::optional<double> measure(bool indexing_worker, bool import_indexed) {
    // Declared first so that it is destroyed last, after the pool whose database file it holds.
    testing::TempDir dir;
    auto opened = db::open_pool_with_retry(dir.file("lumeth.db"));
    check(opened.has_value(), "database");
    auto pool = *opened;
    fakes::FakeLlmServer fake;
    // The extraction call: 2 s before the answer.
    fake.route("POST", "/v1/chat/completions", [](const fakes::RecordedRequest&) {
        // The content of the answer is of no importance here: the dispatch below looks only at the
        // status, and the delay is what keeps the worker occupied.
        auto reply = fakes::Reply::json(200, fakes::openai_chat_completion("{\"entities\":[]}", "fake-chat", "stop"));
        reply.delay_before_head = 2000ms;
        return reply;
    });
    // The same registry cell goes to the embedder and to the runner, so real indexing jobs get
    // their models from the fake server.
    auto cell = std::make_shared<llm::RegistryCell>(testing::fake_openai_registry(fake));
    auto store = std::make_shared<indexing::EmbeddingStore>(
        pool, std::make_shared<RoutedVaultEmbedder>(cell, pool, "bench-secret", true));
    const std::string user = new_uuid_v4(), vault = new_uuid_v4();
    {
        // The inner scope returns this connection to the pool before the import starts. The rows
        // are written directly, since only a user, a vault and the membership between them are
        // needed.
        auto conn = pool->acquire();
        check((*conn)->execute("INSERT INTO user (user_id, email, password_hash) VALUES (?, ?, 'x')", user,
                               user + "@bench.test")
                  .has_value(),
              "user");
        check((*conn)->execute("INSERT INTO vault (vault_id, name) VALUES (?, 'Bench')", vault).has_value(), "vault");
        check((*conn)->execute("INSERT INTO user_vault (user_id, vault_id, role) VALUES (?, ?, 'owner')", user, vault)
                  .has_value(),
              "member");
    }
    // No runner exists yet, so the whole import is still queued when the workers start.
    for (int i = 0; i < kImported; ++i) create(*pool, vault, "Imported " + std::to_string(i), body(i));
    // The imported notes' indexing jobs are marked completed without being run, which leaves the
    // extraction jobs as the queue but writes no chunks or vectors for those notes. The count must
    // be above 0, so both an empty queue and a failed query (-1) stop the bench.
    if (import_indexed)
        check(count(*pool, "SELECT COUNT(*) FROM job") > 0 &&
                  static_cast<bool>((*pool->acquire())
                                        ->execute("UPDATE job SET status = 'completed' WHERE job_type = 'IndexNote'")),
              "import indexed");

    jobs::RunnerOptions options;
    options.workers = 2;
    // The one setting that differs between the two runs of a case.
    options.indexing_worker = indexing_worker;
    options.idle_step = 50ms;
    const std::uint16_t port = fake.port();
    // Extraction is replaced by a bare call that holds the worker for 2 s; other jobs take the
    // real path through execute_job, so the new note is truly indexed. The port is captured by
    // value, and each call opens its own connection because two workers may be in here at once.
    options.dispatch = [port](const jobs::WorkerContext& ctx, const jobs::JobRecord& job) -> jobs::JobResult {
        if (std::holds_alternative<jobs::ExtractEntities>(job.job_type)) {
            testing::HttpConnection conn(port);
            auto r = conn.request("POST", "/v1/chat/completions", R"({"model":"fake-chat","messages":[]})",
                                  {{"Content-Type", "application/json"}});
            if (r.status != 200) return std::unexpected(jobs::JobError("extraction call failed"));
            return {};
        }
        return jobs::execute_job(ctx, job);
    };
    auto events = std::make_shared<jobs::JobEventChannel>(jobs::kJobEventCapacity);
    auto runner = jobs::start_job_runner(
        jobs::RunnerDeps{"bench-secret", dir.file("files"), pool, cell, store, events}, options);
    std::this_thread::sleep_for(1s);  // the workers are busy with the queue
    // Started before the note is written, so the time includes the wait for the write transaction
    // while the workers use the same database.
    const auto t0 = Clock::now();
    const std::string doc = create(*pool, vault, "The new note", "Written during the import: herons at dusk.");
    std::optional<double> seconds;
    // Polling every 20 ms can make the result about that much too long, which is little against
    // waits of seconds. If the limit passes, seconds stays empty.
    while (Clock::now() - t0 < kGiveUp) {
        if (index_job_status(*pool, doc) == "completed") {
            seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    // Read before stop(), so it shows the queue as the measurement left it. Jobs that a worker is
    // running at that moment are not included.
    const auto pending = count(*pool, "SELECT COUNT(*) FROM job WHERE job_type = 'ExtractEntities' AND status = 'pending'");
    runner->stop();
    std::printf("    (extraction jobs still pending at the end: %lld)\n", static_cast<long long>(pending));
    return seconds;
}

}  // namespace

int main() {
    // Done before the first registry is built, so provider settings in the caller's environment
    // play no part.
    testing::blank_provider_environment();
    std::printf("Time until a new note is searchable, %d extraction jobs of 2 s queued, 2 workers\n", kImported);
    // Four runs, the baseline first in each case. Every call to measure builds its own database,
    // fake server and runner, so nothing carries over.
    for (bool import_indexed : {true, false}) {
        for (bool indexing_worker : {false, true}) {
            const auto s = measure(indexing_worker, import_indexed);
            // The seconds are cut to five characters, not rounded: 1.234567 prints as 1.234 and
            // 12.345678 as 12.34. The temporary strings behind c_str() live until the printf call
            // has finished.
            std::printf("  %-44s %-38s %s\n",
                        import_indexed ? "import indexed, extraction queued" : "right after the import (all queued)",
                        indexing_worker ? "first worker claims indexing first" : "standard order (baseline)",
                        s ? (std::to_string(*s).substr(0, 5) + " s").c_str()
                          : (std::string("not searchable after ") + std::to_string(kGiveUp.count()) +
                             " s (500 x 2 s / 2 workers = 500 s to wait)")
                                .c_str());
        }
    }
    return 0;
}
