// Indexing figures, printed as text:
//  1. chunker throughput (MB/s) on a 2 MB body of multi-byte text;
//  2. IndexNote end to end per note (chunks, keyword rows, vectors through LLM routing and
//     the fake embedding server on loopback) in vaults of 1k and 10k indexed notes;
//  3. the cost of an edit (new version + IndexNote) on a note with 300 versions in an
//     index of 100k chunks, next to the by-column deletes that the rowid book avoids;
//  4. vector search latency at 10k and 100k vectors of 1536 numbers, against the raw vec0
//     query on the same file through the sqlite3 C API (the ratio is our overhead).
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "lumeth/backend/db/database.h"
#include "lumeth/backend/jobs/handlers/indexing.h"
#include "lumeth/backend/services/embedding.h"
#include "lumeth/domain/indexing/chunking.h"
#include "lumeth/indexing/embeddings.h"
#include "lumeth/indexing/vector_index.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/settings.h"
#include "support/provider_environment.h"
#include "support/temp_dir.h"
#include "support/fakes/fake_providers.h"

namespace {

using namespace lumeth;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
    double mean = 0, p50 = 0, p95 = 0;
};
// Sorts its own copy, so callers may pass samples in the order they were taken. There must be at
// least one sample. For 200 samples p50 is index 100 and p95 index 190; for 20 samples p95 is
// index 19, which is simply the slowest one.
Stats stats(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    Stats s;
    for (double x : samples) s.mean += x;
    s.mean /= static_cast<double>(samples.size());
    s.p50 = samples[samples.size() / 2];
    s.p95 = samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
    return s;
}

// Ends the whole process on the first failed step, so that no figure is printed from work that did
// not succeed.
void check(bool ok, const std::string& what) {
    if (!ok) {
        fmt::print(stderr, "bench_indexing: {} failed\n", what);
        std::exit(1);
    }
}

// A deterministic unit vector (xorshift), as the table stores it.
std::string vector_blob(std::uint64_t seed) {
    std::vector<float> v(indexing::kVectorDimensions);
    // xorshift never leaves the state 0, so 1 is added to keep seed 0 from giving a constant
    // sequence.
    std::uint64_t x = seed * 2654435761u + 1;
    double norm = 0;
    for (auto& f : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Maps the remainder to the range from -1 to 1 in steps of 0.0001: 0 gives -1, 10,000
        // gives 0 and 20,000 gives 1.
        f = static_cast<float>(static_cast<double>(x % 20001) / 10000.0 - 1.0);
        norm += static_cast<double>(f) * f;
    }
    // Dividing by the length, the root of the summed squares, makes it a unit vector.
    for (auto& f : v) f = static_cast<float>(f / std::sqrt(norm));
    std::string blob(v.size() * sizeof(float), '\0');
    std::memcpy(blob.data(), v.data(), blob.size());
    return blob;
}

// A database in a temporary directory with one user and one vault, plus the fake provider and the
// embedding store that IndexNote needs. The order of the members matters: they are destroyed from
// the last to the first, so the store and registry go before the fake server, and the pool before
// the directory that holds its file.
struct Bench {
    testing::TempDir dir;
    db::PoolHandle pool;
    fakes::FakeLlmServer fake;
    std::shared_ptr<llm::RegistryCell> cell;
    std::shared_ptr<indexing::EmbeddingStore> store;
    // All notes go into this one vault, so a search filtered by vault_id still covers the whole
    // index.
    std::string vault = new_uuid_v4();
    // Runs on across calls of load_filler, so each filler chunk gets a seed, and with it a vector,
    // of its own.
    std::uint64_t filler_seed = 0;

