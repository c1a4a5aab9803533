// The note indexing job and the embedding store, on a real database with the vector
// extension and a fake embedding service behind the real LLM routing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lumeth/backend/jobs/handlers/indexing.h"
#include "lumeth/backend/jobs/handlers/mod.h"
#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/jobs/runner.h"
#include "lumeth/backend/db/database.h"
#include "lumeth/backend/services/embedding.h"
#include "lumeth/indexing/chunks_store.h"
#include "lumeth/indexing/embeddings.h"
#include "lumeth/indexing/keyword_index.h"
#include "lumeth/base/unicode.h"
#include "backend-monolith/indexing/fixture.h"

namespace lumeth::indexing::test {
namespace {

using jobs::index_note_document;

std::string paragraphs(int n, const std::string& stem = "Paragraph") {
    std::string text;
    for (int i = 0; i < n; ++i) text += (i ? "\n\n" : "") + stem + " number " + std::to_string(i) + " about gardens.";
    return text;
}

// Per job of a batch: "done", "alone" (left for a run of its own) or the error it failed with.
std::vector<std::string> outcome_texts(const std::vector<std::optional<jobs::JobResult>>& outcomes) {
    std::vector<std::string> texts;
    for (const auto& outcome : outcomes)
        texts.push_back(!outcome ? "alone" : *outcome ? "done" : outcome->error().display());
    return texts;
}

class NoteIndexing : public IndexingTest {};

TEST_F(NoteIndexing, NewNoteGetsChunksKeywordRowsAndVectors) {
    const auto vault = add_vault();
    const auto note = add_note(vault, "Garden log", paragraphs(3));
    ASSERT_TRUE(index_note_document(context(), note.doc_id));

    EXPECT_EQ(chunk_rows(note.version_id), 3);
    EXPECT_EQ(keyword_rows(note.version_id), 3);
    EXPECT_EQ(vector_rows(note.version_id), 3);
    EXPECT_EQ(vector_refs(note.version_id), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_fts WHERE vault_id = ? AND title = 'Garden log' AND doc_type = 'note'",
                    vault),
              3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk WHERE doc_version_id = ? AND token_count_est > 0 AND "
                    "language_code = 'en'",
                    note.version_id),
              3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vectors WHERE vault_id = ? AND project_id = 'global'", vault), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vector_ref WHERE embedding_model_id = 'text-embedding-3-small' AND "
                    "embedding_dim = 1536 AND point_id = chunk_id AND vector_rowid IS NOT NULL"),
              3);
    EXPECT_EQ(embedding_requests(), 1u);  // all texts in one request

    // Running again changes nothing and asks the provider nothing.
    ASSERT_TRUE(index_note_document(context(), note.doc_id));
    EXPECT_EQ(embedding_requests(), 1u);
    EXPECT_EQ(keyword_rows(note.version_id), 3);
    EXPECT_EQ(vector_rows(note.version_id), 3);
}

TEST_F(NoteIndexing, AnEditIndexesTheLatestVersionAndStripsOlderOnes) {
    const auto vault = add_vault();
    const auto note = add_note(vault, "Log", paragraphs(2));
    ASSERT_TRUE(index_note_document(context(), note.doc_id));
    const auto v2 = add_version(note.doc_id, paragraphs(3, "Edited"));
    const auto v3 = add_version(note.doc_id, paragraphs(4, "Again"));
    ASSERT_TRUE(index_note_document(context(), note.doc_id));

    for (const auto& old : {note.version_id, v2}) {
        EXPECT_EQ(keyword_rows(old), 0);
        EXPECT_EQ(vector_rows(old), 0);
    }
    EXPECT_EQ(chunk_rows(note.version_id), 2);  // older chunk rows and references stay
    EXPECT_EQ(vector_refs(note.version_id), 2);
    EXPECT_EQ(chunk_rows(v2), 0);  // never indexed
    EXPECT_EQ(keyword_rows(v3), 4);
    EXPECT_EQ(vector_rows(v3), 4);
}

// What the indexes hold of one version, in a form two versions of the same text share.
std::vector<std::string> index_rows(const IndexingTest& t, const std::string& version) {
    std::vector<std::string> rows;
    auto add = [&](const std::vector<std::string>& more) { rows.insert(rows.end(), more.begin(), more.end()); };
    add(t.texts(
        "SELECT 'chunk ' || ordinal || '|' || start_offset || '|' || end_offset || '|' || content_hash || '|' || "
        "COALESCE(token_count_est, '-') || '|' || language_code || '|' || text_preview FROM chunk "
        "WHERE doc_version_id = ? ORDER BY ordinal",
        version));
    add(
        t.texts("SELECT 'keyword ' || title || '|' || body || '|' || doc_type || '|' || vault_id FROM chunk_fts "
                "WHERE doc_version_id = ? ORDER BY body",
                version));
    add(
        t.texts("SELECT 'vector ' || project_id || '|' || text || '|' || doc_type || '|' || hex(embedding) "
                "FROM chunk_vectors WHERE doc_version_id = ? ORDER BY text",
                version));
    add(
        t.texts("SELECT 'ref ' || c.ordinal || '|' || vr.embedding_model_id || '|' || vr.embedding_dim || '|' || "
                "(vr.vector_rowid IS NOT NULL) FROM vector_ref vr JOIN chunk c ON c.chunk_id = vr.chunk_id "
                "WHERE c.doc_version_id = ? ORDER BY c.ordinal",
                version));
    return rows;
}

