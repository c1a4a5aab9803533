// End to end over HTTP: the real backend with its job workers, a fake embedding service
// on loopback behind LLM routing. A created note gets chunks, keyword rows and vectors; an
// edit re-indexes it; a move carries the vectors into the new project; a deletion removes
// everything derived from the note and leaves hand-made graph records alone; an editor's
// note is indexed and searched as its text, and one indexed from its markup is indexed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "lumeth/backend/jobs/backfill.h"
#include "lumeth/backend/jobs/events.h"
#include "lumeth/backend/jobs/startup.h"
#include "lumeth/backend/services/embedding.h"
#include "lumeth/base/ids.h"
#include "lumeth/indexing/chunks_store.h"
#include "support/sql_rows.h"
#include "support/test_server.h"
#include "backend-monolith/indexing/fixture.h"
#include "support/fakes/fake_providers.h"

namespace lumeth::indexing::test {
namespace {

class IndexingOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        blank_provider_environment();
        server = std::make_unique<testing::TestServer>();
        server->state().providers->store(fake_openai_registry(fake));
        account = server->create_account();
    }
    void TearDown() override {
        server.reset();
        restore_provider_environment();
    }

    template <typename... Args>
    std::int64_t count(const std::string& query, const Args&... args) const {
        auto conn = server->pool()->acquire();
        auto value = (*conn)->query_int(query, args...);
        EXPECT_TRUE(value) << (value ? "" : value.error().message);
        return value && *value ? **value : -1;
    }
    template <typename... Args>
    void exec(const std::string& statement, const Args&... args) {
        auto conn = server->pool()->acquire();
        auto done = (*conn)->execute(statement, args...);
        ASSERT_TRUE(done) << done.error().message;
    }
    // Waits until `n` jobs of the type have completed in the account's vault (a failed one
    // ends the wait at once).
    void await_jobs(const std::string& type, std::int64_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            ASSERT_EQ(count("SELECT COUNT(*) FROM job WHERE job_type = ? AND vault_id = ? AND status = 'failed'", type,
                            account.vault_id),
                      0);
            if (count("SELECT COUNT(*) FROM job WHERE job_type = ? AND vault_id = ? AND status = 'completed'", type,
                      account.vault_id) >= n)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "no " << n << " completed " << type << " jobs";
    }
    std::int64_t rows(const char* table, const std::string& version) const {
        return count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE doc_version_id = ?", version);
    }

    fakes::FakeLlmServer fake;
    std::unique_ptr<testing::TestServer> server;
    testing::TestServer::Account account;
};

TEST_F(IndexingOverHttp, NotesAreIndexedReindexedMovedAndCleanedUp) {
    auto created =
        server->post("/api/v1/notes", Json{{"title", "Herons"}, {"body", "Herons stand still.\n\nThey wait for fish."}},
                     account.token);
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string doc_id = created.json()["note_id"];
    const std::string v1 = created.json()["version_id"];
    await_jobs("IndexNote", 1);
    EXPECT_EQ(rows("chunk", v1), 2);
    EXPECT_EQ(rows("chunk_fts", v1), 2);
    EXPECT_EQ(rows("chunk_vectors", v1), 2);

    auto edited = server->post("/api/v1/notes/" + doc_id + "/versions",
                               Json{{"body", "Herons stand still.\n\nThey wait.\n\nThen they strike."}}, account.token);
    ASSERT_EQ(edited.status, 201u) << edited.body;
    const std::string v2 = edited.json()["version_id"];
    await_jobs("IndexNote", 2);
    EXPECT_EQ(rows("chunk_fts", v1), 0);
    EXPECT_EQ(rows("chunk_vectors", v1), 0);
    EXPECT_EQ(rows("chunk_fts", v2), 3);
    EXPECT_EQ(rows("chunk_vectors", v2), 3);

    auto project = server->post("/api/v1/projects", Json{{"name", "Birds"}}, account.token);
    ASSERT_LT(project.status, 300u) << project.body;
    const std::string project_id = project.json()["project_id"];
    auto moved = server->request("PATCH", "/api/v1/documents/" + doc_id + "/project",
                                 dump_json(Json{{"project_id", project_id}}), {{"Content-Type", "application/json"}},
                                 account.token);
    ASSERT_EQ(moved.status, 200u) << moved.body;
    await_jobs("UpdateDocumentProjectPayload", 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vectors WHERE doc_version_id = ? AND project_id = ?", v2, project_id),
              3);

    // Graph rows: an inferred relation whose only evidence is in the note, and a hand-made
    // entity and relation.
    const auto anchor_id = new_uuid_v4();
    const auto from = new_uuid_v4(), to = new_uuid_v4(), hand = new_uuid_v4();
    exec("INSERT INTO anchor (anchor_id, doc_id, doc_version_id, start_offset, end_offset) VALUES (?, ?, ?, 0, 6)",
         anchor_id, doc_id, v2);
    for (const auto& [id, name] : {std::pair{from, "Heron"}, std::pair{to, "Fish"}, std::pair{hand, "Pond"}})
        exec("INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) VALUES (?, ?, 'concept', ?)", id,
             name, account.vault_id);
    exec("INSERT INTO entity_mention (mention_id, entity_id, doc_id, doc_version_id) VALUES (?, ?, ?, ?)",
         new_uuid_v4(), from, doc_id, v2);
    const auto inferred = new_uuid_v4(), accepted = new_uuid_v4();
    exec(
        "INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, vault_id) "
        "VALUES (?, ?, 'eats', ?, ?)",
        inferred, from, to, account.vault_id);
    exec("INSERT INTO relation_evidence (relation_evidence_id, relation_id, anchor_id) VALUES (?, ?, ?)", new_uuid_v4(),
         inferred, anchor_id);
    exec(
        "INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, vault_id) "
        "VALUES (?, ?, 'near', ?, 'accepted', ?)",
        accepted, hand, hand, account.vault_id);

    auto deleted = server->request("DELETE", "/api/v1/notes/" + doc_id, {}, {}, account.token);
    ASSERT_EQ(deleted.status, 200u) << deleted.body;
    await_jobs("DeleteDocument", 1);
    for (const auto& version : {v1, v2}) {
        EXPECT_EQ(rows("chunk", version), 0);
        EXPECT_EQ(rows("chunk_fts", version), 0);
        EXPECT_EQ(rows("chunk_vectors", version), 0);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM vector_ref"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_mention"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM anchor"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE relation_id = ?", inferred), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE entity_id IN (?, ?)", from, to), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE relation_id = ?", accepted), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE entity_id = ?", hand), 1);
}