    Bench() {
        auto opened = db::open_pool_with_retry(dir.file("lumeth.db"));
        check(opened.has_value(), "database start-up");
        pool = *opened;
        cell = std::make_shared<llm::RegistryCell>(testing::fake_openai_registry(fake));
        // This store reaches the fake server through the registry. A section can put another store
        // in its place, as index_note_in_process does.
        store = std::make_shared<indexing::EmbeddingStore>(
            pool, std::make_shared<RoutedVaultEmbedder>(cell, pool, "bench-secret", true));
        const std::string user = new_uuid_v4();
        // The vault needs an owner for a realistic set-up, so the user, the vault and the row that
        // links them are written in that order.
        exec("INSERT INTO user (user_id, email, password_hash) VALUES (?, ?, 'x')", user, user + "@bench.test");
        exec("INSERT INTO vault (vault_id, name) VALUES (?, 'Bench')", vault);
        exec("INSERT INTO user_vault (user_id, vault_id, role) VALUES (?, ?, 'owner')", user, vault);
    }

    // Takes a connection for this one statement and gives it back on return, so consecutive calls
    // are separate transactions. A failure ends the run with the SQL text as the message.
    template <typename... Args>
    void exec(std::string_view sql, const Args&... args) {
        auto conn = pool->acquire();
        check(conn && (*conn)->execute(sql, args...), std::string(sql));
    }

    // Built anew from the current members at each call, so a replaced store takes effect with the
    // next job. One pool serves both as data pool and as queue pool.
    jobs::WorkerContext context() const {
        jobs::WorkerContext ctx;
        ctx.pool = pool;
        ctx.queue_pool = pool;
        ctx.providers = cell;
        ctx.embedding_store = store;
        return ctx;
    }

    // Writes a note with its version 1 but indexes nothing; the caller passes the returned id to
    // index_note_document. The body is stored both with the version and in the note row.
    std::string add_note(const std::string& body) {
        const std::string doc = new_uuid_v4();
        exec("INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, 'note')", doc, vault);
        exec("INSERT INTO document_version (doc_version_id, doc_id, version_number, content_ref) VALUES (?, ?, 1, ?)",
             new_uuid_v4(), doc, body);
        exec("INSERT INTO note (doc_id, title, body, tags) VALUES (?, 'Bench note', ?, '[]')", doc, body);
        return doc;
    }
    // Works out the next number inside the INSERT, so after version 300 comes 301. The document
    // must already have a version, because MAX over no rows is NULL. The note row is then given
    // the same body as the new version.
    void add_version(const std::string& doc, const std::string& body) {
        exec(
            "INSERT INTO document_version (doc_version_id, doc_id, version_number, content_ref) VALUES "
            "(?, ?, (SELECT MAX(version_number) + 1 FROM document_version WHERE doc_id = ?), ?)",
            new_uuid_v4(), doc, doc, body);
        exec("UPDATE note SET body = ? WHERE doc_id = ?", body, doc);
    }