// For each class of embedding client: the OpenAI-style one, a local server's (both name the
// model they ask for) and one that cannot name it (the first answer tells it).
TEST_F(NoteIndexing, NotesIndexedTogetherLeaveWhatEachJobAloneLeaves) {
    struct Client {
        const char* name;
        std::shared_ptr<const llm::ProviderRegistry> registry;
    };
    const Client clients[] = {
        {"OpenAI-style client", fake_openai_registry(*fake)},
        {"local server client", fake_local_registry(*fake)},
        {"client that cannot name its model", fake_unnamed_model_registry(*fake)},
    };
    for (const auto& client : clients) {
        SCOPED_TRACE(client.name);
        use_registry(client.registry);
        const auto vault = add_vault();
        const auto project = add_project(vault);
        struct Case {
            std::string title;
            std::optional<std::string> body;
            std::optional<std::string> project;
            bool edited = false;  // indexed once, then edited: the older version is stripped
            bool deleted = false;
        };
        const std::vector<Case> cases = {
            {"Three", paragraphs(3), std::nullopt},
            {"One", "A single short paragraph about soil.", project},
            {"Edited", paragraphs(2, "First"), std::nullopt, true},
            {"Title only", std::nullopt, std::nullopt},
            {"Gone", paragraphs(2), std::nullopt, false, true},
        };
        // Each case twice: once for its job alone, once for the jobs together.
        std::vector<NoteRef> alone, together;
        std::vector<std::string> alone_versions, together_versions;
        for (auto* side : {&alone, &together})
            for (const auto& c : cases) {
                side->push_back(add_note(vault, c.title, c.body, c.project));
                if (c.edited) {
                    ASSERT_TRUE(index_note_document(context(), side->back().doc_id));
                }
            }
        for (std::size_t i = 0; i < cases.size(); ++i)
            for (auto* side : {&alone, &together}) {
                auto& versions = side == &alone ? alone_versions : together_versions;
                versions.push_back((*side)[i].version_id);
                if (cases[i].edited) versions.back() = add_version((*side)[i].doc_id, paragraphs(4, "Second"));
                if (cases[i].deleted) delete_document((*side)[i].doc_id);
            }

        for (const auto& note : alone) ASSERT_TRUE(index_note_document(context(), note.doc_id));
        const auto requests_alone = embedding_requests();
        std::vector<jobs::IndexNote> jobs;
        for (const auto& note : together) jobs.push_back(jobs::IndexNote{note.doc_id});
        EXPECT_EQ(outcome_texts(jobs::index_notes_together(context(), jobs)),
                  std::vector<std::string>(cases.size(), "done"));
        EXPECT_EQ(embedding_requests(), requests_alone + 1);  // every note's chunks in one request

        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].title);
            EXPECT_EQ(index_rows(*this, together_versions[i]), index_rows(*this, alone_versions[i]));
            EXPECT_EQ(index_rows(*this, together[i].version_id), index_rows(*this, alone[i].version_id));
        }
        EXPECT_EQ(vector_rows(together_versions[0]), 3);
        EXPECT_EQ(vector_rows(together_versions[2]), 4);
        EXPECT_EQ(keyword_rows(together[2].version_id), 0);
        EXPECT_EQ(chunk_rows(together_versions[4]), 0);
    }

    // Too many chunks for one transaction: nothing is written and the jobs run alone.
    const auto big = add_note(add_vault(), "Big", paragraphs(static_cast<int>(kMaxChunksTogether) + 1));
    const std::vector<jobs::IndexNote> too_big = {jobs::IndexNote{big.doc_id}};
    EXPECT_EQ(outcome_texts(jobs::index_notes_together(context(), too_big)), std::vector<std::string>{"alone"});
    EXPECT_EQ(chunk_rows(big.version_id), 0);
}