// A note body is the editor's HTML: it is chunked, embedded and searched as the text it
// shows, and a search answers that text. A note indexed from its markup (as before) is
// indexed again once, by the start-up backfill.
TEST_F(IndexingOverHttp, EditorNotesAreIndexedAndSearchedAsTheirText) {
    const std::string body =
        "<h2>Weekly</h2><p>Turn the <strong>compost</strong> heap every week.</p><ul><li><p>Keep it damp as a wrung "
        "sponge</p></li><li><p>Add greens &amp; browns</p></li></ul>";
    auto created = server->post("/api/v1/notes", Json{{"title", "Garden"}, {"body", body}}, account.token);
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string doc_id = created.json()["note_id"];
    const std::string version = created.json()["version_id"];
    EXPECT_EQ(created.json()["body"], body);  // stored as written
    await_jobs("IndexNote", 1);

    const auto indexed = [&]() {
        return testing::SqlRows(server->pool()).texts(
            "SELECT f.body FROM chunk_fts f JOIN chunk_fts_row r ON r.fts_rowid = f.rowid JOIN chunk c ON c.chunk_id = "
            "r.chunk_id WHERE r.doc_version_id = ? ORDER BY c.ordinal",
            version);
    };
    const std::vector<std::string> chunks = {"Weekly", "Turn the compost heap every week.",
                                             "Keep it damp as a wrung sponge\nAdd greens & browns"};
    EXPECT_EQ(indexed(), chunks);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vectors WHERE doc_version_id = ? AND text LIKE '%<%'", version), 0);
    EXPECT_EQ(rows("chunk_vectors", version), 3);

    const auto snippet = [&](const std::string& query) {
        auto found = server->post("/api/v1/retrieval/search", Json{{"query", query}, {"mode", "keyword"}}, account.token);
        EXPECT_EQ(found.status, 200u) << found.body;
        const Json cards = found.json()["cards"];
        return cards.empty() ? std::string("(none)") : cards[0].value("snippet", std::string());
    };
    struct Case {
        std::string query;
        std::string snippet;
    };
    const Case cases[] = {
        {"compost", "Turn the compost heap every week."},
        {"sponge", "Keep it damp as a wrung sponge\nAdd greens & browns"},
        {"strong", "(none)"},  // tag names are not words of the note
        {"amp", "(none)"},
    };
    for (const auto& c : cases) EXPECT_EQ(snippet(c.query), c.snippet) << c.query;

    // As indexed before: chunks, keyword rows and vectors of the markup itself.
    const auto store = create_embedding_store(server->state());
    ASSERT_TRUE(index_text_chunks(*server->pool(), store.get(),
                                  ChunkIndexTarget{doc_id, version, account.vault_id, "note", "en", "Garden", {}}, body));
    ASSERT_EQ(count("SELECT COUNT(*) FROM chunk_vectors WHERE doc_version_id = ? AND text LIKE '<h2>%'", version), 1);
    EXPECT_EQ(snippet("compost").substr(0, 4), "<h2>");

    const auto report = jobs::run_startup_backfill(*server->pool());
    EXPECT_EQ(report.notes_reindexed, 1u);
    await_jobs("IndexNote", 2);
    EXPECT_EQ(indexed(), chunks);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vectors WHERE doc_version_id = ? AND text LIKE '%<%'", version), 0);
    EXPECT_EQ(rows("chunk_vectors", version), 3);
    EXPECT_EQ(snippet("compost"), "Turn the compost heap every week.");
    // Once is enough.
    EXPECT_EQ(jobs::run_startup_backfill(*server->pool()).notes_reindexed, 0u);
}