    // Indexed notes written straight into the tables (`chunks` chunks each, with keyword
    // rows and vectors), to grow the index quickly.
    void load_filler(std::size_t notes, std::size_t chunks) {
        auto conn = pool->acquire();
        check(conn.has_value(), "filler connection");
        auto& c = **conn;
        std::size_t done = 0;
        while (done < notes) {
            auto tx = c.begin_immediate();
            check(tx.has_value(), "filler transaction");
            // Commits in groups of 500 notes, which avoids a commit for every row. For 3,233 notes
            // that makes six full groups and one of 233.
            for (std::size_t n = 0; n < 500 && done < notes; ++n, ++done) {
                const std::string doc = new_uuid_v4(), version = new_uuid_v4();
                // The && chain stops at the first statement that fails and ok then also stops the
                // chunk loop. No later statement runs, so last_error below still describes the one
                // that failed.
                bool ok =
                    c.execute("INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, 'note')", doc, vault)
                        .has_value() &&
                    c.execute("INSERT INTO document_version (doc_version_id, doc_id, version_number) VALUES (?, ?, 1)",
                              version, doc)
                        .has_value() &&
                    c.execute("INSERT INTO note (doc_id, title, body, tags) VALUES (?, 'Filler', 'x', '[]')", doc)
                        .has_value();
                for (std::size_t k = 0; ok && k < chunks; ++k) {
                    const std::string text =
                        fmt::format("Filler paragraph {} of note {} about rivers and stones.", k, done);
                    const std::string hash = sha256_hex(text);
                    // The id is made from the version, the position and the text hash. The version
                    // id is new for every note, so a later call that writes the same texts again
                    // still passes different inputs.
                    const std::string chunk = indexing::compute_chunk_id(version, static_cast<std::int32_t>(k), hash);
                    // The order of these inserts must stay. last_insert_rowid gives the row of the
                    // statement just before it: the keyword row for chunk_fts_row, then the vector
                    // row for vector_ref. Another insert in between would store the wrong rowid in
                    // these two tables.
                    ok = c.execute(
                              "INSERT INTO chunk (chunk_id, doc_version_id, ordinal, start_offset, end_offset, "
                              "content_hash, language_code, token_count_est, text_preview) "
                              "VALUES (?, ?, ?, 0, 10, ?, 'en', 12, ?)",
                              chunk, version, static_cast<std::int64_t>(k), hash, text)
                             .has_value() &&
                         c.execute(
                              "INSERT INTO chunk_fts (chunk_id, doc_version_id, doc_id, vault_id, doc_type, "
                              "language_code, title, body) VALUES (?, ?, ?, ?, 'note', 'en', 'Filler', ?)",
                              chunk, version, doc, vault, text)
                             .has_value() &&
                         c.execute("INSERT INTO chunk_fts_row (fts_rowid, doc_version_id, chunk_id) VALUES (?, ?, ?)",
                                   c.last_insert_rowid(), version, chunk)
                             .has_value() &&
                         c.execute(
                              "INSERT INTO chunk_vectors (chunk_id, embedding, doc_version_id, vault_id, doc_type, "
                              "language_code, project_id, text) VALUES (?, ?, ?, ?, 'note', 'en', 'global', ?)",
                              chunk, db::Blob{vector_blob(++filler_seed)}, version, vault, text)
                             .has_value() &&
                         c.execute(
                              "INSERT INTO vector_ref (vector_ref_id, chunk_id, point_id, embedding_model_id, "
                              "embedding_dim, vector_rowid) VALUES (?, ?, ?, 'text-embedding-3-small', 1536, ?)",
                              new_uuid_v4(), chunk, chunk, c.last_insert_rowid())
                             .has_value();
                }
                // A failure here ends the process before the commit, so the group is never written
                // in part.
                check(ok, "filler rows: " + c.last_error().message);
            }
            check(tx->commit().has_value(), "filler commit");
        }
    }

    // Returns -1 when the query fails or yields no value.
    std::int64_t count(std::string_view sql) {
        auto conn = pool->acquire();
        auto value = (*conn)->query_int(sql);
        return value && *value ? **value : -1;
    }
};

// Three short paragraphs in which only the number differs. A new version made with another number
// therefore changes the first paragraph and keeps the other two.
std::string note_body(std::size_t i) {
    return fmt::format(
        "Morning walk number {} along the river.\n\nThe heron stood in the shallows again.\n\n"
        "Notes on the light, the water and the stones.",
        i);
}

void chunker_throughput() {
    std::string body;
    std::size_t n = 0;
    while (body.size() < 2 * 1024 * 1024) {
        // Paragraphs of Japanese, accented Latin and Korean; every fifth one is long enough
        // to be cut into windows.
        std::string paragraph = "日本語の段落と café déjà vu 한국어 문장 ";
        // Paragraphs 4, 9, 14 and so on repeat the phrase 120 times, the others 6 times.
        const std::size_t repeats = (n % 5 == 4) ? 120 : 6;
        std::string p;
        for (std::size_t r = 0; r < repeats; ++r) p += paragraph;
        body += p + "\n\n";
        ++n;
    }
    // Adding up the chunk counts puts every result to use and later gives the chunks per pass.
    std::size_t chunks = 0;
    const int rounds = 20;
    const auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) chunks += indexing::chunk_text(body).size();
    // Throughput is rounds times body size over this time, with 1 MB taken as 1024 * 1024 bytes:
    // 20 passes over 2 MB in half a second are 80 MB/s.
    const double seconds = ms_since(start) / 1000.0;
    fmt::print("chunker: {:.1f} MB/s on a {:.2f} MB multi-byte body ({} chunks per pass)\n",
               rounds * static_cast<double>(body.size()) / (1024 * 1024) / seconds,
               static_cast<double>(body.size()) / (1024 * 1024), chunks / rounds);
}