// One vault's model server is down: its jobs in a batch fail as each would alone (their
// chunk and keyword rows written, no vectors, retried later), and the other vaults' notes
// are indexed with their vectors, in the one request of their vault.
TEST_F(NoteIndexing, AVaultWhoseModelServerIsDownFailsOnlyItsOwnJobsInABatch) {
    const auto up = add_vault();
    const auto down = add_vault();
    const auto owner = text("SELECT user_id FROM user_vault WHERE vault_id = ?", down).value_or("");
    exec("INSERT INTO provider_connection (connection_id, user_id, provider_id, auth_method, config_json) VALUES "
         "('c-down', ?, 'local', 'local_endpoint', ?)",
         owner, dump_json(Json{{"endpoint_url", "http://127.0.0.1:1/v1"}, {"embeddings_enabled", true}}));
    exec("INSERT INTO routing_policy (policy_id, user_id, task_type, provider_name) VALUES ('p-down', ?, 'embedding', "
         "'local')",
         owner);
    const auto alone = add_note(down, "Alone", paragraphs(2, "Alone"));
    auto failed_alone = index_note_document(context(), alone.doc_id);
    ASSERT_FALSE(failed_alone);
    const std::string failure = failed_alone.error().display();
    EXPECT_TRUE(failure.starts_with("Failed to get embeddings from provider")) << failure;

    std::vector<NoteRef> notes;
    std::vector<jobs::IndexNote> batch;
    for (int i = 0; i < 6; ++i) {
        notes.push_back(add_note(i % 2 ? down : up, "Note " + std::to_string(i), paragraphs(2, "Note " + std::to_string(i))));
        batch.push_back({notes.back().doc_id});
    }
    const auto before = embedding_requests();
    EXPECT_EQ(outcome_texts(jobs::index_notes_together(context(), batch)),
              (std::vector<std::string>{"done", failure, "done", failure, "done", failure}));
    ASSERT_EQ(embedding_requests(), before + 1);
    EXPECT_EQ(fake->requests_to("/v1/embeddings").back().json()["input"].size(), 6u);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chunk_rows(notes[i].version_id), 2);
        EXPECT_EQ(keyword_rows(notes[i].version_id), 2);
        EXPECT_EQ(vector_rows(notes[i].version_id), i % 2 ? 0 : 2);
    }
}

TEST_F(NoteIndexing, MissingDeletedOrEmptyNotesWriteNothing) {
    const auto vault = add_vault();
    ASSERT_TRUE(index_note_document(context(), "no-such-note"));
    const auto deleted = add_note(vault, "Gone", "Some text");
    delete_document(deleted.doc_id);
    ASSERT_TRUE(index_note_document(context(), deleted.doc_id));
    EXPECT_EQ(chunk_rows(deleted.version_id), 0);

    const auto empty = add_note(vault, "Title only", std::nullopt);
    ASSERT_TRUE(index_note_document(context(), empty.doc_id));
    EXPECT_EQ(chunk_rows(empty.version_id), 0);
    EXPECT_EQ(keyword_rows(empty.version_id), 0);
    EXPECT_EQ(embedding_requests(), 0u);
}

TEST_F(NoteIndexing, WithoutProviderOrStoreOnlyChunksAndKeywordRowsAreWritten) {
    const auto vault = add_vault();
    use_registry(std::make_shared<const llm::ProviderRegistry>());  // nothing embeds
    const auto a = add_note(vault, "A", paragraphs(2));
    ASSERT_TRUE(index_note_document(context(), a.doc_id));
    const auto b = add_note(vault, "B", paragraphs(2));
    use_registry(fake_openai_registry(*fake));
    ASSERT_TRUE(index_note_document(context(/*with_store=*/false), b.doc_id));
    for (const auto& note : {a, b}) {
        EXPECT_EQ(chunk_rows(note.version_id), 2);
        EXPECT_EQ(keyword_rows(note.version_id), 2);
        EXPECT_EQ(vector_rows(note.version_id), 0);
        EXPECT_EQ(
            count("SELECT COUNT(*) FROM chunk WHERE doc_version_id = ? AND token_count_est IS NULL", note.version_id),
            2);
    }
    EXPECT_EQ(embedding_requests(), 0u);
}

TEST_F(NoteIndexing, AtMost500ChunksOfAVersionAreEmbedded) {
    const auto vault = add_vault();
    const auto note = add_note(vault, "Long", paragraphs(600));
    ASSERT_TRUE(index_note_document(context(), note.doc_id));
    EXPECT_EQ(chunk_rows(note.version_id), 600);
    EXPECT_EQ(keyword_rows(note.version_id), 600);
    EXPECT_EQ(vector_rows(note.version_id), 500);
    EXPECT_EQ(count("SELECT MAX(c.ordinal) FROM chunk c JOIN vector_ref vr ON vr.chunk_id = c.chunk_id"), 499);
    ASSERT_TRUE(index_note_document(context(), note.doc_id));
    EXPECT_EQ(vector_rows(note.version_id), 500);
    EXPECT_EQ(embedding_requests(), 1u);
}