TEST_F(IndexingOverHttp, AFailedEmbeddingIsRetriedByTheWorkers) {
    // One wrong answer from the embedding service: the job goes back to pending with its
    // error, and its retry writes the vectors.
    fake.script("POST", "/v1/embeddings",
                fakes::Reply::json(200, fakes::openai_embeddings({"only one"}, 1536, "text-embedding-3-small")));
    auto created = server->post("/api/v1/notes", Json{{"title", "Reeds"}, {"body", "Reeds bend.\n\nReeds rise."}},
                                account.token);
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string version = created.json()["version_id"];
    await_jobs("IndexNote", 1);
    EXPECT_EQ(count("SELECT retry_count FROM job WHERE job_type = 'IndexNote' AND vault_id = ?", account.vault_id), 1);
    EXPECT_EQ(rows("chunk_vectors", version), 2);
    EXPECT_EQ(rows("chunk_fts", version), 2);
}

// Notes created and edited before any worker ran, so that both IndexNote jobs of each note
// wait side by side in the queue (and land in one batch or in two workers at once), with a
// local model server embedding: once every job is done, each chunk of a note's current
// version has exactly one vector, and nothing else has any.
TEST_F(IndexingOverHttp, NotesEditedBeforeTheirFirstIndexingGetOneVectorPerChunk) {
    testing::TestServer parked(testing::without_workers());
    parked.state().providers->store(fake_local_registry(fake));
    const auto owner = parked.create_account();
    constexpr int kNotes = 40;
    std::vector<std::string> versions;
    for (int i = 0; i < kNotes; ++i) {
        const std::string n = std::to_string(i);
        auto created = parked.post("/api/v1/notes", Json{{"title", "Pond " + n}, {"body", "Frogs " + n + "."}}, owner.token);
        ASSERT_EQ(created.status, 201u) << created.body;
        auto edited = parked.post("/api/v1/notes/" + created.json()["note_id"].get<std::string>() + "/versions",
                                  Json{{"body", "Frogs " + n + ".\n\nHerons " + n + ".\n\nReeds " + n + "."}},
                                  owner.token);
        ASSERT_EQ(edited.status, 201u) << edited.body;
        versions.push_back(edited.json()["version_id"]);
    }
    const auto count_in = [&](const std::string& query, const auto&... args) {
        auto conn = parked.pool()->acquire();
        auto value = (*conn)->query_int(query, args...);
        EXPECT_TRUE(value) << (value ? "" : value.error().message);
        return value && *value ? **value : -1;
    };
    ASSERT_EQ(count_in("SELECT COUNT(*) FROM job WHERE job_type = 'IndexNote' AND status = 'pending'"), 2 * kNotes);

    jobs::RunnerOptions options;
    options.idle_step = std::chrono::milliseconds(20);
    auto workers = jobs::JobSystem::start(parked.state(), std::make_shared<jobs::JobEventChannel>(), options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count_in("SELECT COUNT(*) FROM job WHERE job_type = 'IndexNote' AND status IN ('completed', 'failed')") <
               2 * kNotes &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    workers.reset();

    EXPECT_EQ(count_in("SELECT COUNT(*) FROM job WHERE job_type = 'IndexNote' AND status = 'completed'"), 2 * kNotes);
    for (const auto& version : versions) {
        EXPECT_EQ(count_in("SELECT COUNT(*) FROM chunk WHERE doc_version_id = ?", version), 3);
        EXPECT_EQ(count_in("SELECT COUNT(*) FROM chunk_vectors WHERE doc_version_id = ?", version), 3);
    }
    EXPECT_EQ(count_in("SELECT COUNT(*) FROM vector_ref"), 3 * kNotes);
    EXPECT_EQ(count_in("SELECT COUNT(*) FROM chunk_vectors"), 3 * kNotes);
    EXPECT_EQ(count_in("SELECT COUNT(*) FROM (SELECT 1 FROM vector_ref GROUP BY chunk_id, embedding_model_id "
                       "HAVING COUNT(*) > 1)"),
              0);
}

// Two accounts save notes at once; one account's local model server answers, the other's
// cannot be reached. The reachable account's notes are still embedded in batches, and the
// other's jobs take the failure for themselves (their chunks and keyword rows written, a
// retry queued), however the queue mixes the two.
TEST_F(IndexingOverHttp, AnUnreachableModelServerFailsOnlyItsOwnAccountsIndexing) {
    testing::TestServer parked(testing::without_workers());
    fakes::FakeLlmServer answering;
    struct Account {
        testing::TestServer::Account login;
        std::string endpoint;
        std::vector<std::string> versions;
    };
    Account accounts[] = {{parked.create_account(), answering.openai_base_url(), {}},
                          {parked.create_account(), "http://127.0.0.1:1/v1", {}}};
    for (auto& a : accounts) {
        auto local = parked.request("PUT", "/api/v1/providers/local", dump_json(Json{{"endpoint_url", a.endpoint}}), {},
                                    a.login.token);
        ASSERT_EQ(local.status, 200u) << local.body;
        auto rule = parked.request("PUT", "/api/v1/providers/routing/embedding", dump_json(Json{{"provider", "local"}}),
                                   {}, a.login.token);
        ASSERT_EQ(rule.status, 200u) << rule.body;
    }
    constexpr int kNotes = 40;
    for (int i = 0; i < kNotes; ++i)
        for (auto& a : accounts) {
            const std::string n = std::to_string(i);
            auto created = parked.post("/api/v1/notes", Json{{"title", "Marsh " + n}, {"body", "Herons " + n + "."}},
                                       a.login.token);
            ASSERT_EQ(created.status, 201u) << created.body;
            a.versions.push_back(created.json()["version_id"]);
        }
    const auto count_in = [&](const std::string& query, const auto&... args) {
        auto conn = parked.pool()->acquire();
        auto value = (*conn)->query_int(query, args...);
        EXPECT_TRUE(value) << (value ? "" : value.error().message);
        return value && *value ? **value : -1;
    };
    const std::string settled =
        "SELECT COUNT(*) FROM job WHERE job_type = 'IndexNote' AND vault_id = ? AND (status IN ('completed', "
        "'failed') OR retry_count > 0)";

    jobs::RunnerOptions options;
    options.idle_step = std::chrono::milliseconds(20);
    auto workers = jobs::JobSystem::start(parked.state(), std::make_shared<jobs::JobEventChannel>(), options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((count_in(settled, accounts[0].login.vault_id) < kNotes || count_in(settled, accounts[1].login.vault_id) < kNotes) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    workers.reset();

    const auto& [up, down] = accounts;
    EXPECT_EQ(count_in("SELECT COUNT(*) FROM job WHERE job_type = 'IndexNote' AND vault_id = ? AND status = 'completed'",
                       up.login.vault_id),
              kNotes);
    // Each reachable note is embedded once, and the notes the indexing worker took together
    // go in one request (a batch run note by note sends one each). The other worker takes
    // notes one at a time meanwhile, so how many requests there are depends on timing.
    std::size_t inputs = 0, largest = 0;
    for (const auto& request : answering.requests_to("/v1/embeddings")) {
        const std::size_t n = request.json()["input"].size();
        inputs += n;
        largest = std::max(largest, n);
    }
    EXPECT_EQ(inputs, static_cast<std::size_t>(kNotes));
    EXPECT_GE(largest, 2u);
    for (const auto& version : up.versions)
        EXPECT_EQ(count_in("SELECT COUNT(*) FROM chunk_vectors WHERE doc_version_id = ?", version), 1);
    EXPECT_EQ(count_in("SELECT COUNT(*) FROM job WHERE job_type = 'IndexNote' AND vault_id = ? AND status = 'completed'",
                       down.login.vault_id),
              0);
    EXPECT_EQ(count_in(settled, down.login.vault_id), kNotes);  // each retried (or failed) on its own
    for (const auto& version : down.versions) {
        EXPECT_EQ(count_in("SELECT COUNT(*) FROM chunk WHERE doc_version_id = ?", version), 1);
        EXPECT_EQ(count_in("SELECT COUNT(*) FROM chunk_vectors WHERE doc_version_id = ?", version), 0);
    }
}

}  // namespace
}  // namespace lumeth::indexing::test