// The fake embedding answered in process: what IndexNote itself costs, without the
// loopback HTTP of the fake server.
class InProcessEmbedder final : public indexing::VaultEmbedder {
public:
    // Gives the same route whatever the vault, so no registry or key lookup is part of the
    // measured time.
    Result<std::optional<indexing::EmbeddingRoute>, Error> route(const std::string&) const override {
        return indexing::EmbeddingRoute{"bench-user", "bench", std::string("text-embedding-3-small")};
    }
    // Returns one vector per text in the order of the texts. The model name and the dimension
    // agree with those of the filler rows, so measured notes and filler look alike in the index.
    Result<indexing::EmbeddingBatch, Error> embed(const indexing::EmbeddingRoute&,
                                                  std::vector<std::string> texts) const override {
        indexing::EmbeddingBatch batch;
        for (const auto& t : texts) batch.vectors.push_back(fakes::fake_embedding(t, indexing::kVectorDimensions));
        batch.model = "text-embedding-3-small";
        batch.dimensions = indexing::kVectorDimensions;
        return batch;
    }
};

void index_note_in_process() {
    Bench b;
    // Replaces the store that the constructor made. This must happen before the first call of
    // context(), which copies the pointer.
    b.store = std::make_shared<indexing::EmbeddingStore>(b.pool, std::make_shared<InProcessEmbedder>());
    auto index = indexing::VectorIndex::open(b.pool);
    // Waits until the index reports ready, so that its start-up does not fall into the first
    // samples.
    check(index->wait_ready(std::chrono::seconds(30)), "vector index");
    for (std::size_t vault_notes : {1000u, 10000u}) {
        const std::size_t have = static_cast<std::size_t>(b.count("SELECT COUNT(*) FROM note"));
        // Leaves room for the 500 measured notes. The first pass loads 500 filler notes and ends
        // at 1,000; the second finds 1,000, loads 8,500 and ends at 10,000.
        if (vault_notes > have + 500) b.load_filler(vault_notes - have - 500, 3);
        std::vector<std::string> docs;
        // The notes are all written before the timer starts, so notes per second covers indexing
        // alone.
        for (std::size_t i = 0; i < 500; ++i) docs.push_back(b.add_note(note_body(have + i)));
        std::vector<double> samples;
        const auto all = Clock::now();
        for (const auto& doc : docs) {
            const auto start = Clock::now();
            check(jobs::index_note_document(b.context(), doc).has_value(), "IndexNote");
            // Each note is timed on its own for the percentiles, while the outer timer gives the
            // rate over the whole loop.
            samples.push_back(ms_since(start));
        }
        const double seconds = ms_since(all) / 1000.0;
        const auto s = stats(samples);
        fmt::print("IndexNote, in-process embedder, at {} notes: {:.0f} notes/s; p50 {:.2f} ms, p95 {:.2f} ms per note\n",
                   b.count("SELECT COUNT(*) FROM note"), static_cast<double>(docs.size()) / seconds, s.p50, s.p95);
    }
}

void index_note_end_to_end() {
    Bench b;
    for (std::size_t vault_notes : {1000u, 10000u}) {
        const std::size_t have = static_cast<std::size_t>(b.count("SELECT COUNT(*) FROM note"));
        // The same scheme with 200 measured notes: 800 filler notes in the first pass and 8,800 in
        // the second, so the vault again ends at 1,000 and 10,000 notes.
        if (vault_notes > have + 200) b.load_filler(vault_notes - have - 200, 3);
        std::vector<double> samples;
        for (std::size_t i = 0; i < 200; ++i) {
            // Written before the timer starts, so the sample holds only the job, including its
            // HTTP calls to the fake server.
            const auto doc = b.add_note(note_body(have + i));
            const auto start = Clock::now();
            check(jobs::index_note_document(b.context(), doc).has_value(), "IndexNote");
            samples.push_back(ms_since(start));
        }
        const auto s = stats(samples);
        fmt::print(
            "IndexNote end to end at {} notes ({} vectors): mean {:.2f} ms, p50 {:.2f} ms, p95 {:.2f} ms per note\n",
            b.count("SELECT COUNT(*) FROM note"), b.count("SELECT COUNT(*) FROM vector_ref"), s.mean, s.p50, s.p95);
    }
}