// Provider answers that fail the call: nothing of the version's vectors is written, the
// chunk and keyword rows stay, and the next run (the job's retry) completes the version.
TEST_F(NoteIndexing, ProviderFailuresWriteNoVectorsAndARetryCompletes) {
    struct Case {
        std::string name;
        fakes::Reply reply;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"server error", fakes::Reply::json(500, fakes::openai_error("boom", "server_error")),
         "Failed to get embeddings from provider"},
        {"two vectors for three texts",
         fakes::Reply::json(200, fakes::openai_embeddings({"a", "b"}, 1536, "text-embedding-3-small")),
         "Embedding provider returned 2 embeddings but expected 3"},
        {"vectors longer than the index",
         fakes::Reply::json(200, fakes::openai_embeddings({"a", "b", "c"}, 2048, "text-embedding-3-small")),
         "Failed to get embeddings from provider"},
    };
    const auto vault = add_vault();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto note = add_note(vault, "N", paragraphs(3, c.name));
        fake->script("POST", "/v1/embeddings", c.reply);
        auto failed = index_note_document(context(), note.doc_id);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(), c.message);
        EXPECT_EQ(vector_rows(note.version_id), 0);
        EXPECT_EQ(vector_refs(note.version_id), 0);
        EXPECT_EQ(keyword_rows(note.version_id), 3);
        ASSERT_TRUE(index_note_document(context(), note.doc_id));
        EXPECT_EQ(vector_rows(note.version_id), 3);
    }
}

TEST_F(NoteIndexing, ShortVectorsArePaddedAndTheirRealDimensionRecorded) {
    const auto vault = add_vault();
    fake->set_embedding_dimensions(768);
    const auto note = add_note(vault, "N", paragraphs(2));
    ASSERT_TRUE(index_note_document(context(), note.doc_id));
    EXPECT_EQ(vector_rows(note.version_id), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vector_ref WHERE embedding_dim = 768"), 2);
    // The stored vector is 1536 wide with zeros after the real numbers.
    EXPECT_EQ(count("SELECT vec_length(embedding) FROM chunk_vectors LIMIT 1"), 1536);
}

// A chunk holds one vector per model whatever runs of its version overlap: two jobs of one
// note in one batch, two runs whose embedding calls are out at once, and a store that two
// such runs once left with two vectors of a chunk, which the next indexing of the note
// brings back to one (alone or together).
TEST_F(NoteIndexing, AChunkKeepsOneVectorPerModelWhateverRunsOverlap) {
    const auto vault = add_vault();
    const auto one_per_chunk = [&](const NoteRef& note) {
        EXPECT_EQ(chunk_rows(note.version_id), 3);
        EXPECT_EQ(vector_refs(note.version_id), 3);
        EXPECT_EQ(vector_rows(note.version_id), 3);
    };
    {
        SCOPED_TRACE("two jobs of one note in one batch");
        const auto note = add_note(vault, "Twice", paragraphs(3, "Twice"));
        const auto other = add_note(vault, "Other", paragraphs(3, "Other"));
        const auto before = embedding_requests();
        const std::vector<jobs::IndexNote> batch = {{note.doc_id}, {other.doc_id}, {note.doc_id}};
        EXPECT_EQ(outcome_texts(jobs::index_notes_together(context(), batch)), std::vector<std::string>(3, "done"));
        ASSERT_EQ(embedding_requests(), before + 1);
        EXPECT_EQ(fake->requests_to("/v1/embeddings").back().json()["input"].size(), 6u);
        one_per_chunk(note);
        one_per_chunk(other);
    }
    {
        SCOPED_TRACE("two runs with their embedding calls out at once");
        const auto note = add_note(vault, "Overlap", paragraphs(3, "Overlap"));
        auto slow = fakes::Reply::json(200, fakes::openai_embeddings({"a", "b", "c"}, 1536, "text-embedding-3-small"));
        slow.delay_before_head = std::chrono::milliseconds(500);
        fake->script("POST", "/v1/embeddings", slow);
        fake->script("POST", "/v1/embeddings", slow);
        const auto before = embedding_requests();
        auto first = std::async(std::launch::async, [&] { return index_note_document(context(), note.doc_id); });
        auto second = std::async(std::launch::async, [&] { return index_note_document(context(), note.doc_id); });
        EXPECT_TRUE(first.get());
        EXPECT_TRUE(second.get());
        EXPECT_EQ(embedding_requests(), before + 2);
        one_per_chunk(note);
    }
    for (const bool together : {false, true}) {
        SCOPED_TRACE(together ? "older duplicates, indexed together" : "older duplicates, indexed alone");
        const auto note = add_note(vault, "Doubled", paragraphs(3, together ? "Together" : "Alone"));
        ASSERT_TRUE(index_note_document(context(), note.doc_id));
        // What two runs that wrote side by side once left: a second vector and reference of
        // every chunk, from the same model.
        for (const auto& rowid :
             texts("SELECT CAST(rowid AS TEXT) FROM chunk_vectors WHERE doc_version_id = ?", note.version_id)) {
            exec("INSERT INTO chunk_vectors (chunk_id, embedding, doc_version_id, vault_id, doc_type, language_code, "
                 "project_id, text) SELECT chunk_id, embedding, doc_version_id, vault_id, doc_type, language_code, "
                 "project_id, text FROM chunk_vectors WHERE rowid = ?",
                 std::stoll(rowid));
            exec("INSERT INTO vector_ref (vector_ref_id, chunk_id, point_id, embedding_model_id, embedding_dim, "
                 "vector_rowid) SELECT lower(hex(randomblob(16))), chunk_id, point_id, embedding_model_id, "
                 "embedding_dim, (SELECT MAX(rowid) FROM chunk_vectors) FROM vector_ref WHERE vector_rowid = ?",
                 std::stoll(rowid));
        }
        ASSERT_EQ(vector_refs(note.version_id), 6);
        ASSERT_EQ(vector_rows(note.version_id), 6);
        const auto before = embedding_requests();
        if (together)
            EXPECT_EQ(outcome_texts(jobs::index_notes_together(context(), std::vector<jobs::IndexNote>{{note.doc_id}})),
                      std::vector<std::string>{"done"});
        else
            ASSERT_TRUE(index_note_document(context(), note.doc_id));
        EXPECT_EQ(embedding_requests(), before);  // every chunk still has its vector
        one_per_chunk(note);
        EXPECT_EQ(count("SELECT COUNT(*) FROM vector_ref vr LEFT JOIN chunk_vectors cv ON cv.rowid = vr.vector_rowid "
                        "JOIN chunk c ON c.chunk_id = vr.chunk_id WHERE c.doc_version_id = ? AND cv.rowid IS NULL",
                        note.version_id),
                  0);
    }
}

// The texts an embedding request asks for.
std::vector<std::string> embedding_inputs(const fakes::RecordedRequest& request) {
    const Json body = request.json();
    std::vector<std::string> inputs;
    for (const auto& input : body["input"]) inputs.push_back(input.get<std::string>());
    return inputs;
}

// The workers of a process that ends while a batch of IndexNote jobs waits for its
// embedding answer, four times in a row (a request for one note is answered at once, one
// for several never). Each job of an interrupted batch runs alone afterwards and never
// joins a batch again, so no job uses up its retries for the others (without that, the
// jobs of the first batch, always the oldest, would be in every later batch and fail at
// the fourth start-up), and a last run indexes every note.
TEST_F(NoteIndexing, JobsThatACrashInterruptsInABatchRunAloneAfterwards) {
    const auto vault = add_vault();
    constexpr int kNotes = 200;
    std::vector<NoteRef> notes;
    for (int i = 0; i < kNotes; ++i) {
        notes.push_back(add_note(vault, "Pond " + std::to_string(i), "Frogs " + std::to_string(i) + "."));
        ASSERT_TRUE(jobs::enqueue_job(*pool, jobs::IndexNote{notes.back().doc_id}, vault));
    }
    fake->route("POST", "/v1/embeddings", [](const fakes::RecordedRequest& request) {
        const auto inputs = embedding_inputs(request);
        auto reply = fakes::Reply::json(200, fakes::openai_embeddings(inputs, 1536, "text-embedding-3-small"));
        if (inputs.size() > 1) reply.delay_before_head = std::chrono::seconds(30);
        return reply;
    });
    const auto database = dir.file("lumeth.db");
    const auto registry = fake_openai_registry(*fake);
    jobs::RunnerOptions options;
    options.idle_step = std::chrono::milliseconds(20);
    // A process of its own whose two workers run until it is killed.
    const auto run_workers_in_child = [&] {
        const pid_t child = fork();
        if (child != 0) return child;
        auto opened = db::open_pool_with_retry(database);
        if (!opened) _exit(2);
        auto cell = std::make_shared<llm::RegistryCell>(registry);
        auto store = std::make_shared<EmbeddingStore>(
            *opened, std::make_shared<RoutedVaultEmbedder>(cell, *opened, testing::kJwtSecret, true));
        auto runner = jobs::start_job_runner(
            jobs::RunnerDeps{"secret", files_dir, *opened, cell, store, std::make_shared<jobs::JobEventChannel>(), true},
            options);
        while (true) pause();
    };
    const auto inputs_of = [&](std::size_t request) {
        return embedding_inputs(fake->requests_to("/v1/embeddings")[request]);
    };
    std::set<std::string> interrupted;  // the texts of the notes whose batch a crash interrupted
    std::size_t seen = 0;
    for (int crash = 0; crash < 4; ++crash) {
        SCOPED_TRACE("crash " + std::to_string(crash + 1));
        const pid_t child = run_workers_in_child();
        ASSERT_GT(child, 0);
        // Ends the process once a batch waits for its answer.
        std::optional<std::size_t> batch;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (std::size_t next = seen; !batch && std::chrono::steady_clock::now() < deadline;) {
            for (; !batch && next < embedding_requests(); ++next)
                if (inputs_of(next).size() > 1) batch = next;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(batch);
        for (; seen < embedding_requests(); ++seen) {
            const auto inputs = inputs_of(seen);
            if (inputs.size() < 2) continue;
            for (const auto& text : inputs) EXPECT_FALSE(interrupted.contains(text)) << text << " joined a batch again";
            interrupted.insert(inputs.begin(), inputs.end());
        }
        ASSERT_TRUE(jobs::reset_interrupted_jobs(*pool));
    }
    EXPECT_GE(interrupted.size(), 4u * 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE status = 'failed'"), 0);

    fake->route("POST", "/v1/embeddings", [](const fakes::RecordedRequest& request) {
        return fakes::Reply::json(200,
                                  fakes::openai_embeddings(embedding_inputs(request), 1536, "text-embedding-3-small"));
    });
    auto runner = jobs::start_job_runner(
        jobs::RunnerDeps{"secret", files_dir, pool, cell, store, std::make_shared<jobs::JobEventChannel>(), true}, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count("SELECT COUNT(*) FROM job WHERE status IN ('completed', 'failed')") < kNotes &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    runner->stop();
    EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE status = 'completed'"), kNotes);
    for (const auto& note : notes) EXPECT_EQ(vector_rows(note.version_id), 1);
}

// A job the start-up requeued or the reclaim returned runs alone: the batch claims of the
// indexing-first worker (IndexNote) and of extraction (ExtractEntities) leave it to a claim
// of its own, oldest first, while the jobs that were never interrupted still go together.
TEST_F(NoteIndexing, InterruptedJobsAreClaimedAloneAndOthersTogether) {
    struct Case {
        const char* name;
        jobs::ClaimOrder order;
        bool extraction;
    };
    const Case cases[] = {
        {"IndexNote", jobs::ClaimOrder::IndexingFirst, false},
        {"ExtractEntities", jobs::ClaimOrder::Standard, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM job");
        const auto vault = add_vault();
        const auto enqueue = [&] {
            const auto note = add_note(vault, "N", "A short note.");
            const jobs::JobType job =
                c.extraction ? jobs::JobType(jobs::ExtractEntities{note.doc_id}) : jobs::JobType(jobs::IndexNote{note.doc_id});
            ASSERT_TRUE(jobs::enqueue_job(*pool, job, vault));
        };
        for (int i = 0; i < 3; ++i) enqueue();
        exec("UPDATE job SET status = 'running', started_at = '2020-01-01 00:00:00'");
        ASSERT_TRUE(jobs::reset_interrupted_jobs(*pool));
        exec("UPDATE job SET error_message = ? WHERE rowid = (SELECT MAX(rowid) FROM job)", jobs::kReclaimedStale);
        for (int i = 0; i < 3; ++i) enqueue();
        auto ctx = context();
        ctx.events = std::make_shared<jobs::JobEventChannel>();
        ctx.indexing_semaphore = std::make_shared<jobs::IndexingSemaphore>(2);
        ctx.claim_order = c.order;
        const jobs::RunnerOptions options;
        std::vector<std::int64_t> done_per_cycle;
        for (std::int64_t done = 0; done < 6;) {
            auto cycle = jobs::process_next_job(ctx, options);
            ASSERT_TRUE(cycle && *cycle);
            const auto now = count("SELECT COUNT(*) FROM job WHERE status = 'completed'");
            done_per_cycle.push_back(now - done);
            done = now;
        }
        EXPECT_EQ(done_per_cycle, (std::vector<std::int64_t>{1, 1, 1, 3}));
    }
}

// Switching the vault's embedding provider to another model: a re-index replaces the old
// model's vectors, alone or together with other notes. A client that names its model asks
// for the texts without a vector of it at once; for one that cannot, a one-text probe tells
// the model first (the other texts follow), and a re-index with nothing to replace asks only
// the probe.
TEST_F(NoteIndexing, AnotherModelReplacesTheVectorsOnReindex) {
    const auto vault = add_vault();
    const auto note = add_note(vault, "N", paragraphs(3));
    ASSERT_TRUE(index_note_document(context(), note.doc_id));
    ASSERT_EQ(embedding_requests(), 1u);
    const auto inputs = [&](std::size_t request) {
        return fake->requests_to("/v1/embeddings")[request].json()["input"].size();
    };
    const auto vectors_of = [&](const std::string& model) {
        return count("SELECT COUNT(*) FROM vector_ref WHERE embedding_model_id = ? AND vector_rowid IS NOT NULL", model);
    };
    const std::vector<jobs::IndexNote> job = {jobs::IndexNote{note.doc_id}};
    struct Step {
        const char* name;
        std::shared_ptr<const llm::ProviderRegistry> registry;
        bool together;
        std::vector<std::size_t> inputs;  // of each request the step sends
        std::string model;
    };
    const Step steps[] = {
        {"the local client, alone", fake_local_registry(*fake), false, {3}, "nomic-embed-text"},
        {"the local client again", fake_local_registry(*fake), false, {}, "nomic-embed-text"},
        {"no model named, alone", fake_unnamed_model_registry(*fake), false, {1, 2}, "text-embedding-3-small"},
        {"no model named again", fake_unnamed_model_registry(*fake), false, {1}, "text-embedding-3-small"},
        {"the local client, together", fake_local_registry(*fake), true, {3}, "nomic-embed-text"},
        {"the local client together again", fake_local_registry(*fake), true, {}, "nomic-embed-text"},
        {"no model named, together", fake_unnamed_model_registry(*fake), true, {1, 2}, "text-embedding-3-small"},
        {"no model named together again", fake_unnamed_model_registry(*fake), true, {1}, "text-embedding-3-small"},
        {"the OpenAI-style client", fake_openai_registry(*fake), false, {}, "text-embedding-3-small"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        use_registry(step.registry);
        const auto before = embedding_requests();
        if (step.together)
            EXPECT_EQ(outcome_texts(jobs::index_notes_together(context(), job)), std::vector<std::string>{"done"});
        else
            EXPECT_TRUE(index_note_document(context(), note.doc_id));
        ASSERT_EQ(embedding_requests(), before + step.inputs.size());
        for (std::size_t i = 0; i < step.inputs.size(); ++i) EXPECT_EQ(inputs(before + i), step.inputs[i]);
        EXPECT_EQ(vectors_of(step.model), 3);
        EXPECT_EQ(count("SELECT COUNT(*) FROM vector_ref"), 3);
        EXPECT_EQ(vector_rows(note.version_id), 3);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM vector_ref WHERE embedding_model_id = 'text-embedding-3-small' AND "
                    "embedding_dim = 1536"),
              3);
    use_registry(fake_local_registry(*fake));
    ASSERT_TRUE(index_note_document(context(), note.doc_id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM vector_ref WHERE embedding_model_id = 'nomic-embed-text' AND "
                    "embedding_dim = 768"),
              3);
}

TEST_F(NoteIndexing, KeywordRowsHoldWholeChunksAndPreviewsAreShort) {
    const auto vault = add_vault();
    std::string long_paragraph;
    while (long_paragraph.size() < 1900) long_paragraph += "lorem ipsum dolor ";
    const auto note = add_note(vault, "Long", long_paragraph);
    ASSERT_TRUE(index_note_document(context(), note.doc_id));
    EXPECT_EQ(count("SELECT length(body) FROM chunk_fts WHERE doc_version_id = ?", note.version_id),
              static_cast<std::int64_t>(trim_white_space(long_paragraph).size()));
    EXPECT_EQ(count("SELECT length(text_preview) FROM chunk WHERE doc_version_id = ?", note.version_id), 203);
    EXPECT_EQ(count("SELECT length(text) FROM chunk_vectors WHERE doc_version_id = ?", note.version_id), 203);
}

TEST_F(NoteIndexing, DeletingKeywordRowsCountsWhatWentAndSkipsStrippedVersions) {
    const auto vault = add_vault();
    const auto a = add_note(vault, "A", paragraphs(2));
    const auto b = add_note(vault, "B", paragraphs(3));
    ASSERT_TRUE(index_note_document(context(), a.doc_id));
    ASSERT_TRUE(index_note_document(context(), b.doc_id));
    EXPECT_EQ(*delete_chunk_fts(*pool, std::vector<std::string>{}), 0u);
    EXPECT_EQ(*delete_chunk_fts(*pool, std::vector<std::string>{a.version_id, b.version_id}), 5u);
    EXPECT_EQ(*delete_chunk_fts(*pool, std::vector<std::string>{a.version_id, b.version_id}), 0u);
    EXPECT_EQ(*delete_chunk_vectors(*store, std::vector<std::string>{a.version_id, b.version_id}), 5u);
    EXPECT_EQ(*delete_chunk_vectors(*store, std::vector<std::string>{a.version_id}), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_fts_row"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vector_ref WHERE vector_rowid IS NULL"), 5);
    // A stripped version still counts as embedded: embedding it again writes nothing.
    const auto chunks = chunk_text(paragraphs(2));
    EXPECT_EQ(*embed_document_chunks(*store, *pool, a.version_id, vault, "note", "en", chunks), 0u);
}

TEST_F(NoteIndexing, KeywordSearchWeighsTitlesOverBodies) {
    const auto vault = add_vault();
    const auto in_title = add_note(vault, "Compost", "Notes on soil and worms.");
    const auto in_body = add_note(vault, "Soil", "Compost compost is mentioned in the body only.");
    ASSERT_TRUE(index_note_document(context(), in_title.doc_id));
    ASSERT_TRUE(index_note_document(context(), in_body.doc_id));
    auto hits = keyword_search(*pool, KeywordQuery{vault, quote_fts_phrase("compost"), {}, 10});
    ASSERT_TRUE(hits) << hits.error().chain();
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].doc_id, in_title.doc_id);
    auto none = keyword_search(*pool, KeywordQuery{vault, quote_fts_phrase("compost"), {"source"}, 10});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(quote_fts_phrase(R"(say "hi" OR)"), R"("say ""hi"" OR")");
}

// Under a project scope the nearest neighbours come from that project and from documents
// in no project; other projects' near-identical chunks do not crowd them out.
TEST_F(NoteIndexing, VectorSearchUnderAProjectScopeKeepsItsRecall) {
    const auto vault = add_vault();
    const auto mine = add_project(vault);
    const auto other = add_project(vault);
    const auto target = add_note(vault, "Mine", "The heron waits by the pond.", mine);
    for (int i = 0; i < 8; ++i) {
        auto n = add_note(vault, "Other", "The heron waits by the pond.", other);
        ASSERT_TRUE(index_note_document(context(), n.doc_id));
    }
    ASSERT_TRUE(index_note_document(context(), target.doc_id));
    auto query = embed_query(*store, vault, "The heron waits by the pond.");
    ASSERT_TRUE(query && *query);
    VectorQuery scoped{vault, (*query)->vector, (*query)->model, 3, std::vector<std::string>{mine}, {}};
    auto hits = vector_search(*pool, scoped);
    ASSERT_TRUE(hits) << hits.error().chain();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].doc_version_id, target.version_id);
    EXPECT_EQ((*hits)[0].project_id, mine);
    // Hits of another model are left out of a query in this model.
    VectorQuery other_model{vault, (*query)->vector, "some-other-model", 3, std::nullopt, {}};
    EXPECT_TRUE(vector_search(*pool, other_model)->empty());
}