// The raw k-NN statement on its own connection (sqlite3 C API, extension loaded).
double raw_knn_ms(const std::string& file, const std::string& vault, const std::vector<std::string>& queries) {
    sqlite3* db = nullptr;
    // Opened read-only, so this second connection cannot change the database that the pool is
    // using.
    check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "raw open");
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db,
                             "SELECT rowid, chunk_id, distance FROM chunk_vectors WHERE embedding MATCH ? AND k = 20 "
                             "AND vault_id = ? ORDER BY distance",
                             -1, &stmt, nullptr) == SQLITE_OK,
          "raw prepare");
    std::vector<double> samples;
    for (const auto& q : queries) {
        const auto start = Clock::now();
        // SQLITE_STATIC makes SQLite use the buffer without copying it, so q and vault must stay
        // alive until the statement is done with them. Both do, as they belong to the caller.
        sqlite3_bind_blob(stmt, 1, q.data(), static_cast<int>(q.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, vault.c_str(), -1, SQLITE_STATIC);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
        }
        // A statement has to be reset before new values can be bound for the next query.
        sqlite3_reset(stmt);
        samples.push_back(ms_since(start));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return stats(samples).mean;
}

// Times the same 30 queries through vector_search and then through raw_knn_ms, both with k = 20
// and the same vault. With 12 ms against 10 ms the ratio is 1.20, which means 20 % on top of the
// raw query.
void knn_latency(Bench& b, const std::string& label) {
    std::vector<std::string> queries;
    // The seeds start at 1,000,000, far above the roughly 100,000 used for filler, so no query is
    // generated from the seed of a stored vector.
    for (int i = 0; i < 30; ++i) queries.push_back(vector_blob(1'000'000 + static_cast<std::uint64_t>(i)));
    (void)raw_knn_ms(b.dir.file("lumeth.db"), b.vault, {queries.front()});  // warm the page cache
    std::vector<double> samples;
    for (const auto& q : queries) {
        std::vector<float> v(indexing::kVectorDimensions);
        // The blob is turned back into floats before the clock starts, since vector_search takes
        // numbers and the raw query takes the blob.
        std::memcpy(v.data(), q.data(), q.size());
        const auto start = Clock::now();
        auto hits = indexing::vector_search(*b.pool, {b.vault, v, "text-embedding-3-small", 20, std::nullopt, {}});
        samples.push_back(ms_since(start));
        // Requires exactly 20 hits, so the vault must hold at least 20 vectors. A shorter result
        // would make the comparison with the raw query unfair.
        check(hits && hits->size() == 20, "vector search");
    }
    const double ours = stats(samples).mean;
    const double raw = raw_knn_ms(b.dir.file("lumeth.db"), b.vault, queries);
    fmt::print("vector search k=20 at {}: {:.2f} ms (raw vec0 query {:.2f} ms, ratio {:.2f})\n", label, ours, raw,
               ours / raw);
}