// An edit or a deletion that lands while a slow embedding call of an earlier indexing job
// is out: when the answer comes back, the version it was for is no longer the note's text,
// and nothing of it may stay in the indexes.
TEST_F(NoteIndexing, TextEditedAwayOrDeletedDuringEmbeddingLeavesNoRows) {
    enum class Then { Edit, Delete };
    for (const Then then : {Then::Edit, Then::Delete}) {
        SCOPED_TRACE(then == Then::Edit ? "edit" : "delete");
        const auto vault = add_vault();
        const auto note = add_note(vault, "Herons", "Old words about herons.");
        auto slow = fakes::Reply::json(200, fakes::openai_embeddings({"x"}, 1536, "text-embedding-3-small"));
        slow.delay_before_head = std::chrono::milliseconds(1500);
        fake->clear_log();
        fake->script("POST", "/v1/embeddings", slow);
        auto first = std::async(std::launch::async, [&] { return index_note_document(context(), note.doc_id); });
        while (embedding_requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

        std::string newer;
        if (then == Then::Edit) {
            newer = add_version(note.doc_id, "New words about cranes.");
            ASSERT_TRUE(index_note_document(context(), note.doc_id));
        } else {
            delete_document(note.doc_id);
            ASSERT_TRUE(jobs::run_delete_document(context(), jobs::DeleteDocument{note.doc_id, vault}));
        }
        ASSERT_TRUE(first.get());

        EXPECT_EQ(vector_rows(note.version_id), 0);
        EXPECT_EQ(vector_refs(note.version_id), 0);
        EXPECT_EQ(keyword_rows(note.version_id), 0);
        if (then == Then::Edit) {
            EXPECT_EQ(vector_rows(newer), 1);
            EXPECT_EQ(keyword_rows(newer), 1);
        } else {
            EXPECT_EQ(chunk_rows(note.version_id), 0);
            EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vectors WHERE vault_id = ?", vault), 0);
        }
    }
}

}  // namespace
}  // namespace lumeth::indexing::test