void edit_cost_and_knn() {
    Bench b;
    // A note edited 300 times, each version indexed (which strips the one before).
    const auto doc = b.add_note(note_body(0));
    check(jobs::index_note_document(b.context(), doc).has_value(), "IndexNote");
    for (std::size_t v = 2; v <= 300; ++v) {
        b.add_version(doc, note_body(v));
        check(jobs::index_note_document(b.context(), doc).has_value(), "IndexNote");
    }
    // 3,233 notes of 3 chunks are 9,699 chunks, to which the chunks of the edited note are added.
    b.load_filler(3333 - 100, 3);  // about 10k chunks in all
    knn_latency(b,
                fmt::format("{} vectors", b.count("SELECT COUNT(*) FROM vector_ref WHERE vector_rowid IS NOT NULL")));
    // Adds 90,000 chunks to the 9,699 already there.
    b.load_filler(30000, 3);  // about 100k chunks
    const auto chunks = b.count("SELECT COUNT(*) FROM chunk");

    std::vector<double> samples;
    // Twenty more edits, versions 301 to 320. Writing the version is left out of the time;
    // indexing it and stripping the older one is what counts.
    for (std::size_t v = 301; v <= 320; ++v) {
        b.add_version(doc, note_body(v));
        const auto start = Clock::now();
        check(jobs::index_note_document(b.context(), doc).has_value(), "IndexNote");
        samples.push_back(ms_since(start));
    }
    const auto s = stats(samples);
    fmt::print(
        "edit of a note with 300+ versions at {} chunks: mean {:.2f} ms, p50 {:.2f} ms, p95 {:.2f} ms "
        "(new version indexed, older versions stripped)\n",
        chunks, s.mean, s.p50, s.p95);

    // What the same strip costs with deletes by column (rolled back).
    {
        // The connection and the transaction live in this block only, so both are given back
        // before the last search measurement.
        auto conn = b.pool->acquire();
        std::vector<std::string> versions;
        auto stmt = (*conn)->prepare("SELECT doc_version_id FROM document_version WHERE doc_id = ?");
        stmt->bind(1, doc);
        while (*stmt->step()) versions.push_back(stmt->text(0));
        // The deletes run in a transaction that is rolled back, so knn_latency below still finds
        // every vector.
        auto tx = (*conn)->begin_immediate();
        auto start = Clock::now();
        // One placeholder for each version, 320 in all. Preparing the statement is part of the
        // measured time.
        auto del = (*conn)->prepare_uncached("DELETE FROM chunk_vectors WHERE doc_version_id IN (" +
                                             db::placeholders(versions.size()) + ")");
        // SQLite numbers its parameters from 1, hence i + 1.
        for (std::size_t i = 0; i < versions.size(); ++i) del->bind(static_cast<int>(i + 1), versions[i]);
        (void)del->execute();
        const double vec_ms = ms_since(start);
        start = Clock::now();
        // Deletes the keyword rows of 20 versions one by one; the time is divided by 20 to give
        // the cost of one version.
        for (std::size_t i = 0; i < 20; ++i)
            (void)(*conn)->execute("DELETE FROM chunk_fts WHERE doc_version_id = ?", versions[i]);
        const double fts_ms = ms_since(start) / 20;
        (void)tx->rollback();
        fmt::print(
            "  for comparison, by column: DELETE FROM chunk_vectors WHERE doc_version_id IN ({} ids) {:.1f} ms; "
            "DELETE FROM chunk_fts WHERE doc_version_id = ? {:.1f} ms per version\n",
            versions.size(), vec_ms, fts_ms);
    }
    // The second measurement, now on the index of about 100,000 vectors.
    knn_latency(b,
                fmt::format("{} vectors", b.count("SELECT COUNT(*) FROM vector_ref WHERE vector_rowid IS NOT NULL")));
}

}  // namespace

// An optional first argument picks one section: chunker, indexnote or edit. Without it all
// sections run one after the other, each with a database of its own where it needs one.
int main(int argc, char** argv) {
    // Done before any section runs, so that provider settings from the caller's environment are
    // replaced before a registry is built.
    for (const char* name : {"OPENAI_API_KEY", "API_PROVIDER_BASE_URL", "API_PROVIDER_API_KEY", "OPENROUTER_API_KEY",
                             "LOCAL_PROVIDER_BASE_URL", "OLLAMA_BASE_URL", "LUMETH_CLOUD_TOKEN"})
        set_setting(name, "");
    const std::string only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "chunker") chunker_throughput();
    if (only.empty() || only == "indexnote") {
        index_note_in_process();
        index_note_end_to_end();
    }
    if (only.empty() || only == "edit") edit_cost_and_knn();
    return 0;
}
